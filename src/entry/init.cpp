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

// The kit serves one interpreter per process: its module finder, interned names, keyword
// tuples, types and call-site memories are made once, by and for the main interpreter that
// first runs the execution step, and are of no use to any other interpreter.
enum class Service { not_started, serving, ended };
Service service = Service::not_started;

// Runs at the end of Py_FinalizeEx, when no Python API may be used: the objects made for the
// finalized interpreter are gone with it, so an interpreter initialised later is refused.
void end_service() noexcept { service = Service::ended; }

void refuse(const char* message) noexcept {
  Ref text = Ref::steal(PyUnicode_FromString(message));
  Ref name = Ref::steal(PyUnicode_FromString("vesk_sdk"));
  if (text && name) PyErr_SetImportError(text.get(), name.get(), nullptr);
}

// Whether this interpreter may use the kit; otherwise an ImportError is set. Checked before
// the kit makes or touches anything of its process-wide state.
bool may_serve() noexcept {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    refuse("vesk_sdk cannot be imported in a subinterpreter: it serves only the main "
           "interpreter of a process");
    return false;
  }
  if (service == Service::ended) {
    refuse("vesk_sdk cannot be imported again after the interpreter was finalized: it serves "
           "one interpreter per process, the first one that imported it");
    return false;
  }
  if (service == Service::not_started) {
    if (Py_AtExit(end_service) < 0) {
      refuse("vesk_sdk cannot be imported: no room to register its exit function");
      return false;
    }
    service = Service::serving;
  }
  return true;
}

// Runs on the module the interpreter created for `vesk_sdk`: installs the module finder once
// per process, makes the module a package and runs its body. Later imports and reloads of
// `vesk_sdk` are served by the finder.
int execute_root(PyObject* module) noexcept {
  if (!may_serve()) return 1;
  if (Name::intern_all() < 0 || function_type_ready() < 0) return 1;
  Ref origin = Ref::steal(extension_origin(module));
  if (!origin || install_module_finder(origin.get()) < 0) return 1;
  return execute_module(module, root_module_row(), installed_finder(), origin.get()) < 0 ? 1 : 0;
}

PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute_root)},
#if PY_VERSION_HEX >= 0x030C0000
    // Isolated subinterpreters are refused by the interpreter itself, before the module exists;
    // the legacy kind, which the interpreter lets load it, by the execution step.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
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
