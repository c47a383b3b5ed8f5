// Python face of the weight-window planner: the classes Quantity,
// WeightWindowPlan and GridDiagnostics and the functions build_radial_grid,
// importance_at, auto_energy_bounds, build_weight_windows_maybe and
// grid_diagnostics.
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "boxed.hpp"
#include "format.hpp"
#include "mesh.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace korvane::py {
namespace {

// ------------------------------------------------------------------ helpers

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
constexpr int kStaticFast = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

PyObject* size_obj(std::size_t n) { return PyLong_FromSize_t(n); }

// "neutron" or "photon" exactly; anything else is a ValueError.
bool parse_target_particle(const std::string& text, Particle& out) {
    if (text == "neutron") {
        out = Particle::Neutron;
        return true;
    }
    if (text == "photon") {
        out = Particle::Photon;
        return true;
    }
    raise_value_error("target_particle must be 'neutron' or 'photon', got '" + text + "'");
    return false;
}

// ----------------------------------------------------------------- Quantity

PyTypeObject* quantity_type();

PyObject* quantity_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* unused[1];
        if (!bind({"Quantity.flux", {}, 0}, args, nargs, kwnames, unused)) return nullptr;
        return box(quantity_type(), Quantity::flux());
    });
}

// dose(geometry) and secondary_photon_dose(geometry).
template <Quantity (*Make)(std::string)>
PyObject* quantity_with_geometry(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!bind({name, {"geometry"}, 1}, args, nargs, kwnames, a)) return nullptr;
        std::string geometry;
        if (!arg_str("geometry", a[0], geometry)) return nullptr;
        return box(quantity_type(), Make(std::move(geometry)));
    });
}

PyObject* quantity_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return quantity_with_geometry<&Quantity::dose>("Quantity.dose", args, nargs, kwnames);
}

PyObject* quantity_secondary_photon_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return quantity_with_geometry<&Quantity::secondary_photon_dose>("Quantity.secondary_photon_dose", args, nargs,
                                                                    kwnames);
}

PyObject* quantity_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const Quantity& q = unbox<Quantity>(self);
        switch (q.kind) {
        case Quantity::Kind::Flux:
            return new_str("Quantity.flux()");
        case Quantity::Kind::Dose:
            return new_str("Quantity.dose(" + fmt_debug_str(q.geometry) + ")");
        case Quantity::Kind::SecondaryPhotonDose:
            return new_str("Quantity.secondary_photon_dose(" + fmt_debug_str(q.geometry) + ")");
        }
        return raise_panic("unknown quantity kind");
    });
}

constexpr const char* kQuantityKinds[] = {"flux", "dose", "secondary_photon_dose"};

PyObject* quantity_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const Quantity& q = unbox<Quantity>(self);
        Ref geometry(new_str(q.geometry));
        if (!geometry) return nullptr;
        return reduce_value(self, "_restore",
                            Py_BuildValue("(sO)", kQuantityKinds[static_cast<int>(q.kind)], geometry.get()));
    });
}

PyObject* quantity_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind({"Quantity._restore", {"kind", "geometry"}, 2}, args, nargs, kwnames, a)) return nullptr;
        std::string kind, geometry;
        if (!arg_str("kind", a[0], kind) || !arg_str("geometry", a[1], geometry)) return nullptr;
        if (kind == "flux") {
            if (!geometry.empty()) return raise_value_error("a flux quantity has no geometry");
            return box(quantity_type(), Quantity::flux());
        }
        if (kind == "dose") return box(quantity_type(), Quantity::dose(std::move(geometry)));
        if (kind == "secondary_photon_dose")
            return box(quantity_type(), Quantity::secondary_photon_dose(std::move(geometry)));
        return raise_value_error("unknown quantity kind '" + kind +
                                 "' (expected flux, dose or secondary_photon_dose)");
    });
}

