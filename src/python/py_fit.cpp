// The Python class BuildupFit: gathers Monte Carlo build-up factors from a
// list of points and BuildupResult objects, fits them with the fit engine,
// and evaluates the fits with a warning on extrapolation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "boxed.hpp"
#include "fit.hpp"
#include "format.hpp"
#include "py_buildup.hpp"
#include "registry.hpp"

namespace korvane::py {
namespace {

// The Monte Carlo values one fitted quantity took from each point's result
// (pk and mc_std_dev absent where the result had none).
struct UsedValues {
    std::vector<double> buildup;
    std::vector<std::optional<double>> pk;
    std::vector<std::optional<double>> std_dev;
};

// Everything a BuildupFit instance knows; never changed after construction.
struct FitState {
    korvane::BuildupFit fit;
    std::vector<std::string> available;       // fitted quantity keys, byte order
    std::optional<std::string> default_quantity;  // the only key when there is exactly one
    std::size_t n_points = 0;
    // The inputs as the fit read them, so that a pickled fit is refitted
    // from exactly these numbers: coordinates point-major in axis order, and
    // per fitted quantity its values.
    std::vector<double> coordinates;
    std::map<std::string, UsedValues, std::less<>> used;
};

struct BuildupFitObject {
    PyObject_HEAD
    FitState* state;  // owned; null only while construction is unfinished
};

BuildupFitObject* as_fit(PyObject* o) { return reinterpret_cast<BuildupFitObject*>(o); }

// Per-point uncertainty of a build-up value when the tally has none.
constexpr double kDefaultStdDev = 0.01;
// Floor of the relative uncertainty mc_std_dev / pk.
constexpr double kMinSigma = 1e-10;

// The keys of d as UTF-8 texts in byte order; a non-str key raises the text
// conversion's TypeError.
bool dict_keys_sorted(PyObject* d, std::vector<std::string>& out) {
    out.clear();
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) return raise_cannot_convert(k, "PyString");
        std::string s;
        if (!to_utf8(k, s)) return false;
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end());
    return true;
}

// d[key] as a float. Returns false with an exception set when the lookup or
// the float conversion fails; `out` is empty when the key is absent.
bool dict_get_f64(PyObject* d, PyObject* key, std::optional<double>& out) {
    out.reset();
    Ref v = Ref::borrow(PyDict_GetItemWithError(d, key));
    if (!v) return !PyErr_Occurred();
    double x = 0.0;
    if (!to_double(v.get(), x)) return false;
    out = x;
    return true;
}

bool dict_contains(PyObject* d, PyObject* key, bool& out) {
    int r = PyDict_Contains(d, key);
    if (r < 0) return false;
    out = r == 1;
    return true;
}

// A held dictionary of a BuildupResult; null only after the cycle collector
// cleared the result, which is reported instead of dereferenced.
// Refuses an input of point j that no fit can use, naming the point:
// "BuildupFit point 3 {'t': 4.0}: <what> is nan (must be <rule>)".
bool refuse_point(PyObject* point, std::size_t j, const std::string& what, double value, const char* rule) {
    Ref r(PyObject_Repr(point));
    std::string shown = "{...}";
    if (r) {
        std::string text;
        if (to_utf8(r.get(), text)) shown = std::move(text);
    }
    if (!r || PyErr_Occurred()) {
        if (!clear_value_failure()) return false;
    }
    raise_value_error("BuildupFit point " + std::to_string(j) + " " + shown + ": " + what + " is " + fmt_plain(value) +
                      " (must be " + rule + ")");
    return false;
}

Ref result_dict(PyObject* (*get)(PyObject*), PyObject* result) {
    Ref d = Ref::borrow(get(result));
    if (!d) PyErr_SetString(PyExc_AttributeError, "attribute cleared");
    return d;
}

const char kNoQuantity[] =
    "BuildupFit has no quantity with all-points non-zero build-up values. Either MC tallies returned 0 "
    "(re-run with more particles or use variance reduction), or the points dropped per quantity differ (this "
    "implementation requires the same kept-set across quantities).";

