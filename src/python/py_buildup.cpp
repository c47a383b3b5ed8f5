// BuildupResult (Monte Carlo build-up factors with their JSON store),
// InterpolationResult, and the resolver of a calculation's `buildup`
// argument.
#include "py_buildup.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boxed.hpp"
#include "format.hpp"
#include "py_types.hpp"
#include "registry.hpp"
#include "store.hpp"

namespace korvane::py {
namespace {

// The four quantity dictionaries, in field order.
constexpr const char* kDictNames[4] = {"mc", "mc_std_dev", "pk", "buildup"};
enum DictIndex { kMc = 0, kMcStdDev = 1, kPk = 2, kBuildup = 3 };

struct BuildupResultObject {
    PyObject_HEAD
    PyObject* dicts[4];  // owned references, always dicts
    double optical_thickness;
    double source_strength;
};

struct InterpolationResultObject {
    PyObject_HEAD
    double value;
    double sigma;
    bool extrapolated;
    PyObject* axes;  // owned reference, always a dict
};

BuildupResultObject* as_result(PyObject* o) { return reinterpret_cast<BuildupResultObject*>(o); }
InterpolationResultObject* as_interp(PyObject* o) { return reinterpret_cast<InterpolationResultObject*>(o); }

PyTypeObject* result_type();

// d[key] for a text key: a new reference, or null (exception set only on a
// lookup failure).
Ref dict_get(PyObject* d, const char* key) {
    Ref k(PyUnicode_FromString(key));
    if (!k) return Ref();
    return Ref::borrow(PyDict_GetItemWithError(d, k.get()));
}

Ref dict_get(PyObject* d, const std::string& key) { return dict_get(d, key.c_str()); }

bool dict_set_float(PyObject* d, const std::string& key, double v) {
    Ref f(PyFloat_FromDouble(v));
    if (!f) return false;
    return PyDict_SetItemString(d, key.c_str(), f.get()) == 0;
}

// ------------------------------------------------------------ BuildupResult

// repr(o) as UTF-8, or "<unrepr>" when it has none; false only for a
// failure that must reach the caller.
bool repr_text(PyObject* o, std::string& out) {
    Ref r(PyObject_Repr(o));
    if (r && to_utf8(r.get(), out)) return true;
    if (!clear_value_failure()) return false;
    out = "<unrepr>";
    return true;
}

// The dict a BuildupResult holds as `name`, made from d: str keys, values
// that convert to a finite float (ints and floats kept as they are, other
// numbers stored as their float), so that whatever a result holds, save can
// write and load read back. Errors name the field and the key:
//   TypeError "BuildupResult.<name> must be a dict, got <type>"
//   TypeError "BuildupResult.<name> key <repr> must be str, got <type>"
//   TypeError "BuildupResult.<name> value at key <repr> must be float, got <type>"
//   ValueError "BuildupResult.<name> value at key <repr> must be finite, got <value>"
// The caller's dict is copied before its values are converted, so a
// conversion that changes it changes nothing here.
Ref checked_dict(const char* name, PyObject* d) {
    // A dict, or the read-only view a result's getter gives (`a.mc = b.mc`).
    const bool view = PyObject_TypeCheck(d, &PyDictProxy_Type);
    if (!PyDict_Check(d) && !view) {
        raise_type_error(std::string("BuildupResult.") + name + " must be a dict, got " + type_name(d));
        return Ref();
    }
    Ref snapshot(view ? PyDict_New() : PyDict_Copy(d));
    if (snapshot && view && PyDict_Update(snapshot.get(), d) < 0) return Ref();
    Ref out(PyDict_New());
    if (!snapshot || !out) return Ref();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(snapshot.get(), &pos, &k, &v)) {
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        std::string shown;
        if (!PyUnicode_Check(key.get())) {
            if (!repr_text(key.get(), shown)) return Ref();
            raise_type_error(std::string("BuildupResult.") + name + " key " + shown + " must be str, got " +
                             type_name(key.get()));
            return Ref();
        }
        double x;
        if (!to_double(value.get(), x)) {
            if (!clear_value_failure()) return Ref();
            if (!repr_text(key.get(), shown)) return Ref();
            std::string tname = type_name(value.get());
            if (tname.empty()) tname = "<unknown>";
            raise_type_error(std::string("BuildupResult.") + name + " value at key " + shown + " must be float, got " +
                             tname);
            return Ref();
        }
        if (!std::isfinite(x)) {
            if (!repr_text(key.get(), shown)) return Ref();
            raise_value_error(std::string("BuildupResult.") + name + " value at key " + shown +
                              " must be finite, got " + fmt_debug(x));
            return Ref();
        }
        Ref stored = (PyLong_CheckExact(value.get()) || PyFloat_CheckExact(value.get())) ? value
                                                                                          : Ref(PyFloat_FromDouble(x));
        if (!stored || PyDict_SetItem(out.get(), key.get(), stored.get()) < 0) return Ref();
    }
    return out;
}

// A float field of a result: optical_thickness finite, source_strength
// finite and > 0 (scale() divides by it).
bool checked_number(const char* name, PyObject* o, double& out) {
    if (!to_double(o, out)) {
        if (!clear_value_failure()) return false;
        raise_type_error(std::string("BuildupResult.") + name + " must be float, got " + type_name(o));
        return false;
    }
    const bool strength = std::strcmp(name, "source_strength") == 0;
    if (!std::isfinite(out) || (strength && !(out > 0.0))) {
        raise_value_error(std::string("BuildupResult.") + name + " must be " + (strength ? "finite and > 0" : "finite") +
                          ", got " + fmt_debug(out));
        return false;
    }
    return true;
}

// Puts "<prefix>: " before the message of a pending TypeError or ValueError.
void prefix_error(const std::string& prefix) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), traceback(tb);
    Ref text(v ? PyObject_Str(v.get()) : nullptr);
    std::string message;
    if (!text || !to_utf8(text.get(), message)) {
        PyErr_Clear();
        PyErr_Restore(t.release(), v.release(), traceback.release());
        return;
    }
    Ref m(new_str(prefix + ": " + message));
    if (!m) return;
    PyErr_SetObject(t.get(), m.get());
}

