// What each binding unit contributes to the module. A unit defines the type
// getters and method definitions of its classes and functions; the module
// initialiser registers whatever is linked in, in a fixed order.
#pragma once

#include "binding.hpp"

#define KORVANE_WEAK __attribute__((weak, visibility("hidden")))

extern "C" {
// Class type objects (ready or not; the module readies them).
KORVANE_WEAK PyTypeObject* korvane_type_Material();
KORVANE_WEAK PyTypeObject* korvane_type_Layer();
KORVANE_WEAK PyTypeObject* korvane_type_CalcResult();
KORVANE_WEAK PyTypeObject* korvane_type_BuildupModel();
KORVANE_WEAK PyTypeObject* korvane_type_SecondaryGammaResult();
KORVANE_WEAK PyTypeObject* korvane_type_Source();
KORVANE_WEAK PyTypeObject* korvane_type_BuildupResult();
KORVANE_WEAK PyTypeObject* korvane_type_InterpolationResult();
KORVANE_WEAK PyTypeObject* korvane_type_BuildupFit();
KORVANE_WEAK PyTypeObject* korvane_type_Quantity();
KORVANE_WEAK PyTypeObject* korvane_type_WeightWindowPlan();
KORVANE_WEAK PyTypeObject* korvane_type_GridDiagnostics();

// Module functions (METH_FASTCALL | METH_KEYWORDS, docstring starting with the text signature).
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_neutron_transmission_fraction;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_photon_transmission_fraction;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_neutron_uncollided_flux;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_photon_uncollided_flux;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_neutron_dose_rate;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_photon_dose_rate;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_secondary_photon_dose;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_transmission;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_flux;
KORVANE_WEAK extern const PyMethodDef korvane_def_calculate_dose;
KORVANE_WEAK extern const PyMethodDef korvane_def_build_radial_grid;
KORVANE_WEAK extern const PyMethodDef korvane_def_importance_at;
KORVANE_WEAK extern const PyMethodDef korvane_def_auto_energy_bounds;
KORVANE_WEAK extern const PyMethodDef korvane_def_build_weight_windows_maybe;
KORVANE_WEAK extern const PyMethodDef korvane_def_grid_diagnostics;
}