PyObject* fit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"BuildupFit.__new__", {"points", "results"}, 2};
        PyObject* a[2];
        if (!bind_tuple(sig, args, kwargs, a)) return nullptr;

        std::vector<Ref> points;
        if (!arg_sequence("points", a[0], [&](PyObject* x) {
                if (!PyDict_Check(x)) return raise_cannot_convert(x, "PyDict");
                points.push_back(Ref::borrow(x));
                return true;
            }))
            return nullptr;
        PyTypeObject* result_type = buildup_result_type();
        std::vector<Ref> results;
        if (!arg_sequence("results", a[1], [&](PyObject* x) {
                if (!PyObject_TypeCheck(x, result_type)) {
                    std::string target = type_name(result_type);
                    return raise_cannot_convert(x, target.c_str());
                }
                results.push_back(Ref::borrow(x));
                return true;
            }))
            return nullptr;

        if (points.size() != results.size()) {
            return raise_value_error("points (" + std::to_string(points.size()) + ") and results (" +
                                     std::to_string(results.size()) + ") must have same length");
        }
        if (points.size() < 2) return raise_value_error("Need at least 2 data points for interpolation");
        const std::size_t n_points = points.size();

        // Axes: the first point's keys in byte order; every point must have
        // the same set. Coordinates are gathered point-major.
        std::vector<std::string> axis_names;
        if (!dict_keys_sorted(points[0].get(), axis_names)) return nullptr;
        const std::size_t n_dims = axis_names.size();
        std::vector<Ref> axis_keys;
        for (const std::string& name : axis_names) {
            Ref key(new_str(name));
            if (!key) return nullptr;
            axis_keys.push_back(std::move(key));
        }
        std::vector<double> coordinates;
        coordinates.reserve(n_points * n_dims);
        std::vector<std::string> keys;
        for (std::size_t j = 0; j < n_points; ++j) {
            const Ref& point = points[j];
            if (!dict_keys_sorted(point.get(), keys)) return nullptr;
            if (keys != axis_names) {
                return raise_value_error("All points must have the same axes. Expected " +
                                         fmt_debug_str_list(axis_names) + ", got " + fmt_debug_str_list(keys));
            }
            for (const Ref& key : axis_keys) {
                Ref v = Ref::borrow(PyDict_GetItemWithError(point.get(), key.get()));
                if (!v) {
                    // Only a point changed by a conversion of an earlier value lands here.
                    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
                    return nullptr;
                }
                double x = 0.0;
                if (!to_double(v.get(), x)) return nullptr;
                if (!std::isfinite(x)) {
                    std::string axis;
                    if (!to_utf8(key.get(), axis)) return nullptr;
                    refuse_point(point.get(), j, "axis '" + axis + "'", x, "finite");
                    return nullptr;
                }
                coordinates.push_back(x);
            }
        }

        // The three dictionaries of every result, held for the whole
        // gathering (float conversions may run Python code).
        std::vector<Ref> buildups, pks, std_devs;
        for (const Ref& r : results) {
            Ref b = result_dict(buildup_result_buildup, r.get());
            Ref p = result_dict(buildup_result_pk, r.get());
            Ref s = result_dict(buildup_result_mc_std_dev, r.get());
            if (!b || !p || !s) return nullptr;
            buildups.push_back(std::move(b));
            pks.push_back(std::move(p));
            std_devs.push_back(std::move(s));
        }

        // Candidates: keys of the first result present in every result.
        std::vector<std::string> first_keys;
        if (!dict_keys_sorted(buildups[0].get(), first_keys)) return nullptr;
        std::vector<std::pair<std::string, Ref>> candidates;
        for (std::string& q : first_keys) {
            Ref key(new_str(q));
            if (!key) return nullptr;
            bool everywhere = true;
            for (const Ref& b : buildups) {
                if (!dict_contains(b.get(), key.get(), everywhere)) return nullptr;
                if (!everywhere) break;
            }
            if (everywhere) candidates.emplace_back(std::move(q), std::move(key));
        }

        // Per candidate, one (value, sigma) per point; a quantity with a zero
        // build-up value at any point is dropped.
        korvane::FitInput data;
        std::map<std::string, UsedValues, std::less<>> used;
        for (auto& [q, key] : candidates) {
            korvane::QuantityData qd;
            UsedValues uv;
            qd.values.reserve(n_points);
            qd.sigmas.reserve(n_points);
            bool usable = true;
            for (std::size_t j = 0; j < n_points; ++j) {
                std::optional<double> b, pk, sd;
                if (!dict_get_f64(buildups[j].get(), key.get(), b)) return nullptr;
                if (b && (!std::isfinite(*b) || *b < 0.0)) {
                    refuse_point(points[j].get(), j, "build-up '" + q + "'", *b, "finite and >= 0");
                    return nullptr;
                }
                if (!b || *b == 0.0) {
                    usable = false;
                    break;
                }
                if (!dict_get_f64(pks[j].get(), key.get(), pk)) return nullptr;
                if (!dict_get_f64(std_devs[j].get(), key.get(), sd)) return nullptr;
                const double pk_value = pk.value_or(0.0);
                const double sd_value = sd.value_or(kDefaultStdDev);
                double sigma = kDefaultStdDev;
                if (pk_value > 0.0) {
                    const double ratio = sd_value / pk_value;
                    sigma = ratio > kMinSigma ? ratio : kMinSigma;  // a NaN ratio takes the floor
                }
                qd.values.push_back(*b);
                qd.sigmas.push_back(sigma);
                uv.buildup.push_back(*b);
                uv.pk.push_back(pk);
                uv.std_dev.push_back(sd);
            }
            if (usable) {
                data.emplace(q, std::move(qd));
                used.emplace(q, std::move(uv));
            }
        }
        if (data.empty()) return raise_value_error(kNoQuantity);

        std::vector<std::string> available;
        for (const auto& entry : data) available.push_back(entry.first);
        std::optional<std::string> default_quantity;
        if (available.size() == 1) default_quantity = available.front();

        auto fit = korvane::BuildupFit::create(std::move(axis_names), coordinates, n_points, n_dims, std::move(data),
                                               korvane::FitModel::Auto);
        if (!fit) return raise_value_error(fit.error());
        auto state = std::make_unique<FitState>(FitState{std::move(*fit), std::move(available),
                                                         std::move(default_quantity), n_points,
                                                         std::move(coordinates), std::move(used)});

        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        as_fit(self)->state = state.release();
        return self;
    });
}

