#include "core/calls.hpp"

#include "core/optional.hpp"

namespace vesk {

namespace {

const Name super_name{"super"};

using remembered::is_plain_method;
using remembered::version_is_current;

// Looks `name` up in the dicts of `mro` from index `start` on, as the interpreter's type lookup
// does. Sets `found` (owned, or empty when no class has it); returns false when the lookup
// cannot be done this way (a class without its dict at hand) or failed (error set).
bool find_in_mro(PyObject* mro, Py_ssize_t start, PyObject* name, Ref& found) noexcept {
  found.reset();
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  // A dict lookup can run code (a key's __eq__) that gives the type a new order and so frees
  // this one and the classes only it holds: keep it alive until the value is owned.
  Ref keep = Ref::borrow(mro);
  const Py_ssize_t count = PyTuple_GET_SIZE(mro);
  for (Py_ssize_t i = start; i < count; ++i) {
    PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    PyObject* dict = base->tp_dict;
#if PY_VERSION_HEX >= 0x030C0000
    // Static built-in types, `object` among them, keep their dict with the interpreter.
    Ref builtin_dict;
    if (dict == nullptr) {
      builtin_dict = Ref::steal(PyType_GetDict(base));
      dict = builtin_dict.get();
    }
#endif
    if (dict == nullptr) return false;
    found = Ref::steal(dict_item(dict, name));
    if (found) return true;
    if (PyErr_Occurred()) return false;
  }
  return true;
}

// find_in_mro over the whole order of `type`, filling `cache` when the type holds still.
bool type_lookup_fill(PyTypeObject* type, PyObject* name, TypeLookupCache& cache,
                      Ref& found) noexcept {
  // A type that the interpreter has not looked anything up in yet may have no version tag.
#if PY_VERSION_HEX >= 0x030C0000
  if (!version_is_current(type, type->tp_version_tag)) PyUnstable_Type_AssignVersionTag(type);
#else
  // 3.11 tags a type at its own first lookup in it: that lookup is left to the interpreter's
  // generic read, and the next one here can be remembered.
  if (!version_is_current(type, type->tp_version_tag)) return false;
#endif
  // The tag before the lookup: a lookup that changed the type leaves it stale, and nothing is
  // remembered.
  const unsigned int version = type->tp_version_tag;
  if (!find_in_mro(type->tp_mro, 0, name, found)) return false;
  if (version_is_current(type, version)) {
    cache.type = type;
    cache.version = version;
    cache.found.set(Py_XNewRef(found.get()));
  }
  return true;
}

// find_in_mro over the whole order of `type`, remembered in `cache` while the type is unchanged.
// Sets `found` to a new reference, or NULL when no class has the name.
inline __attribute__((always_inline)) bool type_lookup(PyTypeObject* type, PyObject* name,
                                                       TypeLookupCache& cache,
                                                       Ref& found) noexcept {
  if (cache.type == type && version_is_current(type, cache.version)) [[likely]] {
    found = Ref::borrow(cache.found.get());
    return true;
  }
  return type_lookup_fill(type, name, cache, found);
}

// kept_type: every lookup below owns the type it started from for its whole course, since a
// dict lookup can run code (a key's __eq__) that gives the instance another class and so frees
// the first one, whose tag and slots are still read.

// The instance's own __dict__, or NULL (no error) when its type gives it none. New reference.
PyObject* instance_dict(PyObject* owner) noexcept {
  if (Py_TYPE(owner)->tp_dictoffset == 0) return nullptr;
  return PyObject_GenericGetDict(owner, nullptr);
}

// What generic attribute lookup makes of `owner.name` once the lookup in `type` (the type it
// started from, owned by the caller) found `found`. New
// reference; NULL with an error set, or NULL without one when nothing has the name (the caller
// then lets the interpreter raise its AttributeError).
PyObject* generic_get(PyTypeObject* type, PyObject* owner, PyObject* name,
                      PyObject* found) noexcept {
  descrgetfunc get = found ? Py_TYPE(found)->tp_descr_get : nullptr;
  if (get != nullptr && Py_TYPE(found)->tp_descr_set != nullptr) {
    return get(found, owner, reinterpret_cast<PyObject*>(type));
  }
  if (type->tp_dictoffset != 0) {
    Ref dict = Ref::steal(instance_dict(owner));
    if (!dict) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict.get(), name);
    if (value != nullptr) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
  }
  if (get != nullptr) return get(found, owner, reinterpret_cast<PyObject*>(type));
  return Py_XNewRef(found);
}

}  // namespace

