// Python classes Layer, Source, BuildupModel, CalcResult and
// SecondaryGammaResult. Each instance wraps one immutable core value.
#include "py_types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "boxed.hpp"
#include "format.hpp"
#include "py_material.hpp"
#include "registry.hpp"

namespace korvane::py {
namespace {

// ------------------------------------------------------------------ helpers

PyObject* unicode(const std::string& s) { return new_str(s); }

// Outcome of reading an energy argument.
enum class Reading { Ok, WrongShape, Failed };

// A sequence (not str) of 2-tuples of float-convertible items. WrongShape
// (no exception set) when the object is not of that shape or an item does
// not convert; Failed when a conversion raised something that must reach
// the caller as it is (KeyboardInterrupt, SystemExit, MemoryError).
Reading read_spectrum(PyObject* o, Spectrum& out) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return Reading::WrongShape;
    Spectrum s;
    bool ok = for_each_in_sequence(o, [&](PyObject* item) {
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return false;
        double e, w;
        if (!to_double(PyTuple_GET_ITEM(item, 0), e)) return false;
        if (!to_double(PyTuple_GET_ITEM(item, 1), w)) return false;
        s.emplace_back(e, w);
        return true;
    });
    if (!ok) return clear_value_failure() ? Reading::WrongShape : Reading::Failed;
    out = std::move(s);
    return Reading::Ok;
}

// A float, else a spectrum.
Reading read_energy(PyObject* o, EnergySpec& out) {
    double v;
    if (to_double(o, v)) {
        out = v;
        return Reading::Ok;
    }
    if (!clear_value_failure()) return Reading::Failed;
    Spectrum s;
    const Reading r = read_spectrum(o, s);
    if (r == Reading::Ok) out = std::move(s);
    return r;
}

PyObject* energy_object(const EnergySpec& e) {
    if (const double* v = std::get_if<double>(&e)) return PyFloat_FromDouble(*v);
    const Spectrum& s = std::get<Spectrum>(e);
    Ref list(PyList_New(static_cast<Py_ssize_t>(s.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < s.size(); ++i) {
        PyObject* t = Py_BuildValue("(dd)", s[i].first, s[i].second);
        if (!t) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

// Whole eV, ties to even, as printed in the Source repr.
std::string whole_ev(double e) {
    if (std::isnan(e)) return "NaN";
    if (std::isinf(e)) return e < 0 ? "-inf" : "inf";
    char buf[400];  // the largest double has 309 integer digits
    int n = std::snprintf(buf, sizeof buf, "%.0f", e);
    return std::string(buf, static_cast<std::size_t>(n));
}

// A source strength a result can carry: finite and > 0 (scale() divides by it).
bool strength_ok(double s) { return s > 0.0 && std::isfinite(s); }

// scale(strength) of the result classes: the new strength replaces the old one.
bool scale_factor(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name, double current,
                  double& strength, double& factor) {
    PyObject* a[1];
    if (!bind({name, {"strength"}, 1}, args, nargs, kwnames, a)) return false;
    if (!arg_double("strength", a[0], strength)) return false;
    if (!strength_ok(strength)) {
        raise_calc_error(CalcError::invalid_source_strength(strength));
        return false;
    }
    factor = strength / current;
    return true;
}

// -------------------------------------------------------------------- Layer

PyObject* layer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_tuple({"Layer.__new__", {"thickness", "material"}, 1}, args, kwargs, a)) return nullptr;
        Layer layer;
        if (!arg_double("thickness", a[0], layer.thickness)) return nullptr;
        if (a[1] && a[1] != Py_None) {
            if (!arg_instance("material", a[1], material_type())) return nullptr;
            layer.material = std::make_shared<const Material>(material_value(a[1]));
        }
        if (!(layer.thickness > 0.0)) return raise_calc_error(CalcError::invalid_thickness(layer.thickness));
        return box(type, std::move(layer));
    });
}

PyObject* layer_get_thickness(PyObject* self, void*) { return PyFloat_FromDouble(unbox<Layer>(self).thickness); }

PyObject* layer_get_has_material(PyObject* self, void*) {
    return PyBool_FromLong(unbox<Layer>(self).material != nullptr);
}

PyObject* layer_get_material(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const Layer& l = unbox<Layer>(self);
        if (!l.material) Py_RETURN_NONE;
        return material_wrap(*l.material);
    });
}