void fit_dealloc(PyObject* self) {
    delete as_fit(self)->state;
    as_fit(self)->state = nullptr;
    Py_TYPE(self)->tp_free(self);
}

const FitState& state_of(PyObject* self) { return *as_fit(self)->state; }

PyObject* get_axis_names(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return str_list(state_of(self).fit.axis_names()); });
}

PyObject* get_axis_ranges(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const korvane::BuildupFit& fit = state_of(self).fit;
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        const auto& names = fit.axis_names();
        const auto& ranges = fit.axis_ranges();
        for (std::size_t d = 0; d < names.size() && d < ranges.size(); ++d) {
            Ref key(new_str(names[d]));
            if (!key) return nullptr;
            Ref range(Py_BuildValue("(dd)", ranges[d].first, ranges[d].second));
            if (!range) return nullptr;
            if (PyDict_SetItem(dict.get(), key.get(), range.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

PyObject* get_available_quantities(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return str_list(state_of(self).available); });
}

PyObject* fit_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const FitState& st = state_of(self);
        return new_str("BuildupFit(axes=" + fmt_debug_str_list(st.fit.axis_names()) +
                       ", n_points=" + std::to_string(st.n_points) +
                       ", quantities=" + fmt_debug_str_list(st.available) + ")");
    });
}

// warnings.warn(message, UserWarning); false when the call raised (for
// instance under a filter that turns warnings into errors).
bool issue_user_warning(const std::string& message) {
    Ref warnings(PyImport_ImportModule("warnings"));
    if (!warnings) return false;
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    Ref category(PyObject_GetAttrString(builtins.get(), "UserWarning"));
    if (!category) return false;
    Ref warn(PyObject_GetAttrString(warnings.get(), "warn"));
    if (!warn) return false;
    Ref text(new_str(message));
    if (!text) return false;
    Ref r(PyObject_CallFunctionObjArgs(warn.get(), text.get(), category.get(), nullptr));
    return static_cast<bool>(r);
}

