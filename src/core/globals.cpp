/*
 * Resolves global names for native code: load_global tries the module dict, then the built-ins
 * dict that builtins_namespace can supply, and calls set_name_error when both lack the name.
 */
#include "core/globals.hpp"

#include "core/names.hpp"
#include "core/optional.hpp"

namespace vesk {

void set_name_error(PyObject* name) noexcept {
  Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
  // If building the error fails, that failure's own exception stays set instead.
  if (!message) return;
  Ref error = Ref::steal(PyObject_CallOneArg(PyExc_NameError, message.get()));
  if (!error) return;
  // The interpreter records the name, which tracebacks use for their suggestions.
  if (PyObject_SetAttr(error.get(), names::name.get(), name) < 0) return;
  PyErr_SetObject(PyExc_NameError, error.get());
}

PyObject* load_global(const Namespaces& scope, PyObject* name) noexcept {
  PyObject* value = dict_item(scope.globals, name);
  // NULL without an exception means absent; a lookup that raised must stop here, not fall through
  // to the built-ins.
  if (value != nullptr || PyErr_Occurred()) return value;
  value = dict_item(scope.builtins, name);
  if (value != nullptr || PyErr_Occurred()) return value;
  set_name_error(name);
  return nullptr;
}

PyObject* builtins_namespace() noexcept {
  Ref module = Ref::steal(PyImport_GetModule(names::builtins.get()));
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "builtins module not found");
    return nullptr;
  }
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed; the module keeps it
  return Py_XNewRef(dict);
}

}  // namespace vesk