PyObject* layer_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const Layer& l = unbox<Layer>(self);
        return unicode("Layer(thickness=" + fmt_plain(l.thickness) + (l.material ? ", material=...)" : ", void)"));
    });
}

PyObject* layer_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const Layer& l = unbox<Layer>(self);
        Ref material = l.material ? Ref(material_wrap(*l.material)) : Ref::borrow(Py_None);
        if (!material) return nullptr;
        return reduce_value(self, nullptr, Py_BuildValue("(dO)", l.thickness, material.get()));
    });
}

PyMethodDef layer_methods[] = {
    {"__reduce__", layer_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef layer_getset[] = {
    {"thickness", layer_get_thickness, nullptr, "Get the layer thickness in cm.", nullptr},
    {"has_material", layer_get_has_material, nullptr, "Check if this layer has a material (False = void).", nullptr},
    {"material", layer_get_material, nullptr, "Get the material (None for void layers).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_layer_type = [] {
    PyTypeObject t = make_type<Layer>(
        "korvane_core.Layer",
        "Layer(thickness, material=None)\n--\n\n"
        "A spherical shell layer with thickness (cm) and optional material.\n\n"
        "Layers stack outward from the source. A layer with no material is void.\n\n"
        "Args:\n"
        "    thickness: Layer thickness in cm.\n"
        "    material: Material filling the layer, or None for a void layer.");
    t.tp_new = layer_new;
    t.tp_repr = layer_repr;
    t.tp_getset = layer_getset;
    t.tp_methods = layer_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

// ------------------------------------------------------------------- Source

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind_tuple({"Source.__new__", {"particle", "energy"}, 2}, args, kwargs, a)) return nullptr;
        std::string particle;
        if (!arg_str("particle", a[0], particle)) return nullptr;
        Source src;
        if (particle == "neutron") {
            src.particle = Particle::Neutron;
        } else if (particle == "photon") {
            src.particle = Particle::Photon;
        } else {
            return raise_value_error("particle must be 'neutron' or 'photon', got '" + particle + "'");
        }
        switch (read_energy(a[1], src.energy)) {
        case Reading::Ok:
            break;
        case Reading::WrongShape:
            return raise_type_error("energy must be a float or list of (energy_eV, weight) tuples");
        case Reading::Failed:
            return nullptr;
        }
        return box(type, std::move(src));
    });
}

PyObject* source_get_particle(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return unicode(std::string(particle_name(unbox<Source>(self).particle))); });
}

PyObject* source_get_energy(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return energy_object(unbox<Source>(self).energy); });
}

PyObject* source_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const Source& s = unbox<Source>(self);
        std::string energy;
        if (const double* e = std::get_if<double>(&s.energy)) {
            energy = whole_ev(*e) + " eV";
        } else {
            energy = std::to_string(std::get<Spectrum>(s.energy).size()) + " lines";
        }
        return unicode("Source(particle='" + std::string(particle_name(s.particle)) + "', energy=" + energy + ")");
    });
}

PyObject* source_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const Source& src = unbox<Source>(self);
        Ref energy(energy_object(src.energy));
        if (!energy) return nullptr;
        return reduce_value(self, nullptr, Py_BuildValue("(sO)", particle_name(src.particle).data(), energy.get()));
    });
}

