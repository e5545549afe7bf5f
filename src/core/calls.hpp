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
  return vectorcall(callable, argv + 1, positional_count | PY_VECTORCALL_ARGUMENTS_OFFSET,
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
// while the type is unchanged: its version tag, which every change of the type or of a base
// renews, still the same. The type is an identity only, never dereferenced; tags are not reused,
// so a new type at a freed type's address does not match. The cache owns what it found.
struct TypeLookupCache {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  StaticRef found;  // NULL: no class has the name
};

// One call site's memory of `owner.name` for long-lived owners (the nodes) with an instance
// dict: what their type holds, and whether and what their dict held when last read, valid while
// that dict is unchanged (see dict_stamp). Consecutive reads of the same instance hit; the dict
// is an identity only and the value is borrowed from it while its stamp holds.
struct InstanceLookupCache {
  TypeLookupCache type;
  PyObject* dict = nullptr;
  PyObject* value = nullptr;  // NULL: the dict lacked the name
  uint64_t stamp = 0;
};

// owner.name read as generic attribute lookup reads it, for a long-lived owner. New reference, or
// NULL with the error set.
PyObject* read_attribute(PyObject* owner, PyObject* name, InstanceLookupCache& cache) noexcept;

// owner.name read as generic attribute lookup reads it (data descriptors of the type, then the
// instance's own dict, then the rest of what the type holds). New reference, or NULL with the
// error set. The cache serves owners whose type gives them no instance dict, and long-lived
// owners (the nodes) with one, whose dict it may make once; `transient` owners with an instance
// dict are read by the interpreter's own generic lookup, which makes no dict.
PyObject* read_attribute(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                         bool transient = false) noexcept;

// What a call site remembers for `cls.name` with `cls` a class: the metaclass's and the class's
// method resolution orders.
struct ClassLookupCache {
  TypeLookupCache meta;
  TypeLookupCache own;
};

// cls.name read as the attribute lookup of classes reads it. New reference, or NULL with the
// error set.
PyObject* read_class_attribute(PyObject* cls, PyObject* name, ClassLookupCache& cache) noexcept;

// A method read ahead of its call, for a call whose arguments are evaluated after the read (so
// that a missing method fails first). A method found on the type and not shadowed by the
// instance is kept unbound, to be called with its instance first, as the interpreter's method
// call does; anything else is the attribute's value.
class Method {
 public:
  // Reads `owner.name` as the method-call lookup does; for long-lived owners, since it may give
  // the owner its instance dict. 0, or -1 with the lookup's error set.
  // A `transient` owner with an instance dict is looked up by the interpreter's own method
  // lookup at the call (as call_method does), so use it only where nothing runs between the
  // lookup and the call.
  int lookup(PyObject* owner, PyObject* name, TypeLookupCache& cache,
             bool transient = false) noexcept;
  // For a call that follows the read with nothing that can run code in between: when the type
  // holds a plain method of that name, the read can neither fail nor run code, so the lookup is
  // left to the call, which makes no bound method and no instance dict; otherwise as read().
  int lookup_for_call(PyObject* owner, PyObject* name, TypeLookupCache& cache) noexcept;
  // The same for a long-lived owner, its instance dict remembered as read_attribute does.
  int lookup(PyObject* owner, PyObject* name, InstanceLookupCache& cache) noexcept;
  // Reads `owner.name` by plain attribute lookup (a bound method for a method).
  int read(PyObject* owner, PyObject* name) noexcept;
  // Reads `cls.name`, for a class `cls`, as read_class_attribute does.
  int read_class(PyObject* cls, PyObject* name, ClassLookupCache& cache) noexcept {
    take(Ref::steal(read_class_attribute(cls, name, cache)), nullptr);
    return callable_ ? 0 : -1;
  }
  // Takes a callable found elsewhere; `self` (borrowed) goes first when not NULL.
  void take(Ref callable, PyObject* self) noexcept {
    callable_ = std::move(callable);
    self_ = self;
    deferred_name_ = nullptr;
  }

  // Calls the method with `values` (positional first, then keyword values named by
  // `keywords`). New reference.
  template <typename... Values>
  PyObject* operator()(size_t positional_count, PyObject* keywords, Values... values) noexcept {
    if (deferred_name_ != nullptr) {
      PyObject* argv[] = {nullptr, self_, values...};
      return PyObject_VectorcallMethod(deferred_name_, argv + 1,
                                       (positional_count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       keywords);
    }
    if (self_ == nullptr) return call(callable_.get(), positional_count, keywords, values...);
    PyObject* argv[] = {nullptr, self_, values...};
    return vectorcall(callable_.get(), argv + 1,
                      (positional_count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
  }

 private:
  Ref callable_;
  PyObject* self_ = nullptr;  // borrowed from the caller: set when the method is unbound
  PyObject* deferred_name_ = nullptr;  // borrowed: the name, when the lookup is left to the call
};

// `super().<name>` in a method whose closure cell 0 is `__class__` and whose first parameter is
// `self`; the global name `super` is looked up at each call like any other.
int super_method(FunctionObject* function, PyObject* self, PyObject* name, Method& out) noexcept;

// dict(value): a new plain dict, copied as the built-in dict copies a single argument.
PyObject* copy_as_dict(PyObject* value) noexcept;

}  // namespace vesk