// A new BuildupResult taking over the four dict references.
PyObject* result_from_parts(Ref dicts[4], double optical_thickness, double source_strength) {
    PyTypeObject* t = result_type();
    PyObject* o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    BuildupResultObject* r = as_result(o);
    for (int i = 0; i < 4; ++i) r->dicts[i] = dicts[i].release();
    r->optical_thickness = optical_thickness;
    r->source_strength = source_strength;
    return o;
}

// The steps of from_dict on a dict (type already checked).
PyObject* result_from_dict(PyObject* d) {
    bool any = false;
    for (const char* name : kDictNames) {
        Ref v = dict_get(d, name);
        if (PyErr_Occurred()) return nullptr;
        if (v) any = true;
    }
    if (!any) {
        return raise_value_error(
            "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - looks like a "
            "malformed or wrong-shape payload.");
    }
    double optical_thickness = 0.0, source_strength = 1.0;
    {
        Ref v = dict_get(d, "optical_thickness");
        if (PyErr_Occurred()) return nullptr;
        if (v && !checked_number("optical_thickness", v.get(), optical_thickness)) return nullptr;
    }
    {
        Ref v = dict_get(d, "source_strength");
        if (PyErr_Occurred()) return nullptr;
        if (v && !checked_number("source_strength", v.get(), source_strength)) return nullptr;
    }
    Ref dicts[4];
    for (int i = 0; i < 4; ++i) {
        Ref v = dict_get(d, kDictNames[i]);
        if (PyErr_Occurred()) return nullptr;
        dicts[i] = v ? checked_dict(kDictNames[i], v.get()) : Ref(PyDict_New());
        if (!dicts[i]) return nullptr;
    }
    return result_from_parts(dicts, optical_thickness, source_strength);
}

PyObject* result_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!bind_tuple({"BuildupResult.__new__", {}, 0}, args, kwargs, nullptr)) return nullptr;
        Ref dicts[4];
        for (auto& d : dicts) {
            d = Ref(PyDict_New());
            if (!d) return nullptr;
        }
        return result_from_parts(dicts, 0.0, 1.0);
    });
}

int result_traverse(PyObject* self, visitproc visit, void* arg) {
    for (PyObject* d : as_result(self)->dicts) Py_VISIT(d);
    return 0;
}

int result_clear(PyObject* self) {
    for (PyObject*& d : as_result(self)->dicts) Py_CLEAR(d);
    return 0;
}