PyObject* fit_interpolate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"BuildupFit.interpolate", {"quantity", "warn"}, 0};
        PyObject* a[2];
        Ref axes_kwargs;  // every keyword that is not a parameter: one axis value each
        if (!bind(sig, args, nargs, kwnames, a, &axes_kwargs)) return nullptr;
        std::optional<std::string> requested;
        if (a[0] && a[0] != Py_None) {
            std::string q;
            if (!arg_str("quantity", a[0], q)) return nullptr;
            requested = std::move(q);
        }
        bool warn = true;
        if (a[1] && !arg_bool("warn", a[1], warn)) return nullptr;

        const FitState& st = state_of(self);
        const korvane::BuildupFit& fit = st.fit;
        const std::vector<std::string>& axis_names = fit.axis_names();

        std::string quantity;
        if (requested) {
            quantity = std::move(*requested);
        } else if (st.default_quantity) {
            quantity = *st.default_quantity;
        } else {
            return raise_value_error("Fit has multiple quantities " + fmt_debug_str_list(st.available) +
                                     "; pass quantity= to disambiguate.");
        }
        if (!std::binary_search(st.available.begin(), st.available.end(), quantity)) {
            return raise_value_error("Quantity '" + quantity + "' not available. Available: " +
                                     fmt_debug_str_list(st.available));
        }
        if (!axes_kwargs) return raise_value_error("Expected axes " + fmt_debug_str_list(axis_names) + ", got none");
        std::vector<std::string> given;
        if (!dict_keys_sorted(axes_kwargs.get(), given)) return nullptr;
        if (given != axis_names) {
            return raise_value_error("Expected axes " + fmt_debug_str_list(axis_names) + ", got " +
                                     fmt_debug_str_list(given));
        }

        std::vector<double> query;
        query.reserve(axis_names.size());
        for (const std::string& name : axis_names) {
            Ref key(new_str(name));
            if (!key) return nullptr;
            Ref v = Ref::borrow(PyDict_GetItemWithError(axes_kwargs.get(), key.get()));
            if (!v) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
                return nullptr;
            }
            double x = 0.0;
            if (!to_double(v.get(), x)) return nullptr;
            query.push_back(x);
        }

        const std::vector<korvane::ExtrapolationRecord> records = fit.is_extrapolated(query);
        if (!records.empty() && warn) {
            std::string detail;
            for (const auto& rec : records) {
                if (!detail.empty()) detail += "; ";
                detail += axis_names[rec.axis] + "=" + fmt_plain(rec.value) + " is outside simulated range [" +
                          fmt_plain(rec.min) + ", " + fmt_plain(rec.max) + "]";
            }
            if (!issue_user_warning("Extrapolating: " + detail + ". Build-up factor may be inaccurate."))
                return nullptr;
        }

        const std::optional<double> value = fit.predict(quantity, query);
        if (!value) return raise_value_error("Quantity '" + quantity + "' not in fits");

        Ref axes(PyDict_New());
        if (!axes) return nullptr;
        for (const auto& rec : records) {
            Ref key(new_str(axis_names[rec.axis]));
            if (!key) return nullptr;
            Ref entry(Py_BuildValue("(ddd)", rec.value, rec.min, rec.max));
            if (!entry) return nullptr;
            if (PyDict_SetItem(axes.get(), key.get(), entry.get()) < 0) return nullptr;
        }
        return interpolation_result_new(*value, std::numeric_limits<double>::quiet_NaN(), !records.empty(),
                                        axes.get());
    });
}

bool set_item(PyObject* d, const std::string& key, double v) {
    Ref k(new_str(key));
    Ref f(PyFloat_FromDouble(v));
    return k && f && PyDict_SetItem(d, k.get(), f.get()) == 0;
}

