#include "core/calls.hpp"

#include "core/optional.hpp"

namespace vesk {

namespace {

const Name super_name{"super"};

// Whether `found` is called as a method of its instance: a function of any kind and no data
// descriptor, so that attribute lookup would only bind it.
bool is_plain_method(PyObject* found) noexcept {
  PyTypeObject* type = Py_TYPE(found);
  return PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR) && type->tp_descr_set == nullptr;
}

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

// Whether `version` is the type's version tag still; 0 is never a valid tag.
bool version_is_current(PyTypeObject* type, unsigned int version) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return version != 0 && type->tp_version_tag == version;
#else
  return version != 0 && type->tp_version_tag == version &&
         PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// find_in_mro over the whole order of `type`, remembered in `cache` while the type is unchanged.
// The cache holds the value borrowed, as the interpreter's own type cache does: while the tag
// is the same, no class of the order has changed, so the dict that holds the value still does.
bool type_lookup(PyTypeObject* type, PyObject* name, TypeLookupCache& cache,
                 Ref& found) noexcept {
  if (cache.type == type && version_is_current(type, cache.version)) {
    found = Ref::borrow(cache.found);
    return true;
  }
  // The lookup can run code that gives the instance another class and so frees this one.
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
#if PY_VERSION_HEX >= 0x030C0000
  // A type that the interpreter has not looked anything up in yet may have no version tag.
  if (!version_is_current(type, type->tp_version_tag)) PyUnstable_Type_AssignVersionTag(type);
#endif
  // The tag is taken before the lookup: code that the lookup runs and that changes a class of
  // the order renews it, and then the result is not remembered.
  const unsigned int version = type->tp_version_tag;
  const bool cacheable = version_is_current(type, version);
  if (!find_in_mro(type->tp_mro, 0, name, found)) return false;
  if (cacheable && version_is_current(type, version)) cache = {type, version, found.get()};
  return true;
}

// The instance's own __dict__, or NULL (no error) when its type gives it none. New reference.
PyObject* instance_dict(PyObject* owner) noexcept {
  if (Py_TYPE(owner)->tp_dictoffset == 0) return nullptr;
  return PyObject_GenericGetDict(owner, nullptr);
}

// Whether the instance's own __dict__ holds `name`: 1, 0, or -1 on error.
int instance_defines(PyObject* owner, PyObject* name) noexcept {
  Ref dict = Ref::steal(instance_dict(owner));
  if (!dict) return PyErr_Occurred() ? -1 : 0;
  return PyDict_Contains(dict.get(), name);
}

}  // namespace

int Method::read(PyObject* owner, PyObject* name) noexcept {
  take(Ref::steal(PyObject_GetAttr(owner, name)), nullptr);
  return callable_ ? 0 : -1;
}

PyObject* read_attribute(PyObject* owner, PyObject* name, TypeLookupCache& cache) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  Ref found;
  if (type->tp_getattro == PyObject_GenericGetAttr && type_lookup(type, name, cache, found) &&
      (!found || Py_TYPE(found.get())->tp_descr_set == nullptr)) {
    Ref dict = Ref::steal(instance_dict(owner));
    if (dict) {
      PyObject* value = PyDict_GetItemWithError(dict.get(), name);
      if (value != nullptr) return Py_NewRef(value);
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return PyObject_GetAttr(owner, name);
}

int Method::lookup(PyObject* owner, PyObject* name, TypeLookupCache& cache) noexcept {
  PyTypeObject* type = Py_TYPE(owner);
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    Ref found;
    if (type_lookup(type, name, cache, found)) {
      if (found && is_plain_method(found.get())) {
        int shadowed = instance_defines(owner, name);
        if (shadowed < 0) return -1;
        if (!shadowed) {
          take(std::move(found), owner);
          return 0;
        }
      }
    } else if (PyErr_Occurred()) {
      return -1;
    }
  }
  return read(owner, name);
}

int super_method(FunctionObject* function, PyObject* self, PyObject* name, Method& out) noexcept {
  Ref super_function = Ref::steal(load_global(namespaces_of(function), super_name.get()));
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
  Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(start_type));  // __class__ may change
  PyObject* mro = start_type->tp_mro;
  if (PyType_Check(defining_class) &&
      PyType_IsSubtype(start_type, reinterpret_cast<PyTypeObject*>(defining_class)) && mro &&
      PyTuple_Check(mro)) {
    Py_ssize_t index = 0;
    const Py_ssize_t count = PyTuple_GET_SIZE(mro);
    while (index < count && PyTuple_GET_ITEM(mro, index) != defining_class) ++index;
    Ref found;
    if (index < count && find_in_mro(mro, index + 1, name, found) && found) {
      if (is_plain_method(found.get())) {
        out.take(std::move(found), self);
        return 0;
      }
      descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
      if (get == nullptr) {
        out.take(std::move(found), nullptr);
        return 0;
      }
      Ref bound = Ref::steal(get(found.get(), self, reinterpret_cast<PyObject*>(start_type)));
      if (!bound) return -1;
      out.take(std::move(bound), nullptr);
      return 0;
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