void result_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    result_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* result_get_dict(PyObject* self, void* closure) {
    PyObject* d = as_result(self)->dicts[reinterpret_cast<std::intptr_t>(closure)];
    if (!d) {  // only after the collector cleared a cycle
        PyErr_SetString(PyExc_AttributeError, "attribute cleared");
        return nullptr;
    }
    // A read-only view: every change goes through the setter's checks.
    return PyDictProxy_New(d);
}

int result_set_dict(PyObject* self, PyObject* value, void* closure) {
    return guarded([&]() -> int {
        if (refuse_delete(value)) return -1;
        auto i = reinterpret_cast<std::intptr_t>(closure);
        Ref checked = checked_dict(kDictNames[i], value);
        if (!checked) return -1;
        Py_XSETREF(as_result(self)->dicts[i], checked.release());
        return 0;
    });
}

PyObject* result_get_optical_thickness(PyObject* self, void*) {
    return PyFloat_FromDouble(as_result(self)->optical_thickness);
}

int result_set_optical_thickness(PyObject* self, PyObject* value, void*) {
    return guarded([&]() -> int {
        if (refuse_delete(value)) return -1;
        double v;
        if (!arg_double("value", value, v)) return -1;
        if (!std::isfinite(v)) {
            raise_value_error("BuildupResult.optical_thickness must be finite, got " + fmt_debug(v));
            return -1;
        }
        as_result(self)->optical_thickness = v;
        return 0;
    });
}

PyObject* result_get_source_strength(PyObject* self, void*) {
    return PyFloat_FromDouble(as_result(self)->source_strength);
}

PyObject* result_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind({"BuildupResult.scale", {"strength"}, 1}, args, nargs, kwnames, a)) return nullptr;
        double strength;
        if (!arg_double("strength", a[0], strength)) return nullptr;
        if (!(strength > 0.0) || !std::isfinite(strength))
            return raise_calc_error(CalcError::invalid_source_strength(strength));
        BuildupResultObject* r = as_result(self);
        // Against the stored strength, so a second scale replaces the first.
        const double ratio = strength / r->source_strength;
        Ref held[4];
        for (int i = 0; i < 4; ++i) held[i] = Ref::borrow(r->dicts[i]);
        Ref dicts[4];
        for (int i = kMc; i <= kPk; ++i) {
            dicts[i] = Ref(PyDict_New());
            if (!dicts[i]) return nullptr;
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(held[i].get(), &pos, &k, &v)) {
                Ref key = Ref::borrow(k), value = Ref::borrow(v);
                double x;
                if (!to_double(value.get(), x)) return nullptr;
                if (!std::isfinite(ratio * x)) {
                    std::string shown;
                    if (!repr_text(key.get(), shown)) return nullptr;
                    return raise_value_error("BuildupResult.scale: " + std::string(kDictNames[i]) + " value at key " +
                                             shown + " scaled to " + fmt_plain(strength) + " is not finite");
                }
                Ref f(PyFloat_FromDouble(ratio * x));
                if (!f || PyDict_SetItem(dicts[i].get(), key.get(), f.get()) < 0) return nullptr;
            }
        }
        dicts[kBuildup] = Ref(PyDict_Copy(held[kBuildup].get()));
        if (!dicts[kBuildup]) return nullptr;
        return result_from_parts(dicts, r->optical_thickness, strength);
    });
}

PyObject* result_to_dict_impl(PyObject* self) {
    BuildupResultObject* r = as_result(self);
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (int i = 0; i < 4; ++i) {
        Ref copy(PyDict_Copy(r->dicts[i]));
        if (!copy || PyDict_SetItemString(d.get(), kDictNames[i], copy.get()) < 0) return nullptr;
    }
    if (!dict_set_float(d.get(), "optical_thickness", r->optical_thickness)) return nullptr;
    if (!dict_set_float(d.get(), "source_strength", r->source_strength)) return nullptr;
    return d.release();
}

PyObject* result_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        if (!bind({"BuildupResult.to_dict", {}, 0}, args, nargs, kwnames, nullptr)) return nullptr;
        return result_to_dict_impl(self);
    });
}

PyObject* result_from_dict_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind({"BuildupResult.from_dict", {"d"}, 1}, args, nargs, kwnames, a)) return nullptr;
        if (!arg_dict("d", a[0])) return nullptr;
        return result_from_dict(a[0]);
    });
}

