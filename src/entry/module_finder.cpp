// The module finder and loader that serve the extension's modules by dotted name, and the steps
// that make a module object ready for its body.
#include "core/errors.hpp"
#include "core/imports.hpp"
#include "core/names.hpp"
#include "entry/module_tree.hpp"

namespace vesk {

namespace {

const Name insert_name{"insert"}, append_name{"append"}, meta_path_name{"meta_path"},
    sys_name{"sys"},
    origin_name{"origin"}, is_package_name{"is_package"}, module_spec_name{"ModuleSpec"},
    importlib_machinery{"importlib.machinery"};

// Names the last two values of the call in finder_find_spec(); the order here must match the order
// there.
const KeywordNames spec_keywords{&origin_name, &is_package_name};

// Both pointers are strong references, set in new_finder() and released in finder_dealloc().
struct FinderObject {
  PyObject_HEAD
  PyObject* module_spec;  // importlib.machinery.ModuleSpec
  PyObject* origin;       // the extension's file path, or None
};

// Set after the finder has entered sys.meta_path, so a failed installation leaves it null and can
// be tried again.
PyObject* the_finder = nullptr;  // strong, for the life of the process once installed

FinderObject* as_finder(PyObject* self) noexcept { return reinterpret_cast<FinderObject*>(self); }

// Finder half of the import protocol: a name in the table becomes a ModuleSpec with this same
// object as its loader, and an unknown name gives None, so that the import system asks the next
// finder. `path` and `target` are accepted for the protocol's signature and have no effect on the
// answer.
PyObject* finder_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* keywords[] = {"fullname", "path", "target", nullptr};
  PyObject* fullname = nullptr;
  PyObject* path = nullptr;
  PyObject* target = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec",
                                   const_cast<char**>(keywords), &fullname, &path, &target)) {
    return nullptr;
  }
  const ModuleRow* row = find_module_row(fullname);
  // Null stands for both "absent" and "failed"; the error indicator tells them apart.
  if (row == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  FinderObject* finder = as_finder(self);
  // ModuleSpec(fullname, self, origin=..., is_package=...): two positional values, then the two
  // keyword values. For a package the new spec starts with an empty submodule_search_locations
  // list, which prepare_module() reuses as `__path__`.
  PyObject* call_args[] = {fullname, self, finder->origin, row->is_package ? Py_True : Py_False};
  return PyObject_Vectorcall(finder->module_spec, call_args, 2, spec_keywords.get());
}