int Method::read(PyObject* owner, PyObject* name) noexcept {
  take(Ref::steal(PyObject_GetAttr(owner, name)), nullptr);
  return callable_ ? 0 : -1;
}

PyObject* read_attribute_filling(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                                 bool transient) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));  // see kept_type
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    if (transient && type->tp_dictoffset != 0) return PyObject_GenericGetAttr(owner, name);
    Ref found;
    if (type_lookup(type, name, cache, found)) {
      PyObject* value = generic_get(type, owner, name, found.get());
      if (value != nullptr || PyErr_Occurred()) return value;
    } else if (PyErr_Occurred()) {
      return nullptr;
    }
  }
  return PyObject_GetAttr(owner, name);
}

PyObject* read_class_attribute_filling(PyObject* cls, PyObject* name,
                                       ClassLookupCache& cache) noexcept {
  PyTypeObject* meta = Py_TYPE(cls);
  Ref keep_meta = Ref::borrow(reinterpret_cast<PyObject*>(meta));  // see kept_type
  if (PyType_Check(cls) && meta->tp_getattro == PyType_Type.tp_getattro) {
    Ref meta_found;
    Ref own_found;
    if (!type_lookup(meta, name, cache.meta, meta_found)) {
      if (PyErr_Occurred()) return nullptr;
    } else if (!meta_found || Py_TYPE(meta_found.get())->tp_descr_set == nullptr) {
      // No data descriptor of the metaclass: the class's own order decides first.
      PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
      if (!type_lookup(type, name, cache.own, own_found)) {
        if (PyErr_Occurred()) return nullptr;
      } else if (own_found) {
        descrgetfunc get = Py_TYPE(own_found.get())->tp_descr_get;
        return get ? get(own_found.get(), nullptr, cls) : own_found.release();
      } else if (meta_found) {
        descrgetfunc get = Py_TYPE(meta_found.get())->tp_descr_get;
        return get ? get(meta_found.get(), cls, reinterpret_cast<PyObject*>(meta))
                   : meta_found.release();
      }
    }
  }
  return PyObject_GetAttr(cls, name);
}

int Method::lookup_filling(PyObject* owner, PyObject* name, TypeLookupCache& cache,
                           bool transient) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));  // see kept_type
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    if (transient && type->tp_dictoffset != 0) {
      // Looked up and called in one step by the interpreter, which reads the instance's values
      // where they are; a missing method then fails before the arguments are used, as here.
      deferred_name_ = name;
      self_ = owner;
      return 0;
    }
    Ref found;
    if (type_lookup(type, name, cache, found)) {
      if (found && is_plain_method(found.get())) {
        Ref dict = Ref::steal(instance_dict(owner));
        PyObject* shadow = nullptr;
        if (dict) {
          shadow = PyDict_GetItemWithError(dict.get(), name);
          if (shadow == nullptr && PyErr_Occurred()) return -1;
        } else if (PyErr_Occurred()) {
          return -1;
        }
        if (shadow == nullptr) {
          take(std::move(found), owner);
          return 0;
        }
        take(Ref::borrow(shadow), nullptr);
        return 0;
      }
      Ref value = Ref::steal(generic_get(type, owner, name, found.get()));
      if (value) {
        take(std::move(value), nullptr);
        return 0;
      }
      if (PyErr_Occurred()) return -1;
    } else if (PyErr_Occurred()) {
      return -1;
    }
  }
  return read(owner, name);
}