// Optional float of d[key]: false with an exception on a failed conversion.
bool optional_float(PyObject* d, const std::string& key, bool& present, double& out) {
    Ref v = dict_get(d, key);
    if (PyErr_Occurred()) return false;
    present = static_cast<bool>(v);
    if (!present) return true;
    return to_double(v.get(), out);
}

PyObject* result_synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        if (!bind({"BuildupResult.synthesize_dose_totals", {}, 0}, args, nargs, kwnames, nullptr)) return nullptr;
        BuildupResultObject* r = as_result(self);
        Ref mc = Ref::borrow(r->dicts[kMc]), sd = Ref::borrow(r->dicts[kMcStdDev]);
        Ref pk = Ref::borrow(r->dicts[kPk]), bu = Ref::borrow(r->dicts[kBuildup]);
        for (std::string_view geo : kDoseGeometries) {
            const std::string base = "dose-" + std::string(geo);
            const std::string n = base + "-neutron", g = base + "-coupled-photon", t = base + "-total";
            bool present;
            double K = 0, M = 0;
            if (!optional_float(mc.get(), n, present, K)) return nullptr;
            if (!present) continue;
            if (!optional_float(mc.get(), g, present, M)) return nullptr;
            if (!present) continue;
            double s_n = 0, s_g = 0;
            if (!optional_float(sd.get(), n, present, s_n)) return nullptr;
            if (!optional_float(sd.get(), g, present, s_g)) return nullptr;
            const double total = K + M;
            // Every value it adds is checked as the setters check theirs.
            auto dict_set_float = [&](PyObject* d, const std::string& key, double v) {
                if (!std::isfinite(v)) {
                    raise_value_error("BuildupResult.synthesize_dose_totals: the value at key '" + key +
                                      "' is not finite");
                    return false;
                }
                return py::dict_set_float(d, key, v);
            };
            if (!dict_set_float(mc.get(), t, total)) return nullptr;
            if (!dict_set_float(sd.get(), t, std::sqrt(s_n * s_n + s_g * s_g))) return nullptr;
            double W = 0;
            if (!optional_float(pk.get(), n, present, W)) return nullptr;
            if (!present) continue;
            // The coupled photons are referred to the neutron point-kernel dose.
            if (!dict_set_float(pk.get(), t, W)) return nullptr;
            if (W > 0) {
                if (!dict_set_float(bu.get(), t, total / W)) return nullptr;
                if (!dict_set_float(pk.get(), g, W)) return nullptr;
                if (!dict_set_float(bu.get(), g, M / W)) return nullptr;
            }
        }
        Py_RETURN_NONE;
    });
}

PyObject* result_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        BuildupResultObject* r = as_result(self);
        Ref parts[4];
        for (int i = 0; i < 4; ++i) {
            parts[i] = Ref(r->dicts[i] ? PyObject_Repr(r->dicts[i]) : nullptr);
            if (!parts[i]) {
                if (!clear_value_failure()) return nullptr;
                parts[i] = Ref(PyUnicode_FromString(""));
                if (!parts[i]) return nullptr;
            }
        }
        std::string ot = fmt_plain(r->optical_thickness), ss = fmt_plain(r->source_strength);
        return PyUnicode_FromFormat(
            "BuildupResult(mc=%U, mc_std_dev=%U, pk=%U, buildup=%U, optical_thickness=%s, source_strength=%s)",
            parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), ot.c_str(), ss.c_str());
    });
}

// ------------------------------------------------------------ the JSON store