PyMethodDef source_methods[] = {
    {"__reduce__", source_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef source_getset[] = {
    {"particle", source_get_particle, nullptr, "Get the particle type (\"neutron\" or \"photon\").", nullptr},
    {"energy", source_get_energy, nullptr,
     "Get the energy specification (eV).\n\n"
     "Returns a float (eV) for monoenergetic, or list of (energy_eV, weight) for a spectrum.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_source_type = [] {
    PyTypeObject t = make_type<Source>(
        "korvane_core.Source",
        "Source(particle, energy)\n--\n\n"
        "A radiation source with particle type and energy (eV).\n\n"
        "Args:\n"
        "    particle: \"neutron\" or \"photon\".\n"
        "    energy: Energy in eV (float), or list of (energy_eV, weight) tuples for a spectrum.");
    t.tp_new = source_new;
    t.tp_repr = source_repr;
    t.tp_getset = source_getset;
    t.tp_methods = source_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

// ------------------------------------------------------------- BuildupModel

PyObject* model_none(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        if (!bind({"BuildupModel.none", {}, 0}, args, nargs, kwnames, nullptr)) return nullptr;
        return buildup_model_wrap(BuildupModel::none());
    });
}

PyObject* model_linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind({"BuildupModel.linear", {"a"}, 1}, args, nargs, kwnames, a)) return nullptr;
        double v;
        if (!arg_double("a", a[0], v)) return nullptr;
        return buildup_model_wrap(BuildupModel::linear(v));
    });
}

PyObject* model_polynomial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind({"BuildupModel.polynomial", {"coeffs"}, 1}, args, nargs, kwnames, a)) return nullptr;
        std::vector<double> c;
        if (!arg_double_list("coeffs", a[0], c)) return nullptr;
        return buildup_model_wrap(BuildupModel::polynomial(std::move(c)));
    });
}

PyObject* model_taylor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind({"BuildupModel.taylor", {"a", "alpha1", "alpha2"}, 3}, args, nargs, kwnames, a)) return nullptr;
        double A, a1, a2;
        if (!arg_double("a", a[0], A) || !arg_double("alpha1", a[1], a1) || !arg_double("alpha2", a[2], a2))
            return nullptr;
        return buildup_model_wrap(BuildupModel::taylor(A, a1, a2));
    });
}

// A constant build-up factor: finite and >= 0 (0 is a full absorber's).
PyObject* constant_model(double v) {
    if (!(v >= 0.0) || !std::isfinite(v))
        return raise_value_error("invalid build-up factor: " + fmt_plain(v) + " (must be finite and >= 0)");
    return buildup_model_wrap(BuildupModel::constant(v));
}

PyObject* model_constant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind({"BuildupModel.constant", {"value"}, 1}, args, nargs, kwnames, a)) return nullptr;
        double v;
        if (!arg_double("value", a[0], v)) return nullptr;
        return constant_model(v);
    });
}

PyObject* model_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const BuildupModel& m = unbox<BuildupModel>(self);
        std::string s;
        switch (m.kind) {
        case BuildupModel::Kind::None:
            s = "BuildupModel.none()";
            break;
        case BuildupModel::Kind::Linear:
            s = "BuildupModel.linear(a=" + fmt_plain(m.a) + ")";
            break;
        case BuildupModel::Kind::Polynomial:
            s = "BuildupModel.polynomial(coeffs=" + fmt_debug_list(m.coeffs) + ")";
            break;
        case BuildupModel::Kind::Taylor:
            s = "BuildupModel.taylor(a=" + fmt_plain(m.a) + ", alpha1=" + fmt_plain(m.alpha1) +
                ", alpha2=" + fmt_plain(m.alpha2) + ")";
            break;
        case BuildupModel::Kind::Constant:
            s = "BuildupModel.constant(value=" + fmt_plain(m.a) + ")";
            break;
        }
        return unicode(s);
    });
}

constexpr const char* kModelKinds[] = {"none", "linear", "polynomial", "taylor", "constant"};

// Pickling: the kind's name and its parameters as a list, in the order of the
// static constructor of that name.
PyObject* model_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const BuildupModel& m = unbox<BuildupModel>(self);
        std::vector<double> params;
        switch (m.kind) {
        case BuildupModel::Kind::None:
            break;
        case BuildupModel::Kind::Linear:
        case BuildupModel::Kind::Constant:
            params = {m.a};
            break;
        case BuildupModel::Kind::Polynomial:
            params = m.coeffs;
            break;
        case BuildupModel::Kind::Taylor:
            params = {m.a, m.alpha1, m.alpha2};
            break;
        }
        Ref list(float_list(params));
        if (!list) return nullptr;
        return reduce_value(self, "_restore",
                            Py_BuildValue("(sO)", kModelKinds[static_cast<int>(m.kind)], list.get()));
    });
}

