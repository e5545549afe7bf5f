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
  if (value != nullptr || PyErr_Occurred()) return value;
  value = dict_item(scope.builtins, name);
  if (value != nullptr || PyErr_Occurred()) return value;
  set_name_error(name);
  return nullptr;
}

#if PY_VERSION_HEX >= 0x030C0000
// Renewed before any change of a watched dict, so a cache filled earlier no longer matches.
uint64_t namespace_generation = 1;
#endif

namespace {

#if defined(VESK_GLOBAL_CACHE) && PY_VERSION_HEX >= 0x030C0000
int watcher_id = -1;
PyInterpreterState* watcher_interpreter = nullptr;

int namespace_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++namespace_generation;
  return 0;
}

// Whether both dicts are watched; a failure (no watcher left) only turns the caching off.
bool watch(PyObject* globals, PyObject* builtins) noexcept {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (watcher_id < 0 || watcher_interpreter != interpreter) {
    watcher_id = PyDict_AddWatcher(namespace_changed);
    watcher_interpreter = interpreter;
    ++namespace_generation;
    if (watcher_id < 0) {
      PyErr_Clear();
      return false;
    }
  }
  if (PyDict_Watch(watcher_id, globals) < 0 ||
      (builtins != nullptr && PyDict_Watch(watcher_id, builtins) < 0)) {
    PyErr_Clear();
    return false;
  }
  return true;
}
#elif defined(VESK_GLOBAL_CACHE)
uint64_t version_of(PyObject* dict) noexcept {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

}  // namespace

uint64_t dict_stamp(PyObject* dict) noexcept {
#if !defined(VESK_INSTANCE_DICT_CACHE)
  // 3.13 stores some instance attributes straight into the values that an instance shares with
  // its dict once it has one, without telling the dict's watchers: such dicts cannot be followed.
  (void)dict;
  return 0;
#elif PY_VERSION_HEX >= 0x030C0000
  if (!PyDict_CheckExact(dict) || !watch(dict, nullptr)) return 0;
  return namespace_generation;
#else
  return PyDict_CheckExact(dict) ? version_of(dict) : 0;
#endif
}

PyObject* load_global_filling(const Namespaces& scope, PyObject* name,
                              GlobalCache& cache) noexcept {
#ifdef VESK_GLOBAL_CACHE
  cache.globals = nullptr;
  if (!PyDict_CheckExact(scope.globals) || !PyDict_CheckExact(scope.builtins)) {
    return load_global(scope, name);
  }
#if PY_VERSION_HEX >= 0x030C0000
  if (!watch(scope.globals, scope.builtins)) return load_global(scope, name);
#endif
  // The value found is in its dict now: no code runs between the lookup and the stamp.
  bool from_globals = true;
  PyObject* value = dict_item(scope.globals, name);
  if (value == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    from_globals = false;
    value = dict_item(scope.builtins, name);
    if (value == nullptr) {
      if (!PyErr_Occurred()) set_name_error(name);
      return nullptr;
    }
  }
  cache.globals = scope.globals;
  cache.builtins = scope.builtins;
  cache.value = value;
#if PY_VERSION_HEX >= 0x030C0000
  (void)from_globals;
  cache.generation = namespace_generation;
#else
  cache.globals_version = version_of(scope.globals);
  cache.builtins_version = from_globals ? 0 : version_of(scope.builtins);
#endif
  return value;
#else
  (void)cache;
  return load_global(scope, name);
#endif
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
