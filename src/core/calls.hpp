// Calls as a method body written in source makes them.
#pragma once

#include "core/function.hpp"

namespace vesk {

// callable(*positional, **keywords): the first `positional_count` values are positional, the
// rest are keyword values named by `keywords` (a tuple, or NULL). A spare leading slot lets a
// bound method add its instance without copying the arguments. New reference.
template <typename... Values>
PyObject* call(PyObject* callable, size_t positional_count, PyObject* keywords,
               Values... values) noexcept {
  PyObject* argv[] = {nullptr, values...};
  return PyObject_Vectorcall(callable, argv + 1, positional_count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             keywords);
}

// callable(*values): positional arguments only.
template <typename... Values>
PyObject* call_positional(PyObject* callable, Values... values) noexcept {
  return call(callable, sizeof...(Values), nullptr, values...);
}

// `super().<attr>` in a method whose closure cell 0 is `__class__` and whose first parameter is
// `self`: the global name `super` is looked up at each call like any other. New reference.
PyObject* super_attribute(FunctionObject* function, PyObject* self, PyObject* attr) noexcept;

// dict(value): a new plain dict, copied as the built-in dict copies a single argument.
PyObject* copy_as_dict(PyObject* value) noexcept;

// Reads `owner.attr` and calls it with positional arguments only: `owner.attr(*values)`.
template <typename... Values>
PyObject* call_attribute(PyObject* owner, PyObject* attr, Values... values) noexcept {
  Ref method = Ref::steal(PyObject_GetAttr(owner, attr));
  if (!method) return nullptr;
  return call_positional(method.get(), values...);
}

}  // namespace vesk