PyObject* model_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind({"BuildupModel._restore", {"kind", "params"}, 2}, args, nargs, kwnames, a)) return nullptr;
        std::string kind;
        if (!arg_str("kind", a[0], kind)) return nullptr;
        std::vector<double> p;
        if (!arg_double_list("params", a[1], p)) return nullptr;
        auto arity = [&](std::size_t n) {
            if (p.size() == n) return true;
            raise_value_error("BuildupModel." + kind + " takes " + std::to_string(n) + " parameters, got " +
                              std::to_string(p.size()));
            return false;
        };
        if (kind == "none") return arity(0) ? buildup_model_wrap(BuildupModel::none()) : nullptr;
        if (kind == "linear") return arity(1) ? buildup_model_wrap(BuildupModel::linear(p[0])) : nullptr;
        if (kind == "polynomial") return buildup_model_wrap(BuildupModel::polynomial(std::move(p)));
        if (kind == "taylor") return arity(3) ? buildup_model_wrap(BuildupModel::taylor(p[0], p[1], p[2])) : nullptr;
        if (kind == "constant") return arity(1) ? constant_model(p[0]) : nullptr;
        return raise_value_error("unknown build-up model kind '" + kind +
                                 "' (expected none, linear, polynomial, taylor or constant)");
    });
}

constexpr int kStaticFast = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

PyMethodDef model_methods[] = {
    {"none", fastcall(model_none), kStaticFast,
     "none()\n--\n\nNo build-up correction (B = 1)."},
    {"linear", fastcall(model_linear), kStaticFast,
     "linear(a)\n--\n\nLinear build-up: B = 1 + a * mu_t."},
    {"polynomial", fastcall(model_polynomial), kStaticFast,
     "polynomial(coeffs)\n--\n\nPolynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ..."},
    {"taylor", fastcall(model_taylor), kStaticFast,
     "taylor(a, alpha1, alpha2)\n--\n\nTaylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t)."},
    {"constant", fastcall(model_constant), kStaticFast,
     "constant(value)\n--\n\nConstant build-up: B = value (fixed scalar, e.g. from MC-computed buildup;\n"
     "finite and >= 0)."},
    {"__reduce__", model_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"_restore", fastcall(model_restore), kClassFast,
     "_restore($type, kind, params)\n--\n\n"
     "Rebuild a pickled model: kind \"none\", \"linear\", \"polynomial\",\n"
     "\"taylor\" or \"constant\" with the parameters of that constructor."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_buildup_model_type = [] {
    PyTypeObject t = make_type<BuildupModel>("korvane_core.BuildupModel", "Build-up factor model.");
    t.tp_repr = model_repr;
    t.tp_methods = model_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

// --------------------------------------------------------------- CalcResult

PyObject* calc_get_flux(PyObject* self, void*) { return PyFloat_FromDouble(unbox<CalcResult>(self).flux); }

PyObject* calc_get_dose(PyObject* self, void*) {
    const CalcResult& r = unbox<CalcResult>(self);
    if (!r.dose) Py_RETURN_NONE;
    return PyFloat_FromDouble(*r.dose);
}

PyObject* calc_get_optical_thickness(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<CalcResult>(self).optical_thickness);
}

PyObject* calc_get_transmission_fraction(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<CalcResult>(self).transmission_fraction);
}

PyObject* calc_get_buildup_factor(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<CalcResult>(self).buildup_factor);
}

PyObject* calc_get_total_distance_cm(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<CalcResult>(self).total_distance_cm);
}

PyObject* calc_get_source_strength(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<CalcResult>(self).source_strength);
}

PyObject* calc_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const CalcResult& r = unbox<CalcResult>(self);
        double strength, f;
        if (!scale_factor(args, nargs, kwnames, "CalcResult.scale", r.source_strength, strength, f)) return nullptr;
        CalcResult out = r;
        out.flux = r.flux * f;
        if (r.dose) out.dose = *r.dose * f;
        out.source_strength = strength;
        return calc_result_wrap(out);
    });
}