// Pickling: the constructor's arguments rebuilt from the numbers the fit
// read: one dict per point (axis -> coordinate) and one BuildupResult per
// point holding, for each fitted quantity, its build-up value and, where the
// original had them, its pk and mc_std_dev. A fit made from these refits to
// the same forms, so its predictions are identical; later changes to the
// caller's results do not reach the pickle.
PyObject* fit_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const FitState& st = state_of(self);
        const auto& names = st.fit.axis_names();
        const std::size_t n_dims = names.size();
        Ref points(PyList_New(0)), results(PyList_New(0));
        if (!points || !results) return nullptr;
        Ref from_dict(PyObject_GetAttrString(reinterpret_cast<PyObject*>(buildup_result_type()), "from_dict"));
        if (!from_dict) return nullptr;
        for (std::size_t j = 0; j < st.n_points; ++j) {
            Ref point(PyDict_New());
            if (!point) return nullptr;
            for (std::size_t d = 0; d < n_dims; ++d)
                if (!set_item(point.get(), names[d], st.coordinates[j * n_dims + d])) return nullptr;
            if (PyList_Append(points.get(), point.get()) < 0) return nullptr;

            Ref buildup(PyDict_New()), pk(PyDict_New()), sd(PyDict_New()), mc(PyDict_New());
            if (!buildup || !pk || !sd || !mc) return nullptr;
            for (const auto& [q, uv] : st.used) {
                if (!set_item(buildup.get(), q, uv.buildup[j])) return nullptr;
                if (uv.pk[j] && !set_item(pk.get(), q, *uv.pk[j])) return nullptr;
                if (uv.std_dev[j] && !set_item(sd.get(), q, *uv.std_dev[j])) return nullptr;
            }
            Ref d(Py_BuildValue("{s:O,s:O,s:O,s:O}", "mc", mc.get(), "mc_std_dev", sd.get(), "pk", pk.get(),
                                "buildup", buildup.get()));
            if (!d) return nullptr;
            Ref result(PyObject_CallOneArg(from_dict.get(), d.get()));
            if (!result || PyList_Append(results.get(), result.get()) < 0) return nullptr;
        }
        return reduce_value(self, nullptr, PyTuple_Pack(2, points.get(), results.get()));
    });
}

// Equal fits have equal reprs (axes, number of points, quantities).
Py_hash_t fit_hash(PyObject* self) {
    Ref text(PyObject_Repr(self));
    return text ? PyObject_Hash(text.get()) : -1;
}

PyGetSetDef g_getset[] = {
    {"axis_names", get_axis_names, nullptr, nullptr, nullptr},
    {"axis_ranges", get_axis_ranges, nullptr, nullptr, nullptr},
    {"available_quantities", get_available_quantities, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"interpolate", fastcall(fit_interpolate),
     METH_FASTCALL | METH_KEYWORDS,
     "interpolate($self, quantity=None, warn=True, **kwargs)\n--\n\n"
     "Predict the build-up factor at the query point.\n\n"
     "`quantity` selects which fit to use; it is required if multiple\n"
     "quantities are available. Axis names must match those given at\n"
     "construction and are passed as keyword arguments, e.g.\n"
     "`fit.interpolate(t=12.5)`."},
    {"__reduce__", fit_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support: refitted from its points and results."},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] =
    "BuildupFit(points, results)\n--\n\n"
    "Analytical-form fit of build-up factor across a set of MC points.\n\n"
    "Supports 1D (single layer thickness) and multi-D (multi-layer\n"
    "thicknesses) inputs. The form is selected automatically based on\n"
    "dimensionality: Shin-Ishii double-exponential in 1D, thin-plate-spline\n"
    "RBF in multi-D.\n\n"
    "Per-point Monte Carlo statistical uncertainties are pulled from each\n"
    "BuildupResult's mc_std_dev[quantity] / pk[quantity] and used as weights\n"
    "in the Shin-Ishii weighted-least-squares fit (low-sigma points pull\n"
    "harder). In multi-D the spline is fitted to ln(B) and smoothed by the\n"
    "same per-point relative uncertainty, so it passes close to, not\n"
    "exactly through, noisy points.";

PyTypeObject g_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "korvane_core.BuildupFit";
    t.tp_basicsize = sizeof(BuildupFitObject);
    t.tp_dealloc = fit_dealloc;
    t.tp_repr = fit_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    t.tp_doc = kDoc;
    t.tp_methods = g_methods;
    t.tp_getset = g_getset;
    t.tp_new = fit_new;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = fit_hash;
    return t;
}();

}  // namespace
}  // namespace korvane::py

extern "C" PyTypeObject* korvane_type_BuildupFit() { return &korvane::py::g_type; }
