// The calculation entry functions: six functions named by particle that take
// a raw energy_ev, three that take a Source, and the coupled neutron-photon
// dose.
#include <string>
#include <vector>

#include "physics.hpp"
#include "py_buildup.hpp"
#include "py_types.hpp"
#include "registry.hpp"
#include "secondary_gamma.hpp"

using namespace korvane;
using namespace korvane::py;

namespace {

// Flux and dose fall off as 1/R^2, R the sum of the thicknesses. Every layer
// is thicker than 0, so R is 0 only for an empty stack: the detector would sit
// on the source and the answer be infinite. Checked after the core has had its
// say, so that a bad energy or spectrum is still reported as such.
constexpr const char* kNoLayersMessage =
    "no layers: flux and dose need the detector at a distance > 0 cm from the source "
    "(give at least one Layer; a Layer without material is void)";

PyObject* result_or_error(const Result<CalcResult>& r) {
    if (!r) return raise_calc_error(r.error());
    if (r->total_distance_cm == 0.0) return raise_value_error(kNoLayersMessage);
    return calc_result_wrap(*r);
}

PyObject* float_or_error(const Result<double>& r) {
    if (!r) return raise_calc_error(r.error());
    return PyFloat_FromDouble(*r);
}

bool arg_geometry(PyObject* o, std::string& out) {
    if (!arg_str("geometry", o, out)) return false;
    return true;
}

// resolve_buildup_py, with the quantity key made only when it is needed:
// no build-up at all, the most common call, needs none.
template <class Key>
bool resolve_buildup(PyObject* buildup, Key&& key, BuildupModel& out) {
    if (!buildup || buildup == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    return resolve_buildup_py(buildup, key(), out);
}

bool check_geometry(const std::string& g) {
    if (is_dose_geometry(g)) return true;
    raise_value_error(invalid_geometry_message(g));
    return false;
}

// ------------------------------------------------ energy_ev family

PyObject* transmission_fraction(Particle particle, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[0], layers)) return nullptr;
        EnergySpec energy;
        if (!extract_energy(a[1], energy)) return nullptr;
        if (const auto* spectrum = std::get_if<Spectrum>(&energy))
            return float_or_error(calculate_transmission_fraction_spectrum(layers, *spectrum, particle));
        return float_or_error(transmission(layers, particle, std::get<double>(energy)));
    });
}

PyObject* uncollided_flux(Particle particle, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[0], layers)) return nullptr;
        BuildupModel model;
        if (!convert_buildup_model("buildup", a[2], model)) return nullptr;
        EnergySpec energy;
        if (!extract_energy(a[1], energy)) return nullptr;
        if (const auto* spectrum = std::get_if<Spectrum>(&energy))
            return result_or_error(calculate_uncollided_flux_spectrum(layers, *spectrum, particle, model));
        return result_or_error(calculate_uncollided_flux(layers, particle, model, std::get<double>(energy)));
    });
}

PyObject* dose_rate(Particle particle, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[0], layers)) return nullptr;
        std::string geometry;
        if (!arg_geometry(a[2], geometry)) return nullptr;
        BuildupModel model;
        if (!convert_buildup_model("buildup", a[3], model)) return nullptr;
        if (!check_geometry(geometry)) return nullptr;
        EnergySpec energy;
        if (!extract_energy(a[1], energy)) return nullptr;
        Source source{std::move(energy), particle};
        return result_or_error(calculate_dose(layers, source, geometry, model));
    });
}

const Signature kNeutronTransmissionSig{"calculate_neutron_transmission_fraction", {"layers", "energy_ev"}, 2};
const Signature kPhotonTransmissionSig{"calculate_photon_transmission_fraction", {"layers", "energy_ev"}, 2};
const Signature kNeutronFluxSig{"calculate_neutron_uncollided_flux", {"layers", "energy_ev", "buildup"}, 2};
const Signature kPhotonFluxSig{"calculate_photon_uncollided_flux", {"layers", "energy_ev", "buildup"}, 2};
const Signature kNeutronDoseSig{"calculate_neutron_dose_rate", {"layers", "energy_ev", "geometry", "buildup"}, 3};
const Signature kPhotonDoseSig{"calculate_photon_dose_rate", {"layers", "energy_ev", "geometry", "buildup"}, 3};
const Signature kTransmissionSig{"calculate_transmission", {"layers", "source"}, 2};
const Signature kFluxSig{"calculate_flux", {"layers", "source", "buildup"}, 2};
const Signature kDoseSig{"calculate_dose", {"layers", "source", "geometry", "buildup"}, 3};
const Signature kSecondarySig{"calculate_secondary_photon_dose", {"layers", "source", "geometry", "neutron_buildup"}, 3};