PyObject* calc_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const CalcResult& r = unbox<CalcResult>(self);
        std::string s = "CalcResult(flux=" + fmt_sci3(r.flux);
        if (r.dose) s += ", dose=" + fmt_sci3(*r.dose);
        s += ", transmission=" + fmt_sci3(r.transmission_fraction) + ", source_strength=" +
             fmt_sci3(r.source_strength) + ")";
        return unicode(s);
    });
}

PyGetSetDef calc_getset[] = {
    {"flux", calc_get_flux, nullptr,
     "Flux at the outer surface (geometry \u00d7 transmission \u00d7 B). Per source\n"
     "particle when `source_strength == 1.0`; otherwise scaled by that\n"
     "strength.",
     nullptr},
    {"dose", calc_get_dose, nullptr,
     "Dose at the outer surface (None if dose conversion was not applied).\n"
     "Per source particle when `source_strength == 1.0`; otherwise scaled\n"
     "by that strength. The unit follows the unit of the strength supplied:\n"
     "particles/sec gives Sv/s, particles/hr gives Sv/hr, particles/shot\n"
     "gives Sv/shot.",
     nullptr},
    {"optical_thickness", calc_get_optical_thickness, nullptr,
     "Total optical thickness (sum of \u03a3_r,i \u00d7 t_i).", nullptr},
    {"transmission_fraction", calc_get_transmission_fraction, nullptr,
     "Transmission fraction exp(-optical_thickness).", nullptr},
    {"buildup_factor", calc_get_buildup_factor, nullptr, "Build-up factor applied.", nullptr},
    {"total_distance_cm", calc_get_total_distance_cm, nullptr, "Total distance from source to outer surface (cm).",
     nullptr},
    {"source_strength", calc_get_source_strength, nullptr,
     "Source strength baked into `flux` and `dose`. 1.0 means per source\n"
     "particle (unscaled).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* calc_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const CalcResult& r = unbox<CalcResult>(self);
        Ref dose = r.dose ? Ref(PyFloat_FromDouble(*r.dose)) : Ref::borrow(Py_None);
        if (!dose) return nullptr;
        return reduce_value(self, "_restore",
                            Py_BuildValue("(Odddddd)", dose.get(), r.flux, r.optical_thickness,
                                          r.transmission_fraction, r.buildup_factor, r.total_distance_cm,
                                          r.source_strength));
    });
}

PyObject* calc_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"CalcResult._restore",
                                   {"dose", "flux", "optical_thickness", "transmission_fraction", "buildup_factor",
                                    "total_distance_cm", "source_strength"},
                                   7};
        PyObject* a[7];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        CalcResult r;
        if (a[0] != Py_None) {
            double d;
            if (!arg_double("dose", a[0], d)) return nullptr;
            r.dose = d;
        }
        double* fields[] = {&r.flux, &r.optical_thickness, &r.transmission_fraction, &r.buildup_factor,
                            &r.total_distance_cm, &r.source_strength};
        const char* names[] = {"flux", "optical_thickness", "transmission_fraction", "buildup_factor",
                               "total_distance_cm", "source_strength"};
        for (int i = 0; i < 6; ++i)
            if (!arg_double(names[i], a[i + 1], *fields[i])) return nullptr;
        if (!strength_ok(r.source_strength)) return raise_calc_error(CalcError::invalid_source_strength(r.source_strength));
        return calc_result_wrap(r);
    });
}

PyMethodDef calc_methods[] = {
    {"scale", fastcall(calc_scale), METH_FASTCALL | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale the per-source-particle flux and dose by an absolute source\n"
     "strength. Returns a new CalcResult; the original is unchanged. Calling\n"
     "`.scale()` again replaces the previous strength rather than compounding."},
    {"__reduce__", calc_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"_restore", fastcall(calc_restore), kClassFast,
     "_restore($type, dose, flux, optical_thickness, transmission_fraction, buildup_factor, "
     "total_distance_cm, source_strength)\n--\n\n"
     "Rebuild a pickled result from its fields (dose None for a flux result)."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_calc_result_type = [] {
    PyTypeObject t = make_type<CalcResult>("korvane_core.CalcResult", "Result of a flux or dose calculation.");
    t.tp_repr = calc_repr;
    t.tp_getset = calc_getset;
    t.tp_methods = calc_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

// ----------------------------------------------------- SecondaryGammaResult

PyObject* sg_get_neutron_dose(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<SecondaryGammaResult>(self).neutron_dose);
}

PyObject* sg_get_secondary_photon_dose(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<SecondaryGammaResult>(self).secondary_photon_dose);
}

PyObject* sg_get_total_dose(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<SecondaryGammaResult>(self).total_dose);
}

