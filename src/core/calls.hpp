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

// owner.name(*values), where the arguments are already evaluated: the interpreter's method call,
// which makes no bound method. New reference.
template <typename... Values>
PyObject* call_method(PyObject* owner, PyObject* name, Values... values) noexcept {
  PyObject* argv[] = {nullptr, owner, values...};
  return PyObject_VectorcallMethod(name, argv + 1,
                                   (sizeof...(Values) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

// One call site's memory of what a type's method resolution order holds for one name, valid
// while the type is unchanged (its version tag, which every change of the type or of a base
// renews, still the same).
struct TypeLookupCache {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  PyObject* found = nullptr;  // borrowed from a dict along the order; NULL: no class has it
};

// owner.name read as generic attribute lookup reads it, the instance's own dict first when the
// type holds no data descriptor of that name. New reference, or NULL with the error set.
PyObject* read_attribute(PyObject* owner, PyObject* name, TypeLookupCache& cache) noexcept;

// A method read ahead of its call, for a call whose arguments are evaluated after the read (so
// that a missing method fails first). A method found on the type and not shadowed by the
// instance is kept unbound, to be called with its instance first, as the interpreter's method
// call does; anything else is the attribute's value.
class Method {
 public:
  // Reads `owner.name` as the method-call lookup does; for long-lived owners, since it may give
  // the owner its instance dict. 0, or -1 with the lookup's error set.
  int lookup(PyObject* owner, PyObject* name, TypeLookupCache& cache) noexcept;
  // Reads `owner.name` by plain attribute lookup (a bound method for a method).
  int read(PyObject* owner, PyObject* name) noexcept;
  // Takes a callable found elsewhere; `self` (borrowed) goes first when not NULL.
  void take(Ref callable, PyObject* self) noexcept {
    callable_ = std::move(callable);
    self_ = self;
  }

  // Calls the method with `values` (positional first, then keyword values named by
  // `keywords`). New reference.
  template <typename... Values>
  PyObject* operator()(size_t positional_count, PyObject* keywords, Values... values) noexcept {
    if (self_ == nullptr) return call(callable_.get(), positional_count, keywords, values...);
    PyObject* argv[] = {nullptr, self_, values...};
    return PyObject_Vectorcall(callable_.get(), argv + 1,
                               (positional_count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
  }

 private:
  Ref callable_;
  PyObject* self_ = nullptr;  // borrowed from the caller: set when the method is unbound
};

// `super().<name>` in a method whose closure cell 0 is `__class__` and whose first parameter is
// `self`; the global name `super` is looked up at each call like any other.
int super_method(FunctionObject* function, PyObject* self, PyObject* name, Method& out) noexcept;

// dict(value): a new plain dict, copied as the built-in dict copies a single argument.
PyObject* copy_as_dict(PyObject* value) noexcept;

}  // namespace vesk
