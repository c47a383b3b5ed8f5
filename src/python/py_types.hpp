// Python classes of the shield model and the calculation results: Layer,
// Source, BuildupModel, CalcResult and SecondaryGammaResult, with the
// converters the calculation functions use for their arguments.
#pragma once

#include <vector>

#include "binding.hpp"
#include "results.hpp"
#include "types.hpp"

namespace korvane::py {

// Type objects (readied by the module initialiser).
PyTypeObject* layer_type();
PyTypeObject* source_type();
PyTypeObject* buildup_model_type();
PyTypeObject* calc_result_type();
PyTypeObject* secondary_gamma_result_type();

// `layers` argument: any sequence but str whose elements are Layer instances;
// out receives copies in order. On failure a TypeError "argument '<argname>':
// ..." is set ("Can't extract `str` to `Vec`", "'int' object cannot be
// converted to 'Layer'") and false is returned.
bool convert_layers(const char* argname, PyObject* o, std::vector<korvane::Layer>& out);

// `source` argument: a Source instance, copied into out.
bool convert_source(const char* argname, PyObject* o, korvane::Source& out);

// Optional BuildupModel argument of the energy_ev functions: null or None
// gives the none model; anything else must be a BuildupModel instance.
bool convert_buildup_model(const char* argname, PyObject* o_or_null, korvane::BuildupModel& out);

// `energy_ev` argument: a float, or a non-str sequence of 2-tuples of floats.
// Otherwise TypeError "energy_ev must be a float or list of (energy_eV,
// weight) tuples" (not wrapped with an argument name). No value is checked.
bool extract_energy(PyObject* o, korvane::EnergySpec& out);

// New result objects; null with an exception set on failure.
PyObject* calc_result_wrap(const korvane::CalcResult& r);
PyObject* secondary_gamma_result_wrap(const korvane::SecondaryGammaResult& r);

// Core values of instances; the caller has checked the type.
const korvane::Layer& layer_value(PyObject* instance);
const korvane::Source& source_value(PyObject* instance);
const korvane::BuildupModel& buildup_model_value(PyObject* instance);
const korvane::CalcResult& calc_result_value(PyObject* instance);
const korvane::SecondaryGammaResult& secondary_gamma_result_value(PyObject* instance);

// A new BuildupModel instance.
PyObject* buildup_model_wrap(korvane::BuildupModel m);

}  // namespace korvane::py