PyMethodDef quantity_methods[] = {
    {"flux", fastcall(quantity_flux), kStaticFast, "flux()\n--\n\n"},
    {"dose", fastcall(quantity_dose), kStaticFast, "dose(geometry)\n--\n\n"},
    {"secondary_photon_dose", fastcall(quantity_secondary_photon_dose), kStaticFast,
     "secondary_photon_dose(geometry)\n--\n\n"},
    {"__reduce__", quantity_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"_restore", fastcall(quantity_restore), kClassFast,
     "_restore($type, kind, geometry)\n--\n\n"
     "Rebuild a pickled quantity: kind \"flux\" (geometry \"\"), \"dose\" or\n"
     "\"secondary_photon_dose\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_quantity_type = [] {
    PyTypeObject t = make_type<Quantity>(
        "korvane_core.Quantity",
        "The tally quantity driving the WW map.\n\n"
        "Construct via classmethods: Quantity.flux(), Quantity.dose(\"AP\"),\n"
        "Quantity.secondary_photon_dose(\"AP\").");
    t.tp_repr = quantity_repr;
    t.tp_methods = quantity_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

PyTypeObject* quantity_type() { return &g_quantity_type; }

// ---------------------------------------------------------- GridDiagnostics

PyObject* diag_n_bins(PyObject* self, void*) { return size_obj(unbox<GridDiagnostics>(self).n_bins); }
PyObject* diag_min_width(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<GridDiagnostics>(self).min_bin_width_cm);
}
PyObject* diag_max_width(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<GridDiagnostics>(self).max_bin_width_cm);
}
PyObject* diag_voids(PyObject* self, void*) { return size_obj(unbox<GridDiagnostics>(self).bins_in_voids); }
PyObject* diag_total(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<GridDiagnostics>(self).total_thickness_cm);
}

PyGetSetDef diag_getset[] = {
    {"n_bins", diag_n_bins, nullptr, nullptr, nullptr},
    {"min_bin_width_cm", diag_min_width, nullptr, nullptr, nullptr},
    {"max_bin_width_cm", diag_max_width, nullptr, nullptr, nullptr},
    {"bins_in_voids", diag_voids, nullptr, nullptr, nullptr},
    {"total_thickness_cm", diag_total, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* diag_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const GridDiagnostics& d = unbox<GridDiagnostics>(self);
        return reduce_value(self, "_restore",
                            Py_BuildValue("(KddKd)", static_cast<unsigned long long>(d.n_bins), d.min_bin_width_cm,
                                          d.max_bin_width_cm, static_cast<unsigned long long>(d.bins_in_voids),
                                          d.total_thickness_cm));
    });
}

// A non-negative int argument.
bool arg_count(const char* name, PyObject* o, std::size_t& out) {
    if (!PyLong_Check(o)) {
        raise_cannot_convert(o, "int");
        return wrap_arg_error(name);
    }
    const std::size_t v = PyLong_AsSize_t(o);
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) return wrap_arg_error(name);
    out = v;
    return true;
}

PyObject* diag_restore(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{
            "GridDiagnostics._restore",
            {"n_bins", "min_bin_width_cm", "max_bin_width_cm", "bins_in_voids", "total_thickness_cm"},
            5};
        PyObject* a[5];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        GridDiagnostics d;
        if (!arg_count("n_bins", a[0], d.n_bins) || !arg_double("min_bin_width_cm", a[1], d.min_bin_width_cm) ||
            !arg_double("max_bin_width_cm", a[2], d.max_bin_width_cm) ||
            !arg_count("bins_in_voids", a[3], d.bins_in_voids) ||
            !arg_double("total_thickness_cm", a[4], d.total_thickness_cm))
            return nullptr;
        return box(reinterpret_cast<PyTypeObject*>(cls), std::move(d));
    });
}

PyMethodDef diag_methods[] = {
    {"__reduce__", diag_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"_restore", fastcall(diag_restore), kClassFast,
     "_restore($type, n_bins, min_bin_width_cm, max_bin_width_cm, bins_in_voids, total_thickness_cm)\n--\n\n"
     "Rebuild pickled diagnostics from their fields."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_diagnostics_type = [] {
    PyTypeObject t = make_type<GridDiagnostics>("korvane_core.GridDiagnostics", nullptr);
    t.tp_getset = diag_getset;
    t.tp_methods = diag_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

// --------------------------------------------------------- WeightWindowPlan

PyObject* plan_r_grid(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return float_list(unbox<WeightWindowPlan>(self).r_grid); });
}

PyObject* plan_energy_bounds(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return float_list(unbox<WeightWindowPlan>(self).energy_bounds); });
}

