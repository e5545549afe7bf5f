// Lookups that tell "absent" from "failed", on every interpreter version the kit supports.
#pragma once

#include "core/ref.hpp"

namespace vesk {

// New reference to `object.attr`, or NULL: with an error set when the lookup failed, without one
// when there is no such attribute.
inline PyObject* optional_attr(PyObject* object, PyObject* attr) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  PyObject_GetOptionalAttr(object, attr, &value);
  return value;
#else
  PyObject* value = PyObject_GetAttr(object, attr);
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
#endif
}

// New reference to `dict[key]`, or NULL: with an error set when the lookup failed, without one
// when the key is absent.
inline PyObject* dict_item(PyObject* dict, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  PyDict_GetItemRef(dict, key, &value);
  return value;
#else
  return Py_XNewRef(PyDict_GetItemWithError(dict, key));
#endif
}

}  // namespace vesk
