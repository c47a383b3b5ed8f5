// Python classes of Monte Carlo build-up results: BuildupResult (with its
// JSON store) and InterpolationResult, and the resolver that turns a
// calculation's `buildup` argument into a build-up model.
#pragma once

#include <string_view>

#include "binding.hpp"
#include "types.hpp"

namespace korvane::py {

// Type objects (readied by the module initialiser).
PyTypeObject* buildup_result_type();
PyTypeObject* interpolation_result_type();

// Turns the optional `buildup` argument (null, None, BuildupModel,
// InterpolationResult or BuildupResult) into a core model for the quantity
// key ("flux-neutron", "dose-AP-photon", ...). On failure a Python exception
// is set (ValueError "BuildupResult doesn't contain '...'. Available: [...]",
// TypeError "buildup must be BuildupModel, BuildupResult, or
// InterpolationResult", or a float conversion TypeError) and false returned.
bool resolve_buildup_py(PyObject* buildup_or_null, std::string_view quantity_key, korvane::BuildupModel& out);

// A new InterpolationResult. axes_dict (borrowed) is held as given; null
// stores a new empty dict.
PyObject* interpolation_result_new(double value, double sigma, bool extrapolated, PyObject* axes_dict);
double interpolation_result_value(PyObject* instance);

// The dictionaries and numbers of a BuildupResult (type checked by the
// caller). The dicts are borrowed references to the held objects.
PyObject* buildup_result_mc(PyObject* instance);
PyObject* buildup_result_mc_std_dev(PyObject* instance);
PyObject* buildup_result_pk(PyObject* instance);
PyObject* buildup_result_buildup(PyObject* instance);
double buildup_result_optical_thickness(PyObject* instance);
double buildup_result_source_strength(PyObject* instance);

}  // namespace korvane::py