PyObject* plan_lower_bounds(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& rows = unbox<WeightWindowPlan>(self).lower_bounds;
        Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        if (!list) return nullptr;
        for (std::size_t g = 0; g < rows.size(); ++g) {
            PyObject* row = float_list(rows[g]);
            if (!row) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(g), row);
        }
        return list.release();
    });
}

PyObject* plan_tau_total(PyObject* self, void*) { return PyFloat_FromDouble(unbox<WeightWindowPlan>(self).tau_total); }

std::size_t bins_of(const std::vector<double>& edges) { return edges.empty() ? 0 : edges.size() - 1; }

PyObject* plan_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const WeightWindowPlan& p = unbox<WeightWindowPlan>(self);
        return new_str("WeightWindowPlan(n_r_bins=" + std::to_string(bins_of(p.r_grid)) +
                       ", n_e_bins=" + std::to_string(bins_of(p.energy_bounds)) +
                       ", tau_total=" + fmt_fixed3(p.tau_total) + ")");
    });
}

PyGetSetDef plan_getset[] = {
    {"r_grid", plan_r_grid, nullptr, "Radial bin edges (cm), strictly increasing, starting at 0.", nullptr},
    {"energy_bounds", plan_energy_bounds, nullptr, "Energy bin edges (eV), strictly increasing.", nullptr},
    {"lower_bounds", plan_lower_bounds, nullptr,
     "Lower WW bounds, shape `(nE, nr)`. Python transposes to\n`(nr, 1, 1, nE)` for OpenMC.", nullptr},
    {"tau_total", plan_tau_total, nullptr, "Effective \u03c4 across the shield (for diagnostics).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* plan_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref r_grid(plan_r_grid(self, nullptr)), energy(plan_energy_bounds(self, nullptr)),
            lower(plan_lower_bounds(self, nullptr));
        if (!r_grid || !energy || !lower) return nullptr;
        return reduce_value(self, "_restore",
                            Py_BuildValue("(OOOd)", r_grid.get(), energy.get(), lower.get(),
                                          unbox<WeightWindowPlan>(self).tau_total));
    });
}

// What build_weight_windows gives: increasing finite radii and energies, and
// one row of len(r_grid) - 1 finite lower bounds per energy group (no rows
// when either grid has fewer than two edges).
bool plan_shape_ok(const WeightWindowPlan& p) {
    auto increasing = [](const char* name, const std::vector<double>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!std::isfinite(v[i])) {
                raise_value_error(std::string("WeightWindowPlan.") + name + "[" + std::to_string(i) +
                                  "] is not finite: " + fmt_plain(v[i]));
                return false;
            }
            if (i > 0 && !(v[i] > v[i - 1])) {
                raise_value_error(std::string("WeightWindowPlan.") + name + " must increase: [" +
                                  std::to_string(i - 1) + "] = " + fmt_plain(v[i - 1]) + ", [" + std::to_string(i) +
                                  "] = " + fmt_plain(v[i]));
                return false;
            }
        }
        return true;
    };
    if (!increasing("r_grid", p.r_grid) || !increasing("energy_bounds", p.energy_bounds)) return false;
    const bool empty = p.r_grid.size() < 2 || p.energy_bounds.size() < 2;
    const std::size_t rows = empty ? 0 : p.energy_bounds.size() - 1, cols = empty ? 0 : p.r_grid.size() - 1;
    if (p.lower_bounds.size() != rows) {
        raise_value_error("WeightWindowPlan.lower_bounds has " + std::to_string(p.lower_bounds.size()) +
                          " rows, expected " + std::to_string(rows) + " (one per energy group)");
        return false;
    }
    for (std::size_t g = 0; g < rows; ++g) {
        if (p.lower_bounds[g].size() != cols) {
            raise_value_error("WeightWindowPlan.lower_bounds[" + std::to_string(g) + "] has " +
                              std::to_string(p.lower_bounds[g].size()) + " values, expected " + std::to_string(cols) +
                              " (one per radial bin)");
            return false;
        }
        for (std::size_t i = 0; i < cols; ++i) {
            if (!std::isfinite(p.lower_bounds[g][i])) {
                raise_value_error("WeightWindowPlan.lower_bounds[" + std::to_string(g) + "][" + std::to_string(i) +
                                  "] is not finite: " + fmt_plain(p.lower_bounds[g][i]));
                return false;
            }
        }
    }
    return true;
}

