// The Python class Material: one immutable core Material per instance.
#pragma once

#include "binding.hpp"
#include "material.hpp"

namespace korvane::py {

// The Material type object (readied by the module initialiser).
PyTypeObject* material_type();
// A new Material instance holding m; null with an exception set on failure.
PyObject* material_wrap(korvane::Material m);
// The core value of an instance; the caller has checked its type.
const korvane::Material& material_value(PyObject* instance);

}  // namespace korvane::py