namespace {

// The instance dict's entry for `name`, remembered in `cache` while the dict is unchanged. Sets
// `value` (owned, or empty when the dict lacks the name); false on error.
bool dict_entry(PyObject* dict, PyObject* name, InstanceLookupCache& cache, Ref& value) noexcept {
  if (cache.dict == dict && dict_stamp_holds(dict, cache.stamp)) {
    value = Ref::borrow(cache.value);
    return true;
  }
  cache.dict = nullptr;
  // The stamp before the lookup: a lookup that runs code changing the dict leaves it stale.
  const uint64_t stamp = dict_stamp(dict);
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (found == nullptr && PyErr_Occurred()) return false;
  value = Ref::borrow(found);
  if (stamp != 0 && dict_stamp_holds(dict, stamp)) {
    cache.dict = dict;
    cache.value = found;
    cache.stamp = stamp;
  }
  return true;
}

// What generic attribute lookup makes of `owner.name` for a long-lived owner whose type lookup
// found `found`; as generic_get.
PyObject* long_lived_get(PyTypeObject* type, PyObject* owner, PyObject* name, PyObject* found,
                         InstanceLookupCache& cache) noexcept {
  descrgetfunc get = found ? Py_TYPE(found)->tp_descr_get : nullptr;
  if (type->tp_dictoffset == 0 || (get != nullptr && Py_TYPE(found)->tp_descr_set != nullptr)) {
    return generic_get(type, owner, name, found);
  }
  Ref dict = Ref::steal(instance_dict(owner));
  if (!dict) return nullptr;
  Ref value;
  if (!dict_entry(dict.get(), name, cache, value)) return nullptr;
  if (value) return value.release();
  if (get != nullptr) return get(found, owner, reinterpret_cast<PyObject*>(type));
  return Py_XNewRef(found);
}

}  // namespace

PyObject* read_attribute_filling(PyObject* owner, PyObject* name,
                                 InstanceLookupCache& cache) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));  // see kept_type
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    Ref found;
    if (type_lookup(type, name, cache.type, found)) {
      PyObject* value = long_lived_get(type, owner, name, found.get(), cache);
      if (value != nullptr || PyErr_Occurred()) return value;
    } else if (PyErr_Occurred()) {
      return nullptr;
    }
  }
  return PyObject_GetAttr(owner, name);
}

int Method::lookup_for_call(PyObject* owner, PyObject* name, TypeLookupCache& cache) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));  // see kept_type
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    Ref found;
    if (type_lookup(type, name, cache, found)) {
      if (found && is_plain_method(found.get())) {
        callable_.reset();
        deferred_name_ = name;
        self_ = owner;
        return 0;
      }
    } else if (PyErr_Occurred()) {
      return -1;
    }
  }
  return read(owner, name);
}

int Method::lookup_filling(PyObject* owner, PyObject* name, InstanceLookupCache& cache) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));  // see kept_type
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    Ref found;
    if (type_lookup(type, name, cache.type, found)) {
      if (found && is_plain_method(found.get())) {
        Ref shadow;
        if (type->tp_dictoffset != 0) {
          Ref dict = Ref::steal(instance_dict(owner));
          if (!dict || !dict_entry(dict.get(), name, cache, shadow)) return -1;
        }
        if (shadow) {
          take(std::move(shadow), nullptr);
        } else {
          take(std::move(found), owner);
        }
        return 0;
      }
      Ref value = Ref::steal(long_lived_get(type, owner, name, found.get(), cache));
      if (value) {
        take(std::move(value), nullptr);
        return 0;
      }
      if (PyErr_Occurred()) return -1;
    } else if (PyErr_Occurred()) {
      return -1;
    }
  }
  return read(owner, name);
}

