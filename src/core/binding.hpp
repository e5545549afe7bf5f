// Binding of a vectorcall to a native function's parameters.
#pragma once

#include "core/function.hpp"

namespace vesk {

// Fills `slots` (one per parameter, all NULL on entry) with strong references, reading the
// function's current `__defaults__` and `__kwdefaults__`. On failure returns -1 with the
// interpreter's TypeError set; the slots filled so far stay for the caller to release.
int bind_call(FunctionObject* function, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, PyObject** slots) noexcept;

}  // namespace vesk
