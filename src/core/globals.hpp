// Global-name lookup as a function body does it: the module namespace, then the built-ins.
#pragma once

#include "core/ref.hpp"

namespace vesk {

// Borrowed namespaces of one module body, or of one function of it.
struct Namespaces {
  PyObject* globals;   // the module's dict
  PyObject* builtins;  // the dict of the interpreter's builtins module
};

// New reference to the value of `name`, or NULL with the interpreter's NameError set.
PyObject* load_global(const Namespaces& scope, PyObject* name) noexcept;

// One use site's memory of a global name's value, valid while neither namespace has changed
// since it was filled. 3.12+: every dict the caches read from is watched by the kit's one dict
// watcher, which renews a process-wide generation before any change or deallocation of a
// watched dict; 3.11: the dicts' own version tags, which every change renews from a counter
// shared by all dicts, so a dict at a reused address never matches.
struct GlobalCache {
  PyObject* globals = nullptr;   // identities only, compared and never dereferenced
  PyObject* builtins = nullptr;
  PyObject* value = nullptr;     // borrowed from one of the dicts while they are unchanged
#if PY_VERSION_HEX >= 0x030C0000
  uint64_t generation = 0;       // 0: empty
#else
  uint64_t globals_version = 0;  // 0: empty
  uint64_t builtins_version = 0;  // 0: the value came from globals, builtins do not matter
#endif
};

// A stamp of an instance dict as it is now, for caches of what it holds: 0 when the dict cannot
// be followed (always on 3.13). On 3.12+ the dict is watched from now on.
uint64_t dict_stamp(PyObject* dict) noexcept;
// Whether `dict` is unchanged since `stamp` was taken from it (and it has not been freed).
inline bool dict_stamp_holds(PyObject* dict, uint64_t stamp) noexcept;

// What the caches may remember: global names (on builds with the GIL), and what instance dicts
// hold (not on 3.13, where some attribute stores change a dict without telling its watchers).
#if !defined(Py_GIL_DISABLED)
#define VESK_GLOBAL_CACHE 1
#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#define VESK_INSTANCE_DICT_CACHE 1
#endif
#endif

// load_global without the cache's hit: looks the name up and fills `cache`.
PyObject* load_global_filling(const Namespaces& scope, PyObject* name, GlobalCache& cache) noexcept;

// load_global, remembered in `cache` while the namespaces stay as they were.
inline PyObject* load_global(const Namespaces& scope, PyObject* name,
                             GlobalCache& cache) noexcept;

// New reference to the dict of the interpreter's builtins module (taken from sys.modules, so
// that no import hook runs for it).
PyObject* builtins_namespace() noexcept;

// Sets the NameError the interpreter raises for an unbound global name.
void set_name_error(PyObject* name) noexcept;

#if PY_VERSION_HEX >= 0x030C0000
extern uint64_t namespace_generation;
inline bool dict_stamp_holds(PyObject*, uint64_t stamp) noexcept {
  return stamp == namespace_generation;
}
#else
inline bool dict_stamp_holds(PyObject* dict, uint64_t stamp) noexcept {
  return stamp != 0 && reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == stamp;
}
#endif

inline PyObject* load_global(const Namespaces& scope, PyObject* name,
                             GlobalCache& cache) noexcept {
#ifdef VESK_GLOBAL_CACHE
  if (cache.globals == scope.globals && cache.builtins == scope.builtins) [[likely]] {
#if PY_VERSION_HEX >= 0x030C0000
    if (cache.generation == namespace_generation) [[likely]] return Py_NewRef(cache.value);
#else
    if (dict_stamp_holds(scope.globals, cache.globals_version) &&
        (cache.builtins_version == 0 ||
         dict_stamp_holds(scope.builtins, cache.builtins_version))) [[likely]] {
      return Py_NewRef(cache.value);
    }
#endif
  }
#endif
  return load_global_filling(scope, name, cache);
}

}  // namespace vesk
