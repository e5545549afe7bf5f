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

namespace remembered {

// Whether `version` is the type's version tag still; 0 is never a valid tag.
inline bool version_is_current(PyTypeObject* type, unsigned int version) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return version != 0 && type->tp_version_tag == version;
#else
  return version != 0 && type->tp_version_tag == version &&
         PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// Whether `cache` holds what the lookup in `type` finds now, for an attribute read by generic
// lookup: the type last met, unchanged since.
inline bool holds(PyTypeObject* type, const TypeLookupCache& cache) noexcept {
  return cache.type == type && version_is_current(type, cache.version) &&
         type->tp_getattro == PyObject_GenericGetAttr;
}

// Whether `found`, read through an instance, would only be bound to it.
inline bool is_plain_method(PyObject* found) noexcept {
  PyTypeObject* type = Py_TYPE(found);
  return PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR) && type->tp_descr_set == nullptr;
}

// Whether `found` is a data descriptor, which an instance's dict cannot shadow.
inline bool is_data_descriptor(PyObject* found) noexcept {
  PyTypeObject* type = Py_TYPE(found);
  return type->tp_descr_get != nullptr && type->tp_descr_set != nullptr;
}

// What reading `found` through an instance (or, with `owner` NULL, through the class `type`)
// gives when that runs no code: `found` itself, or a staticmethod's callable. New reference;
// NULL, with no error set, when the read must be left to the full lookup.
inline PyObject* value_without_code(PyObject* found, PyObject* owner, PyTypeObject* type) noexcept {
  PyTypeObject* kind = Py_TYPE(found);
  if (kind->tp_descr_get == nullptr) return Py_NewRef(found);
  if (kind == &PyStaticMethod_Type) {
    return kind->tp_descr_get(found, owner, reinterpret_cast<PyObject*>(type));
  }
  return nullptr;
}

// The entry of the instance dict of `owner` that `cache` remembers, borrowed, when the dict is
// the one last read and unchanged since: sets `hit`. NULL with `hit` set means the dict lacks the
// name. Returns NULL with `hit` false and an error set only when the dict could not be had.
inline PyObject* dict_entry(PyObject* owner, const InstanceLookupCache& cache, bool& hit) noexcept {
  hit = false;
#ifdef VESK_INSTANCE_DICT_CACHE
  // The owner keeps its dict, so the reference given back here frees nothing.
  PyObject* dict = PyObject_GenericGetDict(owner, nullptr);
  if (dict == nullptr) return nullptr;
  Py_DECREF(dict);
  if (dict == cache.dict && dict_stamp_holds(dict, cache.stamp)) {
    hit = true;
    return cache.value;
  }
#else
  (void)owner;
  (void)cache;
#endif
  return nullptr;
}

}  // namespace remembered

// read_attribute without the caches' hit: the full lookup, filling them.
PyObject* read_attribute_filling(PyObject* owner, PyObject* name,
                                 InstanceLookupCache& cache) noexcept;
PyObject* read_attribute_filling(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                                 bool transient) noexcept;

// owner.name read as generic attribute lookup reads it (data descriptors of the type, then the
// instance's own dict, then the rest of what the type holds). New reference, or NULL with the
// error set. The cache serves owners whose type gives them no instance dict, and long-lived
// owners (the nodes) with one, whose dict it may make once; `transient` owners with an instance
// dict are read by the interpreter's own generic lookup, which makes no dict.
inline PyObject* read_attribute(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                                bool transient = false) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  if (remembered::holds(type, cache) && type->tp_dictoffset == 0 && cache.found.get()) [[likely]] {
    PyObject* value = remembered::value_without_code(cache.found.get(), owner, type);
    if (value != nullptr || PyErr_Occurred()) return value;
  }
  return read_attribute_filling(owner, name, cache, transient);
}

// owner.name read as generic attribute lookup reads it, for a long-lived owner. New reference, or
// NULL with the error set.
inline PyObject* read_attribute(PyObject* owner, PyObject* name,
                                InstanceLookupCache& cache) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  if (type->tp_dictoffset == 0) return read_attribute(owner, name, cache.type);
#ifdef VESK_INSTANCE_DICT_CACHE
  if (remembered::holds(type, cache.type)) [[likely]] {
    PyObject* found = cache.type.found.get();
    if (found == nullptr || !remembered::is_data_descriptor(found)) {
      bool hit;
      PyObject* value = remembered::dict_entry(owner, cache, hit);
      if (value != nullptr) return Py_NewRef(value);
      if (!hit && PyErr_Occurred()) return nullptr;
    }
  }