PyObject* plan_restore(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{
            "WeightWindowPlan._restore", {"r_grid", "energy_bounds", "lower_bounds", "tau_total"}, 4};
        PyObject* a[4];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        WeightWindowPlan p;
        if (!arg_double_list("r_grid", a[0], p.r_grid)) return nullptr;
        if (!arg_double_list("energy_bounds", a[1], p.energy_bounds)) return nullptr;
        bool ok = arg_sequence("lower_bounds", a[2], [&](PyObject* row) {
            if (PyUnicode_Check(row)) return raise_cannot_convert(row, "Vec");
            std::vector<double> values;
            if (!for_each_in_sequence(row, [&](PyObject* x) {
                    double v = 0.0;
                    if (!to_double(x, v)) return false;
                    values.push_back(v);
                    return true;
                }))
                return false;
            p.lower_bounds.push_back(std::move(values));
            return true;
        });
        if (!ok) return nullptr;
        if (!arg_double("tau_total", a[3], p.tau_total)) return nullptr;
        if (!plan_shape_ok(p)) return nullptr;
        return box(reinterpret_cast<PyTypeObject*>(cls), std::move(p));
    });
}

PyMethodDef plan_methods[] = {
    {"__reduce__", plan_reduce, METH_NOARGS, "__reduce__($self)\n--\n\nPickle support."},
    {"_restore", fastcall(plan_restore), kClassFast,
     "_restore($type, r_grid, energy_bounds, lower_bounds, tau_total)\n--\n\n"
     "Rebuild a pickled plan from its arrays and tau_total."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_plan_type = [] {
    PyTypeObject t = make_type<WeightWindowPlan>(
        "korvane_core.WeightWindowPlan", "Concrete, ready-to-attach WW plan returned by `build_weight_windows_maybe`.");
    t.tp_repr = plan_repr;
    t.tp_getset = plan_getset;
    t.tp_methods = plan_methods;
    t.tp_richcompare = value_richcompare;
    t.tp_hash = value_hash;
    return t;
}();

// ---------------------------------------------------------------- functions

// Shared leading arguments: layers, source, quantity.
struct StackArgs {
    std::vector<Layer> layers;
    Source source;
    const Quantity* quantity = nullptr;
};

bool convert_stack_args(PyObject* layers, PyObject* source, PyObject* quantity, StackArgs& out) {
    if (!convert_layers("layers", layers, out.layers)) return false;
    if (!convert_source("source", source, out.source)) return false;
    if (!arg_instance("quantity", quantity, quantity_type())) return false;
    out.quantity = &unbox<Quantity>(quantity);
    return true;
}

PyObject* py_build_radial_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{
            "build_radial_grid", {"layers", "source", "quantity", "log_ratio_per_bin", "min_bin_width_cm"}, 3};
        PyObject* a[5];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        StackArgs s;
        if (!convert_stack_args(a[0], a[1], a[2], s)) return nullptr;
        double log_ratio = 1.0, min_width = 0.5;
        if (a[3] && !arg_double("log_ratio_per_bin", a[3], log_ratio)) return nullptr;
        if (a[4] && !arg_double("min_bin_width_cm", a[4], min_width)) return nullptr;
        auto grid = build_radial_grid(s.layers, s.source, *s.quantity, log_ratio, min_width);
        if (!grid) return raise_calc_error(grid.error());
        return float_list(*grid);
    });
}

PyObject* py_importance_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"importance_at", {"layers", "source", "quantity", "r_cm"}, 4};
        PyObject* a[4];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        StackArgs s;
        if (!convert_stack_args(a[0], a[1], a[2], s)) return nullptr;
        double r = 0.0;
        if (!arg_double("r_cm", a[3], r)) return nullptr;
        auto v = importance_at(s.layers, s.source, *s.quantity, r);
        if (!v) return raise_calc_error(v.error());
        return PyFloat_FromDouble(*v);
    });
}

