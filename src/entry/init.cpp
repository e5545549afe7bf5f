// The extension's entry: the module definition of `vesk_sdk` with its one execution step.
#include "core/function.hpp"
#include "core/names.hpp"
#include "entry/module_tree.hpp"

namespace vesk {

namespace {

// New reference to the path the interpreter loaded the extension from, or None.
PyObject* extension_origin(PyObject* module) noexcept {
  PyObject* origin = PyModule_GetFilenameObject(module);
  if (origin == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Clear();  // loaded from no file
    return Py_NewRef(Py_None);
  }
  return origin;
}

// Runs on the module the interpreter created for `vesk_sdk`: installs the module finder once
// per process, makes the module a package and runs its body. Later imports and reloads of
// `vesk_sdk` are served by the finder.
int execute_root(PyObject* module) noexcept {
  if (Name::intern_all() < 0 || function_type_ready() < 0) return 1;
  Ref origin = Ref::steal(extension_origin(module));
  if (!origin || install_module_finder(origin.get()) < 0) return 1;
  return execute_module(module, root_module_row(), installed_finder(), origin.get()) < 0 ? 1 : 0;
}

PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute_root)},
    {0, nullptr},
};

PyModuleDef root_definition = {
    PyModuleDef_HEAD_INIT,
    "vesk_sdk",  // m_name
    nullptr,     // m_doc: the body binds __doc__
    0,           // m_size: no module state
    nullptr,     // m_methods
    root_slots,  // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

}  // namespace

}  // namespace vesk

PyMODINIT_FUNC PyInit_vesk_sdk() { return PyModuleDef_Init(&vesk::root_definition); }