#endif
  return read_attribute_filling(owner, name, cache);
}

// What a call site remembers for `cls.name` with `cls` a class: the metaclass's and the class's
// method resolution orders.
struct ClassLookupCache {
  TypeLookupCache meta;
  TypeLookupCache own;
};

// read_class_attribute without the cache's hit: the full lookup, filling it.
PyObject* read_class_attribute_filling(PyObject* cls, PyObject* name,
                                       ClassLookupCache& cache) noexcept;

// cls.name read as the attribute lookup of classes reads it. New reference, or NULL with the
// error set.
inline PyObject* read_class_attribute(PyObject* cls, PyObject* name,
                                      ClassLookupCache& cache) noexcept {
  PyTypeObject* meta = Py_TYPE(cls);
  if (PyType_Check(cls) && cache.meta.type == meta && cache.own.found.get() &&
      cache.own.type == reinterpret_cast<PyTypeObject*>(cls) &&
      meta->tp_getattro == PyType_Type.tp_getattro &&
      remembered::version_is_current(meta, cache.meta.version) &&
      remembered::version_is_current(cache.own.type, cache.own.version)) [[likely]] {
    // The class's own order decides unless the metaclass has a data descriptor of the name.
    PyObject* meta_found = cache.meta.found.get();
    if (meta_found == nullptr || Py_TYPE(meta_found)->tp_descr_set == nullptr) {
      PyObject* value = remembered::value_without_code(cache.own.found.get(), nullptr,
                                                       cache.own.type);
      if (value != nullptr || PyErr_Occurred()) return value;
    }
  }
  return read_class_attribute_filling(cls, name, cache);
}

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
  inline int lookup(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                    bool transient = false) noexcept;
  // For a call that follows the read with nothing that can run code in between: when the type
  // holds a plain method of that name, the read can neither fail nor run code, so the lookup is
  // left to the call, which makes no bound method and no instance dict; otherwise as read().
  int lookup_for_call(PyObject* owner, PyObject* name, TypeLookupCache& cache) noexcept;
  // The same for a long-lived owner, its instance dict remembered as read_attribute does.
  inline int lookup(PyObject* owner, PyObject* name, InstanceLookupCache& cache) noexcept;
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
  // lookup() without the caches' hit: the full lookup, filling them.
  int lookup_filling(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                     bool transient) noexcept;
  int lookup_filling(PyObject* owner, PyObject* name, InstanceLookupCache& cache) noexcept;

  Ref callable_;
  PyObject* self_ = nullptr;  // borrowed from the caller: set when the method is unbound
  PyObject* deferred_name_ = nullptr;  // borrowed: the name, when the lookup is left to the call
};

inline int Method::lookup(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                          bool transient) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  PyObject* found = cache.found.get();
  if (remembered::holds(type, cache) && type->tp_dictoffset == 0 && found) [[likely]] {
    if (remembered::is_plain_method(found)) {
      take(Ref::borrow(found), owner);
      return 0;
    }
    Ref value = Ref::steal(remembered::value_without_code(found, owner, type));
    if (value) {
      take(std::move(value), nullptr);
      return 0;
    }
    if (PyErr_Occurred()) return -1;
  }
  return lookup_filling(owner, name, cache, transient);
}

inline int Method::lookup(PyObject* owner, PyObject* name, InstanceLookupCache& cache) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  PyObject* found = cache.type.found.get();
  if (remembered::holds(type, cache.type) && found && type->tp_dictoffset == 0) [[likely]] {
    // No instance dict: the owner is read as one whose type alone is remembered.
    return lookup(owner, name, cache.type);
  }
  if (remembered::holds(type, cache.type) && found && remembered::is_plain_method(found))
      [[likely]] {
#ifdef VESK_INSTANCE_DICT_CACHE
    bool hit;
    PyObject* shadow = remembered::dict_entry(owner, cache, hit);
    if (hit) {
      if (shadow != nullptr) {
        take(Ref::borrow(shadow), nullptr);
      } else {
        take(Ref::borrow(found), owner);
      }
      return 0;
    }
    if (PyErr_Occurred()) return -1;
#endif
  }
  return lookup_filling(owner, name, cache);
}

// `super().<name>` in a method whose closure cell 0 is `__class__` and whose first parameter is
// `self`; the global name `super` is looked up at each call like any other.
int super_method(FunctionObject* function, PyObject* self, PyObject* name, Method& out) noexcept;

// dict(value): a new plain dict, copied as the built-in dict copies a single argument.
PyObject* copy_as_dict(PyObject* value) noexcept;

}  // namespace vesk