std::string os_error_text(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

PyObject* raise_os_error(int err) {
    Ref s(new_str(os_error_text(err)));
    if (s) PyErr_SetObject(PyExc_OSError, s.get());
    return nullptr;
}

PyObject* raise_io(int err) {
    if (err == store::kNulInPath) {
        PyErr_SetString(PyExc_OSError, "file name contained an unexpected NUL byte");
        return nullptr;
    }
    return raise_os_error(err);
}

// str or path-like (os.fspath) to the file-system bytes of the path.
bool arg_path(const char* name, PyObject* o, std::string& out) {
    Ref p(PyOS_FSPath(o));
    if (!p) return wrap_arg_error(name);
    Ref bytes;
    if (PyUnicode_Check(p.get())) {
        bytes = Ref(PyUnicode_EncodeFSDefault(p.get()));
        if (!bytes) return wrap_arg_error(name);
    } else {
        bytes = p;
    }
    char* data;
    Py_ssize_t len;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return wrap_arg_error(name);
    out.assign(data, static_cast<std::size_t>(len));
    return true;
}

PyObject* json_function(const char* name) {
    Ref json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    return PyObject_GetAttrString(json.get(), name);
}

PyObject* result_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind({"BuildupResult.save", {"results", "path"}, 2}, args, nargs, kwnames, a)) return nullptr;
        std::vector<Ref> results;
        bool ok = arg_sequence("results", a[0], [&](PyObject* item) {
            if (!PyObject_TypeCheck(item, result_type())) return raise_cannot_convert(item, "BuildupResult");
            results.push_back(Ref::borrow(item));
            return true;
        });
        if (!ok) return nullptr;
        std::string path;
        if (!arg_path("path", a[1], path)) return nullptr;

        Ref list(PyList_New(static_cast<Py_ssize_t>(results.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < results.size(); ++i) {
            // Checked again as load will check it: a store that cannot be
            // read back is never written.
            Ref d(result_to_dict_impl(results[i].get()));
            Ref again(d ? result_from_dict(d.get()) : nullptr);
            if (!again) {
                prefix_error("BuildupResult.save: record " + std::to_string(i));
                return nullptr;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
        }
        Ref dumps(json_function("dumps"));
        if (!dumps) return nullptr;
        Ref call_args(PyTuple_Pack(1, list.get()));
        Ref kwargs(Py_BuildValue("{s:i,s:O}", "indent", 2, "allow_nan", Py_False));
        if (!call_args || !kwargs) return nullptr;
        Ref text(PyObject_Call(dumps.get(), call_args.get(), kwargs.get()));
        if (!text) return nullptr;
        if (!PyUnicode_Check(text.get())) {
            raise_cannot_convert(text.get(), "PyString");
            return nullptr;
        }
        Py_ssize_t len;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len);
        if (!utf8) return nullptr;
        if (int err = store::write_file(path, std::string_view(utf8, static_cast<std::size_t>(len))))
            return raise_io(err);
        Py_RETURN_NONE;
    });
}

PyObject* result_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind({"BuildupResult.load", {"path"}, 1}, args, nargs, kwnames, a)) return nullptr;
        std::string path;
        if (!arg_path("path", a[0], path)) return nullptr;
        std::string bytes;
        if (int err = store::read_file(path, bytes)) return raise_io(err);
        Ref text(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
            PyErr_Clear();
            PyErr_SetString(PyExc_OSError, "stream did not contain valid UTF-8");
            return nullptr;
        }
        bytes = std::string();
        Ref loads(json_function("loads"));
        if (!loads) return nullptr;
        Ref value(PyObject_CallOneArg(loads.get(), text.get()));
        if (!value) return nullptr;
        if (!PyList_Check(value.get()))
            return raise_type_error("BuildupResult.load: a store holds a list of records, got " +
                                    type_name(value.get()));
        Ref out(PyList_New(0));
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(value.get(), i));
            const std::string where = "BuildupResult.load: record " + std::to_string(i);
            if (!PyDict_Check(item.get())) return raise_type_error(where + " must be a dict, got " + type_name(item.get()));
            Ref r(result_from_dict(item.get()));
            if (!r) prefix_error(where);
            if (!r || PyList_Append(out.get(), r.get()) < 0) return nullptr;
        }
        return out.release();
    });
}

// Pickling: the four dictionaries as held and the two numbers; _restore
// checks and copies them as the setters do.
PyObject* result_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        BuildupResultObject* r = as_result(self);
        for (PyObject* d : r->dicts)
            if (!d) return raise_value_error("cannot pickle a BuildupResult whose dictionaries were cleared");
        return reduce_value(self, "_restore",
                            Py_BuildValue("(OOOOdd)", r->dicts[kMc], r->dicts[kMcStdDev], r->dicts[kPk],
                                          r->dicts[kBuildup], r->optical_thickness, r->source_strength));
    });
}

PyObject* result_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{
            "BuildupResult._restore", {"mc", "mc_std_dev", "pk", "buildup", "optical_thickness", "source_strength"}, 6};
        PyObject* a[6];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        Ref dicts[4];
        for (int i = 0; i < 4; ++i) {
            dicts[i] = checked_dict(kDictNames[i], a[i]);
            if (!dicts[i]) return nullptr;
        }
        double optical_thickness = 0.0, source_strength = 1.0;
        if (!checked_number("optical_thickness", a[4], optical_thickness)) return nullptr;
        if (!checked_number("source_strength", a[5], source_strength)) return nullptr;
        return result_from_parts(dicts, optical_thickness, source_strength);
    });
}