namespace {

// What super_method found after a class in a type's order, valid while the type is unchanged:
// the order then holds the same classes, the class among them, and none has changed. A small
// table shared by every constructor, indexed by the instance type and the defining class, so
// that the chain of constructors one instance runs through does not evict its own entries.
struct SuperEntry {
  PyTypeObject* type = nullptr;     // identities only, as in TypeLookupCache
  PyObject* defining_class = nullptr;
  PyObject* name = nullptr;
  unsigned int version = 0;
  StaticRef found;
};
constexpr size_t kSuperEntries = 16;
SuperEntry super_entries[kSuperEntries];

SuperEntry& super_entry(PyTypeObject* type, PyObject* defining_class) noexcept {
  const uintptr_t key = (reinterpret_cast<uintptr_t>(type) >> 4) ^
                        (reinterpret_cast<uintptr_t>(defining_class) >> 6);
  return super_entries[key % kSuperEntries];
}

// Sets `out` to what super(__class__, self).<name> makes of `found`, the attribute of a class
// after __class__ in the order of self's type.
int bind_super_attribute(PyObject* self, Ref found, Method& out) noexcept {
  if (is_plain_method(found.get())) {
    out.take(std::move(found), self);
    return 0;
  }
  descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
  if (get == nullptr) {
    out.take(std::move(found), nullptr);
    return 0;
  }
  Ref bound = Ref::steal(get(found.get(), self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
  if (!bound) return -1;
  out.take(std::move(bound), nullptr);
  return 0;
}

}  // namespace

int super_method(FunctionObject* function, PyObject* self, PyObject* name, Method& out) noexcept {
  static GlobalCache super_cache;
  Ref super_function =
      Ref::steal(load_global(namespaces_of(function), super_name.get(), super_cache));
  if (!super_function) return -1;
  if (super_function.get() != reinterpret_cast<PyObject*>(&PySuper_Type)) {
    // A rebound `super` is called as the source's `super()` would call it.
    Ref proxy = Ref::steal(PyObject_CallNoArgs(super_function.get()));
    if (!proxy) return -1;
    return out.read(proxy.get(), name);
  }
  // The built-in super with no arguments means super(__class__, self). The cell can be
  // rebound by code that the lookups below run, so its contents are owned.
  Ref class_ref = Ref::borrow(closure_cell_contents(function, 0));
  PyObject* defining_class = class_ref.get();
  if (defining_class == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
    return -1;
  }
  // What super(__class__, self).<name> finds for an instance: the first class after __class__
  // in the instance type's method resolution order that defines the name.
  PyTypeObject* start_type = Py_TYPE(self);
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(start_type));  // see kept_type
  SuperEntry& entry = super_entry(start_type, defining_class);
  if (entry.type == start_type && entry.defining_class == defining_class && entry.name == name &&
      version_is_current(start_type, entry.version)) {
    return bind_super_attribute(self, Ref::borrow(entry.found.get()), out);
  }
  PyObject* mro = start_type->tp_mro;
  if (PyType_Check(defining_class) &&
      PyType_IsSubtype(start_type, reinterpret_cast<PyTypeObject*>(defining_class)) && mro &&
      PyTuple_Check(mro)) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!version_is_current(start_type, start_type->tp_version_tag)) {
      PyUnstable_Type_AssignVersionTag(start_type);
    }
#endif
    const unsigned int version = start_type->tp_version_tag;
    Py_ssize_t index = 0;
    const Py_ssize_t count = PyTuple_GET_SIZE(mro);
    while (index < count && PyTuple_GET_ITEM(mro, index) != defining_class) ++index;
    Ref found;
    if (index < count && find_in_mro(mro, index + 1, name, found) && found) {
      if (version_is_current(start_type, version)) {
        entry.type = start_type;
        entry.defining_class = defining_class;
        entry.name = name;
        entry.version = version;
        entry.found.set(Py_NewRef(found.get()));
      }
      return bind_super_attribute(self, std::move(found), out);
    }
    if (PyErr_Occurred()) return -1;
  }
  // Everything else, errors included, as the super object itself does it.
  Ref proxy = Ref::steal(call_positional(super_function.get(), defining_class, self));
  if (!proxy) return -1;
  return out.read(proxy.get(), name);
}

PyObject* copy_as_dict(PyObject* value) noexcept {
  if (PyDict_CheckExact(value)) return PyDict_Copy(value);
  return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value);
}

}  // namespace vesk
