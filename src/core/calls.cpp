#include "core/calls.hpp"

namespace vesk {

namespace {
const Name super_name{"super"};
}  // namespace

PyObject* super_attribute(FunctionObject* function, PyObject* self, PyObject* attr) noexcept {
  Ref super_function = Ref::steal(load_global(namespaces_of(function), super_name.get()));
  if (!super_function) return nullptr;
  Ref proxy;
  if (super_function.get() == reinterpret_cast<PyObject*>(&PySuper_Type)) {
    // The built-in super with no arguments means super(__class__, self).
    PyObject* defining_class = closure_cell_contents(function, 0);
    if (defining_class == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
      return nullptr;
    }
    proxy = Ref::steal(call_positional(super_function.get(), defining_class, self));
  } else {
    // A rebound `super` is called as the source's `super()` would call it.
    proxy = Ref::steal(PyObject_CallNoArgs(super_function.get()));
  }
  if (!proxy) return nullptr;
  return PyObject_GetAttr(proxy.get(), attr);
}

PyObject* copy_as_dict(PyObject* value) noexcept {
  if (PyDict_CheckExact(value)) return PyDict_Copy(value);
  return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value);
}

}  // namespace vesk