PyGetSetDef result_getset[] = {
    {"mc", result_get_dict, result_set_dict, "Monte Carlo tally value per quantity key.\n"
     "A read-only view; assign a new dict (str keys, finite float values) to change it.",
     reinterpret_cast<void*>(std::intptr_t{kMc})},
    {"mc_std_dev", result_get_dict, result_set_dict, "Standard deviation of the Monte Carlo value per quantity key.\n"
     "A read-only view; assign a new dict (str keys, finite float values) to change it.",
     reinterpret_cast<void*>(std::intptr_t{kMcStdDev})},
    {"pk", result_get_dict, result_set_dict, "Point-kernel value of the same quantity per quantity key.\n"
     "A read-only view; assign a new dict (str keys, finite float values) to change it.",
     reinterpret_cast<void*>(std::intptr_t{kPk})},
    {"buildup", result_get_dict, result_set_dict, "Build-up factor (mc / pk) per quantity key.\n"
     "A read-only view; assign a new dict (str keys, finite float values) to change it.",
     reinterpret_cast<void*>(std::intptr_t{kBuildup})},
    {"optical_thickness", result_get_optical_thickness, result_set_optical_thickness,
     "Optical thickness of the configuration (dimensionless).", nullptr},
    {"source_strength", result_get_source_strength, nullptr,
     "Source strength baked into `mc`, `mc_std_dev`, and `pk`. 1.0 means per\n"
     "source particle (unscaled). Set via `scale()`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
constexpr int kStaticFast = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

PyMethodDef result_methods[] = {
    {"scale", fastcall(result_scale), kFast,
     "scale($self, strength)\n--\n\n"
     "Scale the per-source-particle MC and PK values by an absolute source\n"
     "strength. Returns a new BuildupResult; the original is unchanged.\n"
     "`buildup` and `optical_thickness` are dimensionless and not affected.\n"
     "Calling `.scale()` again replaces the previous strength rather than\n"
     "compounding."},
    {"to_dict", fastcall(result_to_dict), kFast, "to_dict($self)\n--\n\nConvert to a plain dict."},
    {"from_dict", fastcall(result_from_dict_method), kStaticFast,
     "from_dict(d)\n--\n\n"
     "Construct from a dict produced by `to_dict`.\n\n"
     "At least one of `mc`, `mc_std_dev`, `pk` or `buildup` must be present.\n"
     "A dict missing all four is rejected, so that a malformed cache or a\n"
     "payload of the wrong shape fails at once instead of giving an empty\n"
     "BuildupResult that breaks later."},
    {"synthesize_dose_totals", fastcall(result_synthesize), kFast,
     "synthesize_dose_totals($self)\n--\n\n"
     "Add a synthetic `dose-{geo}-total` entry for each geometry where both\n"
     "the neutron and the coupled-photon dose are present. The total dose is\n"
     "the sum of the two; its build-up factor uses the neutron PK as the\n"
     "reference. Idempotent: safe to call repeatedly. Useful for results\n"
     "loaded from stores written before totals were synthesised."},
    {"save", fastcall(result_save), kStaticFast,
     "save(results, path)\n--\n\nSave a list of BuildupResult to a JSON file."},
    {"load", fastcall(result_load), kStaticFast,
     "load(path)\n--\n\nLoad a list of BuildupResult from a JSON file."},
    {"__reduce__", result_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"_restore", fastcall(result_restore), kClassFast,
     "_restore($type, mc, mc_std_dev, pk, buildup, optical_thickness, source_strength)\n--\n\n"
     "Rebuild a pickled result; the four dictionaries are checked and copied as the setters do."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_result_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "korvane_core.BuildupResult";
    t.tp_basicsize = static_cast<Py_ssize_t>(sizeof(BuildupResultObject));
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc =
        "BuildupResult()\n--\n\n"
        "Result of a single Monte Carlo build-up factor computation.\n\n"
        "`mc`, `mc_std_dev`, `pk` and `buildup` are dicts keyed by quantity string\n"
        "(e.g. \"flux-neutron\", \"dose-AP-neutron\"). `mc`, `mc_std_dev` and `pk`\n"
        "are stored per source particle when `source_strength == 1.0`; multiply\n"
        "by an absolute strength via `scale(strength)` to land in the unit you\n"
        "want. `buildup` is a dimensionless ratio (mc / pk) and is unaffected by\n"
        "scaling.";
    t.tp_new = result_new;
    t.tp_dealloc = result_dealloc;
    t.tp_traverse = result_traverse;
    t.tp_clear = result_clear;
    t.tp_free = PyObject_GC_Del;
    t.tp_repr = result_repr;
    t.tp_getset = result_getset;
    t.tp_methods = result_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = PyObject_HashNotImplemented;
    return t;
}();

PyTypeObject* result_type() { return &g_result_type; }

// ------------------------------------------------------ InterpolationResult

PyObject* interp_make(PyTypeObject* type, double value, double sigma, bool extrapolated, PyObject* axes) {
    Ref held = axes ? Ref::borrow(axes) : Ref(PyDict_New());
    if (!held) return nullptr;
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    InterpolationResultObject* r = as_interp(o);
    r->value = value;
    r->sigma = sigma;
    r->extrapolated = extrapolated;
    r->axes = held.release();
    return o;
}

PyObject* interp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!bind_tuple({"InterpolationResult.__new__", {"value", "sigma", "is_extrapolated", "extrapolated_axes"}, 2},
                        args, kwargs, a))
            return nullptr;
        double value, sigma;
        bool extrapolated = false;
        if (!arg_double("value", a[0], value)) return nullptr;
        if (!arg_double("sigma", a[1], sigma)) return nullptr;
        if (a[2] && !arg_bool("is_extrapolated", a[2], extrapolated)) return nullptr;
        PyObject* axes = nullptr;
        if (a[3] && a[3] != Py_None) {
            if (!arg_dict("extrapolated_axes", a[3])) return nullptr;
            axes = a[3];
        }
        return interp_make(type, value, sigma, extrapolated, axes);
    });
}

