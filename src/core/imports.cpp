#include "core/imports.hpp"

#include "core/names.hpp"
#include "core/optional.hpp"

namespace vesk {

namespace {

// The source import: `__import__(source, globals, None, fromlist, 0)`. With a non-empty
// from-list the result is the source module itself. New reference.
PyObject* source_import(const Namespaces& scope, PyObject* source, PyObject* fromlist) noexcept {
  // Looked up on each import, so a replacement installed in the built-ins dict is used.
  PyObject* import = PyDict_GetItemWithError(scope.builtins, names::dunder_import.get());
  if (import == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return nullptr;
  }
  Ref import_function = Ref::borrow(import);  // the dict may change while it runs
  Ref level = Ref::steal(PyLong_FromLong(0));
  if (!level) return nullptr;
  PyObject* args[] = {source, scope.globals, Py_None, fromlist, level.get()};
  return PyObject_Vectorcall(import_function.get(), args, 5, nullptr);
}

// ImportError(message, name=module_name, path=path) with `name_from` set where the running
// interpreter sets it; NULL values are left unset.
void set_import_error(PyObject* message, PyObject* module_name, PyObject* path,
                      [[maybe_unused]] PyObject* name) noexcept {
  Ref error = Ref::steal(PyObject_CallOneArg(PyExc_ImportError, message));
  if (!error) return;
  PyObject* attrs[][2] = {{names::name.get(), module_name},
                          {names::path.get(), path},
#if PY_VERSION_HEX >= 0x030C0000
                          {names::name_from.get(), name},
#endif
  };
  for (auto& [attr, value] : attrs) {
    if (value != nullptr && PyObject_SetAttr(error.get(), attr, value) < 0) return;
  }
  PyErr_SetObject(PyExc_ImportError, error.get());
}

#if PY_VERSION_HEX >= 0x030E0000
const Name has_location{"has_location"}, origin_attr{"origin"};

// The location a module's __spec__ gives: its origin when it has a location and the origin is a
// str. 1 with a new reference in `origin`, 0 for none, -1 on error.
int spec_file_origin(PyObject* spec, Ref& origin) noexcept {
  Ref located = Ref::steal(optional_attr(spec, has_location.get()));
  if (!located) return PyErr_Occurred() ? -1 : 0;
  int truth = PyObject_IsTrue(located.get());
  if (truth <= 0) return truth;
  Ref value = Ref::steal(optional_attr(spec, origin_attr.get()));
  if (!value) return PyErr_Occurred() ? -1 : 0;
  if (!PyUnicode_Check(value.get())) return 0;
  origin = std::move(value);
  return 1;
}

// The "cannot import name" ImportError as this interpreter gives it: the module's location
// comes from its __spec__ (its __file__ only when that names none). The interpreter's hints for
// a module that may shadow another rest on start-up settings the C API does not offer.
void set_cannot_import(PyObject* module, PyObject* name, PyObject* module_name,
                       PyObject* shown_name) noexcept {
  Ref spec = Ref::steal(optional_attr(module, names::dunder_spec.get()));
  if (!spec) {
    if (PyErr_Occurred()) return;
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "cannot import name %R from %R (unknown location)", name, shown_name));
    if (message) set_import_error(message.get(), module_name, nullptr, name);
    return;
  }
  Ref origin;
  if (spec_file_origin(spec.get(), origin) < 0) return;
  if (!origin && PyModule_Check(module)) {
    origin = Ref::steal(PyModule_GetFilenameObject(module));
    if (!origin) {
      if (!PyErr_ExceptionMatches(PyExc_SystemError)) return;
      PyErr_Clear();  // the module has no __file__
    }
  }
  Ref flag = Ref::steal(optional_attr(spec.get(), names::initializing.get()));
  int initializing = 0;
  if (flag) {
    initializing = PyObject_IsTrue(flag.get());
    if (initializing < 0) return;
  } else if (PyErr_Occurred()) {
    return;
  }
  Ref message;
  if (initializing) {
    message = Ref::steal(
        origin ? PyUnicode_FromFormat("cannot import name %R from partially initialized module "
                                      "%R (most likely due to a circular import) (%S)",
                                      name, shown_name, origin.get())
               : PyUnicode_FromFormat("cannot import name %R from partially initialized module "
                                      "%R (most likely due to a circular import)",
                                      name, shown_name));
  } else {
    message = Ref::steal(
        origin ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown_name,
                                      origin.get())
               : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                      shown_name));
  }
  if (message) set_import_error(message.get(), module_name, origin.get(), name);
}
#else
// The "cannot import name" ImportError as this interpreter gives it: the module's location is
// its __file__.
void set_cannot_import(PyObject* module, PyObject* name, PyObject* module_name,
                       PyObject* shown_name) noexcept {
  Ref path = Ref::steal(PyModule_GetFilenameObject(module));
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    path.reset();
  }
  Ref message;
  if (!path) {
    message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              name, shown_name));
  } else if (module_is_initializing(module)) {
    message = Ref::steal(PyUnicode_FromFormat(
        "cannot import name %R from partially initialized module %R "
        "(most likely due to a circular import) (%S)",
        name, shown_name, path.get()));
  } else {
    message = Ref::steal(
        PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown_name, path.get()));
  }
  if (message) set_import_error(message.get(), module_name, path.get(), name);
}
#endif