PyObject* sg_get_total_distance_cm(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<SecondaryGammaResult>(self).total_distance_cm);
}

PyObject* sg_get_source_strength(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<SecondaryGammaResult>(self).source_strength);
}

PyObject* sg_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const SecondaryGammaResult& r = unbox<SecondaryGammaResult>(self);
        double strength, f;
        if (!scale_factor(args, nargs, kwnames, "SecondaryGammaResult.scale", r.source_strength, strength, f))
            return nullptr;
        SecondaryGammaResult out = r;
        out.neutron_dose = r.neutron_dose * f;
        out.secondary_photon_dose = r.secondary_photon_dose * f;
        out.total_dose = r.total_dose * f;
        out.source_strength = strength;
        return secondary_gamma_result_wrap(out);
    });
}

PyObject* sg_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const SecondaryGammaResult& r = unbox<SecondaryGammaResult>(self);
        return unicode("SecondaryGammaResult(neutron=" + fmt_sci3(r.neutron_dose) +
                       ", gamma=" + fmt_sci3(r.secondary_photon_dose) + ", total=" + fmt_sci3(r.total_dose) +
                       ", source_strength=" + fmt_sci3(r.source_strength) + ")");
    });
}

PyGetSetDef sg_getset[] = {
    {"neutron_dose", sg_get_neutron_dose, nullptr,
     "Direct (uncollided) neutron dose at the detector. Per source particle\n"
     "when `source_strength == 1.0`.",
     nullptr},
    {"secondary_photon_dose", sg_get_secondary_photon_dose, nullptr,
     "Secondary gamma dose at the detector. Per source particle when\n"
     "`source_strength == 1.0`.",
     nullptr},
    {"total_dose", sg_get_total_dose, nullptr,
     "Total dose: neutron + secondary gamma. Per source particle when\n"
     "`source_strength == 1.0`.",
     nullptr},
    {"total_distance_cm", sg_get_total_distance_cm, nullptr, "Total distance from source to detector (cm).",
     nullptr},
    {"source_strength", sg_get_source_strength, nullptr,
     "Source strength baked into the dose fields. 1.0 means per source\n"
     "particle (unscaled).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* sg_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const SecondaryGammaResult& r = unbox<SecondaryGammaResult>(self);
        return reduce_value(self, "_restore",
                            Py_BuildValue("(ddddd)", r.neutron_dose, r.secondary_photon_dose, r.total_dose,
                                          r.total_distance_cm, r.source_strength));
    });
}

PyObject* sg_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{
            "SecondaryGammaResult._restore",
            {"neutron_dose", "secondary_photon_dose", "total_dose", "total_distance_cm", "source_strength"},
            5};
        PyObject* a[5];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        SecondaryGammaResult r;
        double* fields[] = {&r.neutron_dose, &r.secondary_photon_dose, &r.total_dose, &r.total_distance_cm,
                            &r.source_strength};
        const char* names[] = {"neutron_dose", "secondary_photon_dose", "total_dose", "total_distance_cm",
                               "source_strength"};
        for (int i = 0; i < 5; ++i)
            if (!arg_double(names[i], a[i], *fields[i])) return nullptr;
        if (!strength_ok(r.source_strength)) return raise_calc_error(CalcError::invalid_source_strength(r.source_strength));
        return secondary_gamma_result_wrap(r);
    });
}