// Returns a bare module that holds just its name. The import system sets `__spec__` and the other
// import attributes between this call and exec_module, and prepare_module() builds on them.
PyObject* finder_create_module(PyObject*, PyObject* spec) noexcept {
  Ref name = Ref::steal(PyObject_GetAttr(spec, names::name.get()));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

PyObject* finder_exec_module(PyObject* self, PyObject* module) noexcept {
  Ref name = Ref::steal(PyObject_GetAttr(module, names::dunder_name.get()));
  if (!name) return nullptr;
  const ModuleRow* row = find_module_row(name.get());
  if (row == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    PyErr_Format(PyExc_ImportError, "%R is not a module of this extension", name.get());
    return nullptr;
  }
  // Owned: storing under a name can run code (a str subclass's __hash__).
  Ref modules = Ref::borrow(PyImport_GetModuleDict());
  if (PyObject_SetItem(modules.get(), name.get(), module) < 0) return nullptr;
  if (execute_module(module, *row, self, as_finder(self)->origin) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* finder_repr(PyObject*) noexcept {
  return PyUnicode_FromString("<vesk_sdk module finder>");
}

// The type is static, so no reference to the type is given back here, unlike in a heap type's
// dealloc.
void finder_dealloc(PyObject* self) noexcept {
  FinderObject* finder = as_finder(self);
  Py_CLEAR(finder->module_spec);
  Py_CLEAR(finder->origin);
  Py_TYPE(self)->tp_free(self);
}

// find_spec takes three parameters, so it is cast to PyCFunction by way of a plain function
// pointer; METH_KEYWORDS makes the interpreter call it with all three.
PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", finder_create_module, METH_O, nullptr},
    {"exec_module", finder_exec_module, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type starts from the object header; its slots are filled in before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject finder_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int finder_type_ready() noexcept {
  // PyType_Ready sets this flag, so later calls return here without filling in the slots again.
  if (finder_type.tp_flags & Py_TPFLAGS_READY) return 0;
  finder_type.tp_name = "vesk_sdk.ModuleFinder";
  finder_type.tp_basicsize = sizeof(FinderObject);
  finder_type.tp_flags = Py_TPFLAGS_DEFAULT;
  finder_type.tp_methods = finder_methods;
  finder_type.tp_repr = finder_repr;
  finder_type.tp_dealloc = finder_dealloc;
  return PyType_Ready(&finder_type);
}

PyObject* new_finder(PyObject* origin) noexcept {
  if (finder_type_ready() < 0) return nullptr;
  PyObject* fromlist[] = {module_spec_name.get()};
  // With a non-empty fromlist the import returns importlib.machinery itself; without one it would
  // return the top package, importlib.
  Ref fromlist_tuple = Ref::steal(PyTuple_Pack(1, fromlist[0]));
  if (!fromlist_tuple) return nullptr;
  // Imported without the import hook of builtins: the kit's own imports go through it only
  // where a module body imports.
  Ref machinery = Ref::steal(
      PyImport_ImportModuleLevelObject(importlib_machinery.get(), nullptr, nullptr,
                                       fromlist_tuple.get(), 0));
  if (!machinery) return nullptr;
  Ref module_spec = Ref::steal(PyObject_GetAttr(machinery.get(), module_spec_name.get()));
  if (!module_spec) return nullptr;
  // PyObject_New leaves the two fields uninitialized. The steps that can fail come before it, so
  // finder_dealloc() cannot meet a half-filled object.
  FinderObject* finder = PyObject_New(FinderObject, &finder_type);
  if (finder == nullptr) return nullptr;
  finder->module_spec = module_spec.release();
  finder->origin = Py_NewRef(origin);
  return reinterpret_cast<PyObject*>(finder);
}

int set_attribute(PyObject* module, const Name& name, PyObject* value) noexcept {
  return PyObject_SetAttr(module, name.get(), value);
}

// The attributes every module of the tree holds before its first statement.
int prepare_module(PyObject* module, const ModuleRow& row, PyObject* loader,
                   PyObject* origin) noexcept {
  Ref name = Ref::steal(PyUnicode_FromString(row.name));
  if (!name) return -1;
  Ref package;
  // A package is its own `__package__`. For "vesk_sdk.node.codec" the last dot is at index 13, and
  // the first 13 characters give "vesk_sdk.node".
  if (row.is_package) {
    package = Ref::borrow(name.get());
  } else {
    Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
    if (dot < 0) return -1;
    package = Ref::steal(PyUnicode_Substring(name.get(), 0, dot));
    if (!package) return -1;
  }
  if (set_attribute(module, names::dunder_package, package.get()) < 0) return -1;

  // A new module object holds None here until the import system gives it a spec, so the steps
  // below allow for None.
  Ref spec = Ref::steal(PyObject_GetAttr(module, names::dunder_spec.get()));
  if (!spec) return -1;
  if (row.is_package) {
    Ref locations;
    if (spec.get() != Py_None) {
      locations = Ref::steal(PyObject_GetAttr(spec.get(), names::submodule_search_locations.get()));
      if (!locations) return -1;
    }
    // A list that the spec already has is kept, so `__path__` and the spec share one object. An
    // empty list is enough, because the finder goes by full name and ignores the path.
    if (!locations || !PyList_Check(locations.get())) {
      locations = Ref::steal(PyList_New(0));
      if (!locations) return -1;
    }
    if (set_attribute(module, names::dunder_path, locations.get()) < 0) return -1;
    // Storing the list marks the spec as a package's, which makes its `parent` agree with the
    // `__package__` set above.
    if (spec.get() != Py_None &&
        PyObject_SetAttr(spec.get(), names::submodule_search_locations.get(), locations.get()) <
            0) {
      return -1;
    }
  }
  // A missing loader and a loader of None are treated alike and replaced; one that the import
  // system has set stays.
  Ref current_loader = Ref::steal(PyObject_GetAttr(module, names::dunder_loader.get()));
  if (!current_loader) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
  }
  if ((!current_loader || current_loader.get() == Py_None) &&
      set_attribute(module, names::dunder_loader, loader) < 0) {
    return -1;
  }
  if (set_attribute(module, names::dunder_file, origin) < 0) return -1;
  return set_attribute(module, names::dunder_cached, Py_None);
}

// A failed root package leaves nothing registered under its name.
void forget_module(PyObject* module) noexcept {
  PendingError keep;
  Ref name = Ref::steal(PyObject_GetAttr(module, names::dunder_name.get()));
  if (!name) return;
  Ref modules = Ref::borrow(PyImport_GetModuleDict());
  Ref registered = Ref::steal(PyObject_GetItem(modules.get(), name.get()));
  if (registered) PyObject_DelItem(modules.get(), name.get());
}

}  // namespace

int execute_module(PyObject* module, const ModuleRow& row, PyObject* loader,
                   PyObject* origin) noexcept {
  int result = prepare_module(module, row, loader, origin);
  if (result == 0) {
    Ref builtins = Ref::steal(builtins_namespace());
    Ref globals = Ref::borrow(PyModule_GetDict(module));
    result = builtins && globals ? row.body({globals.get(), builtins.get()}) : -1;
  }
  // A reload is left registered: the interpreter's reload re-registers the module afterwards
  // and would otherwise replace the body's error by its own KeyError.
  if (result < 0 && &row == &root_module_row()) {
    bool first_load;
    {
      PendingError keep;
      first_load = module_is_initializing(module);
    }
    if (first_load) forget_module(module);
  }
  return result;
}

PyObject* installed_finder() noexcept { return the_finder; }

int install_module_finder(PyObject* origin) noexcept {
  // A later call changes nothing, even with another origin.
  if (the_finder != nullptr) return 0;
  Ref finder = Ref::steal(new_finder(origin));
  if (!finder) return -1;
  // Read through the sys module, so that a failure to read it is reported as it happened.
  Ref sys_module = Ref::steal(PyImport_GetModule(sys_name.get()));
  if (!sys_module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "lost sys");
    return -1;
  }
  Ref meta_path_list = Ref::steal(PyObject_GetAttr(sys_module.get(), meta_path_name.get()));
  if (!meta_path_list) return -1;
  PyObject* meta_path = meta_path_list.get();
  Py_ssize_t size = PyObject_Size(meta_path);
  if (size < 0) return -1;
  Ref done;
  // In a standard interpreter the first two entries find built-in and frozen modules, and the
  // third searches the file system. Index 2 puts this finder ahead of the file search: with three
  // entries, it becomes the third of four. A shorter list gets it at the end.
  if (size < 2) {
    done = Ref::steal(PyObject_CallMethodOneArg(meta_path, append_name.get(), finder.get()));
  } else {
    Ref index = Ref::steal(PyLong_FromLong(2));
    if (!index) return -1;
    PyObject* args[] = {meta_path, index.get(), finder.get()};
    // The count of 3 includes the list itself, which is the method's self.
    done = Ref::steal(PyObject_VectorcallMethod(insert_name.get(), args,
                                                3, nullptr));
  }
  if (!done) return -1;
  the_finder = finder.release();
  return 0;
}

}  // namespace vesk