PyObject* neutron_transmission(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return transmission_fraction(Particle::Neutron, kNeutronTransmissionSig, args, nargs, kw);
}
PyObject* photon_transmission(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return transmission_fraction(Particle::Photon, kPhotonTransmissionSig, args, nargs, kw);
}
PyObject* neutron_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return uncollided_flux(Particle::Neutron, kNeutronFluxSig, args, nargs, kw);
}
PyObject* photon_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return uncollided_flux(Particle::Photon, kPhotonFluxSig, args, nargs, kw);
}
PyObject* neutron_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return dose_rate(Particle::Neutron, kNeutronDoseSig, args, nargs, kw);
}
PyObject* photon_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return dose_rate(Particle::Photon, kPhotonDoseSig, args, nargs, kw);
}

// ------------------------------------------------ Source family

PyObject* source_transmission(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind(kTransmissionSig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[0], layers)) return nullptr;
        Source source;
        if (!convert_source("source", a[1], source)) return nullptr;
        return float_or_error(calculate_transmission(layers, source));
    });
}

PyObject* source_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind(kFluxSig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[0], layers)) return nullptr;
        Source source;
        if (!convert_source("source", a[1], source)) return nullptr;
        BuildupModel model;
        if (!resolve_buildup(a[2], [&] { return "flux-" + std::string(particle_name(source.particle)); }, model))
            return nullptr;
        return result_or_error(calculate_flux(layers, source, model));
    });
}

PyObject* source_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!bind(kDoseSig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[0], layers)) return nullptr;
        Source source;
        if (!convert_source("source", a[1], source)) return nullptr;
        std::string geometry;
        if (!arg_geometry(a[2], geometry)) return nullptr;
        if (!check_geometry(geometry)) return nullptr;
        BuildupModel model;
        if (!resolve_buildup(
                a[3], [&] { return "dose-" + geometry + "-" + std::string(particle_name(source.particle)); }, model))
            return nullptr;
        return result_or_error(calculate_dose(layers, source, geometry, model));
    });
}

PyObject* secondary_photon_dose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[4];
        if (!bind(kSecondarySig, args, nargs, kwnames, a)) return nullptr;
        std::vector<Layer> layers;
        if (!convert_layers("layers", a[0], layers)) return nullptr;
        Source source;
        if (!convert_source("source", a[1], source)) return nullptr;
        std::string geometry;
        if (!arg_geometry(a[2], geometry)) return nullptr;
        if (!check_geometry(geometry)) return nullptr;
        if (source.particle != Particle::Neutron)
            return raise_value_error("calculate_secondary_photon_dose requires a neutron source");
        if (!std::holds_alternative<double>(source.energy))
            return raise_value_error("calculate_secondary_photon_dose requires a monoenergetic source");
        BuildupModel model;
        if (!resolve_buildup(a[3], [&] { return "dose-" + geometry + "-neutron"; }, model)) return nullptr;
        auto r = calculate_secondary_photon_dose_rate(layers, geometry, model, std::get<double>(source.energy));
        if (!r) return raise_calc_error(r.error());
        if (layers.empty()) return raise_value_error(kNoLayersMessage);
        return secondary_gamma_result_wrap(*r);
    });
}

#define KORVANE_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace

extern "C" {

const PyMethodDef korvane_def_calculate_neutron_transmission_fraction = {
    "calculate_neutron_transmission_fraction", KORVANE_FASTCALL(neutron_transmission), METH_FASTCALL | METH_KEYWORDS,
    "calculate_neutron_transmission_fraction(layers, energy_ev)\n--\n\n"
    "Calculate neutron transmission fraction through layers.\n\n"
    "Returns a float in [0, 1] representing exp(-\u03a3(\u03a3_r,i \u00d7 t_i)),\n"
    "the pure material attenuation without geometric spreading.\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    energy_ev: Neutron energy in eV, or list of (energy_eV, weight) tuples.\n\n"
    "Returns:\n"
    "    Transmission fraction (float)."};

const PyMethodDef korvane_def_calculate_photon_transmission_fraction = {
    "calculate_photon_transmission_fraction", KORVANE_FASTCALL(photon_transmission), METH_FASTCALL | METH_KEYWORDS,
    "calculate_photon_transmission_fraction(layers, energy_ev)\n--\n\n"
    "Calculate photon transmission fraction through layers.\n\n"
    "Returns a float in [0, 1] representing exp(-\u03a3(\u03bc_i \u00d7 t_i)),\n"
    "the pure material attenuation without geometric spreading.\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    energy_ev: Photon energy in eV, or list of (energy_eV, weight) tuples.\n\n"
    "Returns:\n"
    "    Transmission fraction (float)."};

const PyMethodDef korvane_def_calculate_neutron_uncollided_flux = {
    "calculate_neutron_uncollided_flux", KORVANE_FASTCALL(neutron_flux), METH_FASTCALL | METH_KEYWORDS,
    "calculate_neutron_uncollided_flux(layers, energy_ev, buildup=None)\n--\n\n"
    "Calculate neutron uncollided flux per source particle at the outer surface.\n\n"
    "Returns 1 / (4\u03c0R\u00b2) \u00d7 exp(-\u03a3(\u03a3_r,i \u00d7 t_i)) \u00d7 B, normalised to a unit source.\n"
    "Apply an absolute strength via `CalcResult.scale(strength)` post-hoc.\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    energy_ev: Neutron energy in eV, or list of (energy_eV, weight) tuples.\n"
    "    buildup: Optional BuildupModel (default: no buildup, B=1).\n\n"
    "Returns:\n"
    "    CalcResult with flux (uncollided), transmission_fraction, optical_thickness,\n"
    "    buildup_factor, and total_distance_cm."};

const PyMethodDef korvane_def_calculate_photon_uncollided_flux = {
    "calculate_photon_uncollided_flux", KORVANE_FASTCALL(photon_flux), METH_FASTCALL | METH_KEYWORDS,
    "calculate_photon_uncollided_flux(layers, energy_ev, buildup=None)\n--\n\n"
    "Calculate photon uncollided flux per source particle at the outer surface.\n\n"
    "Returns 1 / (4\u03c0R\u00b2) \u00d7 exp(-\u03a3(\u03a3_r,i \u00d7 t_i)) \u00d7 B, normalised to a unit source.\n"
    "Apply an absolute strength via `CalcResult.scale(strength)` post-hoc.\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    energy_ev: Photon energy in eV, or list of (energy_eV, weight) tuples.\n"
    "    buildup: Optional BuildupModel (default: no buildup, B=1).\n\n"
    "Returns:\n"
    "    CalcResult with flux (uncollided), transmission_fraction, optical_thickness,\n"
    "    buildup_factor, and total_distance_cm."};

const PyMethodDef korvane_def_calculate_neutron_dose_rate = {
    "calculate_neutron_dose_rate", KORVANE_FASTCALL(neutron_dose), METH_FASTCALL | METH_KEYWORDS,
    "calculate_neutron_dose_rate(layers, energy_ev, geometry, buildup=None)\n--\n\n"
    "Calculate neutron dose per source particle at the outer surface.\n\n"
    "Apply an absolute source strength via `CalcResult.scale(strength)` to land\n"
    "in the unit you want (Sv/s for particles/sec, Sv/hr for particles/hr,\n"
    "Sv/shot for particles/shot, etc.).\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    energy_ev: Neutron energy in eV, or list of (energy_eV, weight) tuples.\n"
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
    "    buildup: Optional BuildupModel (default: no buildup, B=1).\n\n"
    "Returns:\n"
    "    CalcResult with dose (per source particle), flux, transmission_fraction,\n"
    "    and other details."};

const PyMethodDef korvane_def_calculate_photon_dose_rate = {
    "calculate_photon_dose_rate", KORVANE_FASTCALL(photon_dose), METH_FASTCALL | METH_KEYWORDS,
    "calculate_photon_dose_rate(layers, energy_ev, geometry, buildup=None)\n--\n\n"
    "Calculate photon dose per source particle at the outer surface.\n\n"
    "Apply an absolute source strength via `CalcResult.scale(strength)` to land\n"
    "in the unit you want (Sv/s for particles/sec, Sv/hr for particles/hr,\n"
    "Sv/shot for particles/shot, etc.).\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    energy_ev: Photon energy in eV, or list of (energy_eV, weight) tuples.\n"
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
    "    buildup: Optional BuildupModel (default: no buildup, B=1).\n\n"
    "Returns:\n"
    "    CalcResult with dose (per source particle), flux, transmission_fraction,\n"
    "    and other details."};

const PyMethodDef korvane_def_calculate_secondary_photon_dose = {
    "calculate_secondary_photon_dose", KORVANE_FASTCALL(secondary_photon_dose), METH_FASTCALL | METH_KEYWORDS,
    "calculate_secondary_photon_dose(layers, source, geometry, neutron_buildup=None)\n--\n\n"
    "Calculate the coupled neutron \u2192 secondary photon dose per source particle.\n\n"
    "Neutrons removed in each material layer produce capture and other reaction\n"
    "photons there; those photons are attenuated to the outer surface. Apply an\n"
    "absolute strength via `SecondaryGammaResult.scale(strength)` post-hoc.\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    source: Mono-energetic neutron Source.\n"
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
    "    neutron_buildup: Optional BuildupModel, BuildupResult, or InterpolationResult\n"
    "        applied to the neutron component.\n\n"
    "Returns:\n"
    "    SecondaryGammaResult with neutron_dose, secondary_photon_dose and total_dose\n"
    "    (all per source particle) plus total_distance_cm."};

const PyMethodDef korvane_def_calculate_transmission = {
    "calculate_transmission", KORVANE_FASTCALL(source_transmission), METH_FASTCALL | METH_KEYWORDS,
    "calculate_transmission(layers, source)\n--\n\n"
    "Calculate transmission fraction for a Source.\n\n"
    "Returns exp(-\u03c4) through the layers at the source energy, or its weighted\n"
    "mean over a spectrum: the material attenuation without geometric spreading.\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    source: Source object with particle type and energy.\n\n"
    "Returns:\n"
    "    Transmission fraction (float in [0, 1])."};

const PyMethodDef korvane_def_calculate_flux = {
    "calculate_flux", KORVANE_FASTCALL(source_flux), METH_FASTCALL | METH_KEYWORDS,
    "calculate_flux(layers, source, buildup=None)\n--\n\n"
    "Calculate uncollided flux per source particle for a Source.\n\n"
    "Returns 1 / (4\u03c0R\u00b2) \u00d7 exp(-\u03c4) \u00d7 B, normalised to a unit source.\n"
    "Apply an absolute strength via `CalcResult.scale(strength)` post-hoc.\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    source: Source object with particle type and energy.\n"
    "    buildup: Optional BuildupModel, BuildupResult, or InterpolationResult.\n\n"
    "Returns:\n"
    "    CalcResult with flux (uncollided, per source particle), transmission_fraction, etc."};

const PyMethodDef korvane_def_calculate_dose = {
    "calculate_dose", KORVANE_FASTCALL(source_dose), METH_FASTCALL | METH_KEYWORDS,
    "calculate_dose(layers, source, geometry, buildup=None)\n--\n\n"
    "Calculate dose per source particle for a Source.\n\n"
    "Apply an absolute source strength via `CalcResult.scale(strength)` to land\n"
    "in the unit you want (Sv/s for particles/sec, Sv/hr for particles/hr,\n"
    "Sv/shot for particles/shot, etc.).\n\n"
    "Args:\n"
    "    layers: List of Layer objects defining the shield geometry.\n"
    "    source: Source object with particle type and energy.\n"
    "    geometry: Dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\").\n"
    "    buildup: Optional BuildupModel, BuildupResult, or InterpolationResult.\n\n"
    "Returns:\n"
    "    CalcResult with dose (per source particle), flux, transmission_fraction, etc."};

}  // extern "C"