// Raises the interpreter's "cannot import name" ImportError for `name` of `module`, whose
// __name__ is `module_name` (NULL when it has none that is a str).
void raise_cannot_import(PyObject* module, PyObject* name, PyObject* module_name) noexcept {
  if (module_name != nullptr) {
    set_cannot_import(module, name, module_name, module_name);
    return;
  }
  Ref unknown = Ref::steal(PyUnicode_FromString("<unknown module name>"));
  if (unknown) set_cannot_import(module, name, nullptr, unknown.get());
}

// The from-import step: the attribute, else the submodule `<module>.<name>` from sys.modules,
// else ImportError. New reference.
PyObject* import_from(PyObject* module, PyObject* name) noexcept {
  PyObject* value = optional_attr(module, name);
  if (value != nullptr || PyErr_Occurred()) return value;
#if PY_VERSION_HEX >= 0x030E0000
  // A failure to read __name__ passes out; a missing or non-str one means "unknown".
  Ref module_name = Ref::steal(optional_attr(module, names::dunder_name.get()));
  if (!module_name && PyErr_Occurred()) return nullptr;
#else
  Ref module_name = Ref::steal(PyObject_GetAttr(module, names::dunder_name.get()));
#endif
  if (module_name && PyUnicode_Check(module_name.get())) {
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
    if (!full_name) return nullptr;
    value = PyImport_GetModule(full_name.get());
    if (value != nullptr || PyErr_Occurred()) return value;
  } else {
    PyErr_Clear();
    module_name.reset();
  }
  raise_cannot_import(module, name, module_name.get());
  return nullptr;
}

}  // namespace

// Failures are cleared and count as false, because the answer only selects the wording of another
// error.
bool module_is_initializing(PyObject* module) noexcept {
  Ref spec = Ref::steal(PyObject_GetAttr(module, names::dunder_spec.get()));
  if (!spec) {
    PyErr_Clear();
    return false;
  }
  Ref flag = Ref::steal(PyObject_GetAttr(spec.get(), names::initializing.get()));
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  int truth = PyObject_IsTrue(flag.get());
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

// Interned names speed up later dict lookups. The tuple takes over each reference, and if a name
// fails, dropping the tuple releases those already stored.
PyObject* name_tuple(NameList names) noexcept {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!tuple) return nullptr;
  Py_ssize_t index = 0;
  for (const char* text : names) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), index++, name);
  }
  return tuple.release();
}

// Names are bound one at a time in list order, so if the third cannot be imported, the first two
// remain in the module's dict.
int import_names(const Namespaces& scope, const char* source, NameList names) noexcept {
  Ref source_name = Ref::steal(PyUnicode_InternFromString(source));
  if (!source_name) return -1;
  Ref fromlist = Ref::steal(name_tuple(names));
  if (!fromlist) return -1;
  Ref module = Ref::steal(source_import(scope, source_name.get(), fromlist.get()));
  if (!module) return -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(fromlist.get(), i);
    Ref value = Ref::steal(import_from(module.get(), name));
    if (!value || PyDict_SetItem(scope.globals, name, value.get()) < 0) return -1;
  }
  return 0;
}

// Stores the names in the order given, without checking that they are bound in `globals`.
int bind_export_list(PyObject* globals, NameList names) noexcept {
  Ref exports = Ref::steal(name_tuple(names));
  if (!exports) return -1;
  return PyDict_SetItem(globals, names::dunder_all.get(), exports.get());
}

int bind_text(PyObject* globals, const char* name, const char* text) noexcept {
  Ref value = Ref::steal(PyUnicode_FromString(text));
  if (!value) return -1;
  return PyDict_SetItemString(globals, name, value.get());
}

}  // namespace vesk