PyObject* py_auto_energy_bounds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"auto_energy_bounds", {"source", "target_particle"}, 2};
        PyObject* a[2];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        Source source;
        if (!convert_source("source", a[0], source)) return nullptr;
        std::string target_text;
        if (!arg_str("target_particle", a[1], target_text)) return nullptr;
        Particle target;
        if (!parse_target_particle(target_text, target)) return nullptr;
        return float_list(auto_energy_bounds(source, target));
    });
}

PyObject* py_build_weight_windows_maybe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"build_weight_windows_maybe",
                                   {"layers", "source", "quantity", "target_particle", "log_ratio_per_bin",
                                    "min_bin_width_cm"},
                                   4};
        PyObject* a[6];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        StackArgs s;
        if (!convert_stack_args(a[0], a[1], a[2], s)) return nullptr;
        std::string target_text;
        if (!arg_str("target_particle", a[3], target_text)) return nullptr;
        double log_ratio = 1.0, min_width = 0.5;
        if (a[4] && !arg_double("log_ratio_per_bin", a[4], log_ratio)) return nullptr;
        if (a[5] && !arg_double("min_bin_width_cm", a[5], min_width)) return nullptr;
        Particle target;
        if (!parse_target_particle(target_text, target)) return nullptr;
        auto plan = build_weight_windows_maybe(s.layers, s.source, *s.quantity, target, log_ratio, min_width);
        if (!plan) return raise_calc_error(plan.error());
        if (!*plan) Py_RETURN_NONE;
        return box(&g_plan_type, std::move(**plan));
    });
}

PyObject* py_grid_diagnostics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"grid_diagnostics", {"r_grid", "layers"}, 2};
        PyObject* a[2];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<double> grid;
        if (!arg_double_list("r_grid", a[0], grid)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[1], layers)) return nullptr;
        return box(&g_diagnostics_type, grid_diagnostics(grid, layers));
    });
}

}  // namespace
}  // namespace korvane::py

extern "C" {
PyTypeObject* korvane_type_Quantity() { return &korvane::py::g_quantity_type; }
PyTypeObject* korvane_type_WeightWindowPlan() { return &korvane::py::g_plan_type; }
PyTypeObject* korvane_type_GridDiagnostics() { return &korvane::py::g_diagnostics_type; }

const PyMethodDef korvane_def_build_radial_grid = {
    "build_radial_grid", korvane::py::fastcall(korvane::py::py_build_radial_grid), korvane::py::kFast,
    "build_radial_grid(layers, source, quantity, log_ratio_per_bin=1.0, min_bin_width_cm=0.5)\n--\n\n"
    "Build the radial mesh only."};
const PyMethodDef korvane_def_importance_at = {
    "importance_at", korvane::py::fastcall(korvane::py::py_importance_at), korvane::py::kFast,
    "importance_at(layers, source, quantity, r_cm)\n--\n\n"
    "Evaluate the importance function at a single radius (for debugging /\ndiagnostics)."};
const PyMethodDef korvane_def_auto_energy_bounds = {
    "auto_energy_bounds", korvane::py::fastcall(korvane::py::py_auto_energy_bounds), korvane::py::kFast,
    "auto_energy_bounds(source, target_particle)\n--\n\n"
    "Auto energy bounds \u2014 see `korvane/ww-plan.md \u00a73`."};
const PyMethodDef korvane_def_build_weight_windows_maybe = {
    "build_weight_windows_maybe", korvane::py::fastcall(korvane::py::py_build_weight_windows_maybe),
    korvane::py::kFast,
    "build_weight_windows_maybe(layers, source, quantity, target_particle, log_ratio_per_bin=1.0, "
    "min_bin_width_cm=0.5)\n--\n\n"
    "Top-level plan builder \u2014 returns None if the geometry is too thin to\n"
    "benefit from WW (skip-gate, \u00a75)."};
const PyMethodDef korvane_def_grid_diagnostics = {
    "grid_diagnostics", korvane::py::fastcall(korvane::py::py_grid_diagnostics), korvane::py::kFast,
    "grid_diagnostics(r_grid, layers)\n--\n\n"
    "Diagnostics on a grid. `r_grid` is a list of bin edges; `layers` is the\n"
    "original layer list (used to count void bins)."};
}