int interp_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_interp(self)->axes);
    return 0;
}

int interp_clear(PyObject* self) {
    Py_CLEAR(as_interp(self)->axes);
    return 0;
}

void interp_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    interp_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* interp_get_value(PyObject* self, void*) { return PyFloat_FromDouble(as_interp(self)->value); }
PyObject* interp_get_sigma(PyObject* self, void*) { return PyFloat_FromDouble(as_interp(self)->sigma); }
PyObject* interp_get_extrapolated(PyObject* self, void*) { return PyBool_FromLong(as_interp(self)->extrapolated); }

PyObject* interp_get_axes(PyObject* self, void*) {
    PyObject* d = as_interp(self)->axes;
    if (!d) {
        PyErr_SetString(PyExc_AttributeError, "attribute cleared");
        return nullptr;
    }
    return Py_NewRef(d);
}

int interp_set_value(PyObject* self, PyObject* v, void*) {
    if (refuse_delete(v)) return -1;
    double x;
    if (!arg_double("value", v, x)) return -1;
    as_interp(self)->value = x;
    return 0;
}

int interp_set_sigma(PyObject* self, PyObject* v, void*) {
    if (refuse_delete(v)) return -1;
    double x;
    if (!arg_double("value", v, x)) return -1;
    as_interp(self)->sigma = x;
    return 0;
}

int interp_set_extrapolated(PyObject* self, PyObject* v, void*) {
    if (refuse_delete(v)) return -1;
    bool b;
    if (!arg_bool("value", v, b)) return -1;
    as_interp(self)->extrapolated = b;
    return 0;
}

int interp_set_axes(PyObject* self, PyObject* v, void*) {
    if (refuse_delete(v)) return -1;
    if (!arg_dict("value", v)) return -1;
    Py_INCREF(v);
    Py_XSETREF(as_interp(self)->axes, v);
    return 0;
}

PyObject* interp_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        InterpolationResultObject* r = as_interp(self);
        return new_str("InterpolationResult(value=" + fmt_plain(r->value) + ", sigma=" + fmt_plain(r->sigma) +
                       ", is_extrapolated=" + (r->extrapolated ? "true" : "false") + ")");
    });
}

PyObject* interp_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        InterpolationResultObject* r = as_interp(self);
        if (!r->axes) return raise_value_error("cannot pickle an InterpolationResult whose dictionary was cleared");
        return reduce_value(self, nullptr,
                            Py_BuildValue("(ddOO)", r->value, r->sigma, r->extrapolated ? Py_True : Py_False,
                                          r->axes));
    });
}