PyMethodDef sg_methods[] = {
    {"scale", fastcall(sg_scale), METH_FASTCALL | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale the per-source-particle doses by an absolute source strength.\n"
     "Returns a new SecondaryGammaResult; calling `.scale()` again replaces\n"
     "the previous strength rather than compounding."},
    {"__reduce__", sg_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"_restore", fastcall(sg_restore), kClassFast,
     "_restore($type, neutron_dose, secondary_photon_dose, total_dose, total_distance_cm, source_strength)\n--\n\n"
     "Rebuild a pickled result from its fields."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_secondary_gamma_result_type = [] {
    PyTypeObject t = make_type<SecondaryGammaResult>("korvane_core.SecondaryGammaResult",
                                                     "Result of a coupled neutron \u2192 gamma dose calculation.");
    t.tp_repr = sg_repr;
    t.tp_getset = sg_getset;
    t.tp_methods = sg_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

}  // namespace

// ------------------------------------------------------------------ exports

PyTypeObject* layer_type() { return &g_layer_type; }
PyTypeObject* source_type() { return &g_source_type; }
PyTypeObject* buildup_model_type() { return &g_buildup_model_type; }
PyTypeObject* calc_result_type() { return &g_calc_result_type; }
PyTypeObject* secondary_gamma_result_type() { return &g_secondary_gamma_result_type; }

bool convert_layers(const char* argname, PyObject* o, std::vector<Layer>& out) {
    std::vector<Layer> layers;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        // A list or tuple is read in place (no Python code runs meanwhile,
        // so it cannot change under the walk).
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject** items = PySequence_Fast_ITEMS(o);
        layers.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyObject_TypeCheck(items[i], &g_layer_type)) {
                raise_cannot_convert(items[i], "Layer");
                return wrap_arg_error(argname);
            }
            layers.push_back(unbox<Layer>(items[i]));
        }
        out = std::move(layers);
        return true;
    }
    if (PySequence_Check(o) && !PyUnicode_Check(o)) {
        // __len__ is only a hint: a sequence may claim any length, so the
        // reservation is capped and the walk below decides.
        Py_ssize_t n = PySequence_Size(o);
        if (n > 0) layers.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 4096)));
        else if (!clear_value_failure()) return false;
    }
    bool ok = arg_sequence(argname, o, [&](PyObject* item) {
        if (!PyObject_TypeCheck(item, &g_layer_type)) return raise_cannot_convert(item, "Layer");
        layers.push_back(unbox<Layer>(item));
        return true;
    });
    if (!ok) return false;
    out = std::move(layers);
    return true;
}

bool convert_source(const char* argname, PyObject* o, Source& out) {
    if (!arg_instance(argname, o, &g_source_type)) return false;
    out = unbox<Source>(o);
    return true;
}

bool convert_buildup_model(const char* argname, PyObject* o, BuildupModel& out) {
    if (!o || o == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (!arg_instance(argname, o, &g_buildup_model_type)) return false;
    out = unbox<BuildupModel>(o);
    return true;
}

bool extract_energy(PyObject* o, EnergySpec& out) {
    const Reading r = read_energy(o, out);
    if (r == Reading::WrongShape) raise_type_error("energy_ev must be a float or list of (energy_eV, weight) tuples");
    return r == Reading::Ok;
}

PyObject* calc_result_wrap(const CalcResult& r) { return box(&g_calc_result_type, r); }

PyObject* secondary_gamma_result_wrap(const SecondaryGammaResult& r) {
    return box(&g_secondary_gamma_result_type, r);
}

PyObject* buildup_model_wrap(BuildupModel m) { return box(&g_buildup_model_type, std::move(m)); }

const Layer& layer_value(PyObject* o) { return unbox<Layer>(o); }
const Source& source_value(PyObject* o) { return unbox<Source>(o); }
const BuildupModel& buildup_model_value(PyObject* o) { return unbox<BuildupModel>(o); }
const CalcResult& calc_result_value(PyObject* o) { return unbox<CalcResult>(o); }
const SecondaryGammaResult& secondary_gamma_result_value(PyObject* o) { return unbox<SecondaryGammaResult>(o); }

}  // namespace korvane::py

extern "C" {
PyTypeObject* korvane_type_Layer() { return korvane::py::layer_type(); }
PyTypeObject* korvane_type_CalcResult() { return korvane::py::calc_result_type(); }
PyTypeObject* korvane_type_BuildupModel() { return korvane::py::buildup_model_type(); }
PyTypeObject* korvane_type_SecondaryGammaResult() { return korvane::py::secondary_gamma_result_type(); }
PyTypeObject* korvane_type_Source() { return korvane::py::source_type(); }
}
