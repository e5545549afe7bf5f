// Global-name lookup as a function body does it: the module namespace, then the built-ins.
#pragma once

#include "core/ref.hpp"

namespace vesk {

// Borrowed namespaces of one module body, or of one function of it.
struct Namespaces {
  PyObject* globals;   // the module's dict
  PyObject* builtins;  // the dict of the interpreter's builtins module
};

// New reference to the value of `name`, or NULL with the interpreter's NameError set.
PyObject* load_global(const Namespaces& scope, PyObject* name) noexcept;

// New reference to the dict of the interpreter's builtins module (taken from sys.modules, so
// that no import hook runs for it).
PyObject* builtins_namespace() noexcept;

// Sets the NameError the interpreter raises for an unbound global name.
void set_name_error(PyObject* name) noexcept;

}  // namespace vesk