PyMethodDef interp_methods[] = {
    {"__reduce__", interp_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef interp_getset[] = {
    {"value", interp_get_value, interp_set_value, nullptr, nullptr},
    {"sigma", interp_get_sigma, interp_set_sigma, nullptr, nullptr},
    {"is_extrapolated", interp_get_extrapolated, interp_set_extrapolated, nullptr, nullptr},
    {"extrapolated_axes", interp_get_axes, interp_set_axes, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_interp_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "korvane_core.InterpolationResult";
    t.tp_basicsize = static_cast<Py_ssize_t>(sizeof(InterpolationResultObject));
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc =
        "InterpolationResult(value, sigma, is_extrapolated=False, extrapolated_axes=None)\n--\n\n"
        "Result of a BuildupTable interpolation query.";
    t.tp_new = interp_new;
    t.tp_dealloc = interp_dealloc;
    t.tp_traverse = interp_traverse;
    t.tp_clear = interp_clear;
    t.tp_free = PyObject_GC_Del;
    t.tp_repr = interp_repr;
    t.tp_getset = interp_getset;
    t.tp_methods = interp_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = PyObject_HashNotImplemented;
    return t;
}();

// Quantity keys of a result's `buildup` dict, sorted by their UTF-8 bytes.
bool sorted_keys(PyObject* d, std::vector<std::string>& out) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) return raise_cannot_convert(k, "PyString");
        std::string s;
        if (!to_utf8(k, s)) return false;
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end());
    return true;
}

}  // namespace

// ------------------------------------------------------------------ exports

PyTypeObject* buildup_result_type() { return &g_result_type; }
PyTypeObject* interpolation_result_type() { return &g_interp_type; }

bool resolve_buildup_py(PyObject* b, std::string_view quantity_key, BuildupModel& out) {
    return guarded([&]() -> int {
        if (!b || b == Py_None) {
            out = BuildupModel::none();
            return 1;
        }
        if (PyObject_TypeCheck(b, buildup_model_type())) {
            out = buildup_model_value(b);
            return 1;
        }
        if (PyObject_TypeCheck(b, &g_interp_type)) {
            out = BuildupModel::constant(as_interp(b)->value);
            return 1;
        }
        if (PyObject_TypeCheck(b, &g_result_type)) {
            Ref d = Ref::borrow(as_result(b)->dicts[kBuildup]);
            Ref key(new_str(quantity_key));
            if (!key) return 0;
            Ref v = Ref::borrow(PyDict_GetItemWithError(d.get(), key.get()));
            if (v) {
                double x;
                if (!to_double(v.get(), x)) return 0;
                out = BuildupModel::constant(x);
                return 1;
            }
            if (PyErr_Occurred()) return 0;
            std::vector<std::string> keys;
            if (!sorted_keys(d.get(), keys)) return 0;
            raise_value_error("BuildupResult doesn't contain '" + std::string(quantity_key) +
                              "'. Available: " + fmt_debug_str_list(keys));
            return 0;
        }
        raise_type_error("buildup must be BuildupModel, BuildupResult, or InterpolationResult");
        return 0;
    }) == 1;
}

PyObject* interpolation_result_new(double value, double sigma, bool extrapolated, PyObject* axes_dict) {
    return interp_make(&g_interp_type, value, sigma, extrapolated, axes_dict);
}

double interpolation_result_value(PyObject* o) { return as_interp(o)->value; }

PyObject* buildup_result_mc(PyObject* o) { return as_result(o)->dicts[kMc]; }
PyObject* buildup_result_mc_std_dev(PyObject* o) { return as_result(o)->dicts[kMcStdDev]; }
PyObject* buildup_result_pk(PyObject* o) { return as_result(o)->dicts[kPk]; }
PyObject* buildup_result_buildup(PyObject* o) { return as_result(o)->dicts[kBuildup]; }
double buildup_result_optical_thickness(PyObject* o) { return as_result(o)->optical_thickness; }
double buildup_result_source_strength(PyObject* o) { return as_result(o)->source_strength; }

}  // namespace korvane::py

extern "C" {
PyTypeObject* korvane_type_BuildupResult() { return korvane::py::buildup_result_type(); }
PyTypeObject* korvane_type_InterpolationResult() { return korvane::py::interpolation_result_type(); }
}
