#include "core/function.hpp"

#include "core/binding.hpp"
#include "core/errors.hpp"
#include "core/optional.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstring>

namespace vesk {

namespace {

// Code flags of a function compiled in a module under `from __future__ import annotations`.
constexpr int kCodeOptimized = 0x1, kCodeNewLocals = 0x2, kCodeNested = 0x10;
constexpr int kCodeFutureAnnotations = 0x1000000;
// Size of the inline array in BoundArguments. A definition with more parameters would write past
// that array, so this limit must grow before such a definition is added.
constexpr size_t kMaxParameters = 16;

const Name code_replace{"replace"}, co_argcount{"co_argcount"},
    co_posonlyargcount{"co_posonlyargcount"},
    co_kwonlyargcount{"co_kwonlyargcount"}, co_nlocals{"co_nlocals"},
    co_varnames{"co_varnames"}, co_freevars{"co_freevars"}, co_flags{"co_flags"},
    co_qualname{"co_qualname"}, co_filename{"co_filename"}, return_key{"return"},
    class_name{"__class__"}, dict_name{"__dict__"};

// The cast is unchecked: callers pass only objects of function_type, whose struct begins with the
// object header.
FunctionObject* as_function(PyObject* self) noexcept {
  return reinterpret_cast<FunctionObject*>(self);
}

// Strong references of one call's bound parameters, released when the call ends.
class BoundArguments {
 public:
  explicit BoundArguments(size_t count) noexcept : count_(count) {}
  // A copy would release the same references a second time.
  BoundArguments(const BoundArguments&) = delete;
  BoundArguments& operator=(const BoundArguments&) = delete;
  ~BoundArguments() {
    for (size_t i = 0; i < count_; ++i) Py_XDECREF(slots_[i]);
  }
  PyObject** slots() noexcept { return slots_; }

 private:
  size_t count_;
  // Zeroed at the start, so that the destructor skips the slots that binding did not reach when it
  // fails part way.
  PyObject* slots_[kMaxParameters] = {};
};

void add_traceback_entry(FunctionObject* function) noexcept;

PyObject* run_body(FunctionObject* function, PyObject* const* args) noexcept {
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = function->def->body(function, args);
  Py_LeaveRecursiveCall();
  // An error leaving the body passes through this function's frame, as it would leave a
  // source function's: its traceback gains an entry for it.
  if (result == nullptr) [[unlikely]] add_traceback_entry(function);
  return result;
}

// Whether a call passes every parameter, positional ones by position and keyword-only ones by
// keyword in parameter order: then the caller's argument vector is the bound parameters.
bool passes_every_parameter_in_order(const FunctionDef& def, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
  // Take two positional parameters `self, a` and one keyword-only `b`. A call with two positional
  // arguments and `b=3` has nargs 2 and one keyword, 2 + 1 = 3 parameters, and the vector already
  // reads self, a, b. Omitting `b`, or passing `a` by keyword, fails a test here and goes to
  // bind_call.
  if (nargs != def.positional_count) return false;
  const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs + keyword_count != static_cast<Py_ssize_t>(def.parameters.size())) return false;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    // Names are compared by identity, which is cheap and needs no error handling. An equal name
    // held in a different string object only sends the call to the slower path, so the result
    // stays correct.
    if (PyTuple_GET_ITEM(kwnames, k) != def.parameters[nargs + k].name->get()) return false;
  }
  return true;
}

}  // namespace

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
  FunctionObject* function = as_function(callable);
  // function_clear sets globals to NULL when the collector breaks a cycle, yet other objects of
  // that cycle may still call the function while they are torn down. The body needs its
  // namespaces, so the call stops here with an exception.
  if (function->globals == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "function called after it was cleared");
    return nullptr;
  }
  // The raw count may carry the vectorcall offset flag in its top bit; the macro strips it.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // The caller keeps its arguments alive for the call, so the common shape needs no copy.
  if (passes_every_parameter_in_order(*function->def, nargs, kwnames)) {
    return run_body(function, args);
  }
  BoundArguments bound(function->def->parameters.size());
  // On failure the destructor of `bound` still releases whatever slots were filled.
  if (bind_call(function, args, nargs, kwnames, bound.slots()) < 0) return nullptr;
  return run_body(function, bound.slots());
}

namespace {

// Gives method binding: reading the function through an instance yields a bound method, while
// reading it through the class passes a NULL instance and yields the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// Uses the current qualified name, so an assignment to __qualname__ shows here. set_text keeps
// that field a string, which %U requires.
PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Reports the owned references through which a cycle can run, so that the collector can find it. A
// new owned field that can take part in a cycle belongs here and in function_clear, and
// make_function must initialise it before tracking starts. The weakref list is not owned and stays
// out.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->globals);
  Py_VISIT(f->builtins);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->closure);
  Py_VISIT(f->code);
  Py_VISIT(f->type_params);
#if PY_VERSION_HEX >= 0x030E0000
  Py_VISIT(f->annotate);
#endif
  Py_VISIT(f->dict);
  return 0;
}

// Breaks cycles; the name, qualified name and code stay, so repr and errors still work.
int function_clear(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->builtins);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->type_params);
#if PY_VERSION_HEX >= 0x030E0000
  Py_CLEAR(f->annotate);
#endif
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->code);
  Py_CLEAR(f->file);
  Py_CLEAR(f->frame_code);
  PyObject_GC_Del(self);
}

// The qualified name the compiler gives a function's code. An annotate function's code is
// named as if it stood in the class body beside the method it annotates.
PyObject* code_qualname(const FunctionObject* f) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  if (f->def->kind == FunctionKind::annotate && f->annotated != nullptr) {
    const char* qualname = f->annotated->qualname;
    const char* last_dot = std::strrchr(qualname, '.');
    if (last_dot == nullptr) return PyUnicode_FromString("__annotate__");
    return PyUnicode_FromFormat("%.*s.__annotate__", static_cast<int>(last_dot - qualname),
                                qualname);
  }
#endif
  return PyUnicode_FromString(f->def->qualname);
}

// __code__: an empty code object of the interpreter's, given this function's parameters, so
// that inspect reads the same signature as for the source function. Built on first access.
PyObject* build_code(FunctionObject* f) noexcept {
  const FunctionDef& def = *f->def;
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<unknown>", def.name, 1)));
  if (!empty) return nullptr;
  const Py_ssize_t total = static_cast<Py_ssize_t>(def.parameters.size());
  Ref varnames = Ref::steal(PyTuple_New(total));
  if (!varnames) return nullptr;
  for (Py_ssize_t i = 0; i < total; ++i) {
    PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(def.parameters[i].name->get()));
  }
  Ref freevars = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.free_variables.size())));
  if (!freevars) return nullptr;
  for (size_t i = 0; i < def.free_variables.size(); ++i) {
    PyTuple_SET_ITEM(freevars.get(), static_cast<Py_ssize_t>(i),
                     Py_NewRef(def.free_variables[i]->get()));
  }
  int flags = kCodeOptimized | kCodeNewLocals | kCodeFutureAnnotations |
              (def.kind == FunctionKind::lambda ? kCodeNested : 0);
#if PY_VERSION_HEX >= 0x030E0000
  // The compiler marks code with a documentation string, and the code of a function defined
  // directly in a class body.
  if (def.doc != nullptr) flags |= CO_HAS_DOCSTRING;
  if (def.kind == FunctionKind::method) flags |= CO_METHOD;
#endif
  Ref argcount = Ref::steal(PyLong_FromLong(def.positional_count));
  Ref posonlycount = Ref::steal(PyLong_FromLong(def.positional_only_count));
  Ref kwonlycount = Ref::steal(PyLong_FromSsize_t(total - def.positional_count));
  Ref nlocals = Ref::steal(PyLong_FromSsize_t(total));
  Ref flag_value = Ref::steal(PyLong_FromLong(flags));
  Ref qualname = Ref::steal(code_qualname(f));
  if (!argcount || !posonlycount || !kwonlycount || !nlocals || !flag_value || !qualname) {
    return nullptr;
  }
  Ref keywords = Ref::steal(PyTuple_Pack(8, co_argcount.get(), co_posonlyargcount.get(),
                                         co_kwonlyargcount.get(), co_nlocals.get(),
                                         co_varnames.get(), co_freevars.get(), co_flags.get(),
                                         co_qualname.get()));
  if (!keywords) return nullptr;
  Ref replace = Ref::steal(PyObject_GetAttr(empty.get(), code_replace.get()));
  if (!replace) return nullptr;
  PyObject* values[] = {argcount.get(),     posonlycount.get(), kwonlycount.get(),
                        nlocals.get(),      varnames.get(),     freevars.get(),
                        flag_value.get(),   qualname.get()};
  return PyObject_Vectorcall(replace.get(), values, 0, keywords.get());
}

// The code object with the file name the function was made with: any str, taken as it is.
PyObject* with_file_name(PyObject* code, PyObject* file) noexcept {
  Ref built = Ref::steal(code);
  if (!built || file == nullptr) return built.release();
  Ref replace = Ref::steal(PyObject_GetAttr(built.get(), code_replace.get()));
  if (!replace) return nullptr;
  Ref keywords = Ref::steal(PyTuple_Pack(1, co_filename.get()));
  if (!keywords) return nullptr;
  PyObject* values[] = {file};
  return PyObject_Vectorcall(replace.get(), values, 0, keywords.get());
}

PyObject* get_code(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (f->code == nullptr) {
    if (f->globals == nullptr) Py_RETURN_NONE;
    Ref file = Ref::borrow(f->file);
    PyObject* code = with_file_name(build_code(f), file.get());
    if (code == nullptr) return nullptr;
    if (f->code == nullptr) {
      f->code = code;
    } else {
      Py_DECREF(code);  // built meanwhile by a nested access
    }
  }
  return Py_NewRef(f->code);
}

// __annotations__, first built from the stored texts: the parameters in order, then "return".
PyObject* build_annotations(const FunctionDef& def) noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return nullptr;
  for (const Parameter& parameter : def.parameters) {
    if (parameter.annotation == nullptr) continue;
    Ref text = Ref::steal(PyUnicode_FromString(parameter.annotation));
    if (!text || PyDict_SetItem(annotations.get(), parameter.name->get(), text.get()) < 0) {
      return nullptr;
    }
  }
  if (def.return_annotation != nullptr) {
    Ref text = Ref::steal(PyUnicode_FromString(def.return_annotation));
    if (!text || PyDict_SetItem(annotations.get(), return_key.get(), text.get()) < 0) {
      return nullptr;
    }
  }
  return annotations.release();
}

#if PY_VERSION_HEX >= 0x030E0000
const Name format_name{"format"};

// __annotate__(format, /): the annotation texts for VALUE, VALUE_WITH_FAKE_GLOBALS, FORWARDREF
// and STRING, NotImplementedError for any later format. The compiler's own declines FORWARDREF
// and STRING, for annotationlib to derive them by running its code again in other globals; a
// native body can't be run that way, so it gives those formats itself, the texts being what
// annotationlib derives for the source function.
PyObject* annotate_body(FunctionObject* function, PyObject* const* args) noexcept {
  constexpr long kLastFormat = 4;  // annotationlib.Format.STRING
  Ref limit = Ref::steal(PyLong_FromLong(kLastFormat));
  if (!limit) return nullptr;
  int refused = PyObject_RichCompareBool(args[0], limit.get(), Py_GT);
  if (refused < 0) return nullptr;
  if (refused) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  return build_annotations(*function->annotated);
}

const Parameter kAnnotateParameters[] = {{&format_name, nullptr}};
const FunctionDef kAnnotateDef = {.name = "__annotate__",
                                  .qualname = "__annotate__",
                                  .doc = nullptr,
                                  .parameters = kAnnotateParameters,
                                  .positional_count = 1,
                                  .keyword_defaults = {},
                                  .return_annotation = nullptr,
                                  .free_variables = {},
                                  .kind = FunctionKind::annotate,
                                  .body = annotate_body,
                                  .positional_only_count = 1};

bool has_annotations(const FunctionDef& def) noexcept {
  if (def.return_annotation != nullptr) return true;
  for (const Parameter& parameter : def.parameters) {
    if (parameter.annotation != nullptr) return true;
  }
  return false;
}

// The annotate function of `f`, as the def statement would have made it beside `f`. New
// reference.
PyObject* make_annotate(FunctionObject* f) noexcept {
  if (f->globals == nullptr) return Py_NewRef(Py_None);  // cleared by the collector
  Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.__annotate__", f->def->qualname));
  if (!qualname) return nullptr;
  Ref annotate = Ref::steal(make_nested_function(kAnnotateDef, f, f->module, nullptr));
  if (!annotate) return nullptr;
  FunctionObject* made = as_function(annotate.get());
  Py_SETREF(made->qualname, qualname.release());
  made->annotated = f->def;
  return annotate.release();
}

// The annotations a first read finds: from the kit's own annotate function while no other was
// assigned, from an assigned callable, else none.
PyObject* first_annotations(FunctionObject* f) noexcept {
  if (f->annotate == nullptr) return build_annotations(*f->def);
  if (!PyCallable_Check(f->annotate)) return PyDict_New();
  Ref annotate = Ref::borrow(f->annotate);  // the call may reassign it
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!one) return nullptr;
  Ref annotations = Ref::steal(PyObject_CallOneArg(annotate.get(), one.get()));
  if (annotations && !PyDict_Check(annotations.get())) {
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 Py_TYPE(annotations.get())->tp_name);
    return nullptr;
  }
  return annotations.release();
}
#else
PyObject* first_annotations(FunctionObject* f) noexcept { return build_annotations(*f->def); }
#endif

PyObject* get_annotations(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (f->annotations == nullptr) {
    PyObject* annotations = first_annotations(f);
    if (annotations == nullptr) return nullptr;
    if (f->annotations == nullptr) {
      f->annotations = annotations;
    } else {
      Py_DECREF(annotations);  // built or assigned meanwhile by code that the build ran
    }
  }
  return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  // After a deletion the next read gives a new empty dict, as for a source function.
  PyObject* replacement = value != nullptr ? Py_NewRef(value) : PyDict_New();
  if (replacement == nullptr) return -1;
  Py_XSETREF(f->annotations, replacement);
#if PY_VERSION_HEX >= 0x030E0000
  Py_XSETREF(f->annotate, Py_NewRef(Py_None));  // assigned annotations replace the function
#endif
  return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
  PyObject* defaults = as_function(self)->defaults;
  return Py_NewRef(defaults ? defaults : Py_None);
}

// Deletion arrives as a NULL value and None is mapped to the same, so the field holds either NULL
// or a tuple. Py_XSETREF stores the new value before releasing the old one, whose destructor may
// run code that reads this field.
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
  return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
  PyObject* kwdefaults = as_function(self)->kwdefaults;
  return Py_NewRef(kwdefaults ? kwdefaults : Py_None);
}

// Keeps the field either NULL or a dict, in the same way as set_defaults.
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
  return 0;
}

// Shared by __name__ and __qualname__. Deletion arrives as NULL and is refused, so these fields
// never become NULL while the object lives; their getters and the repr take a reference or format
// them without a check.
int set_text(PyObject** field, PyObject* value, const char* message) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_text(&as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_text(&as_function(self)->qualname, value,
                  "__qualname__ must be set to a string object");
}

#if PY_VERSION_HEX >= 0x030C0000
// An unset field reads as an empty tuple, not as None, and the tuple is not stored.
PyObject* get_type_params(PyObject* self, void*) noexcept {
  PyObject* params = as_function(self)->type_params;
  return params ? Py_NewRef(params) : PyTuple_New(0);
}

int set_type_params(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr || !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
    return -1;
  }
  Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
  return 0;
}
#endif

#if PY_VERSION_HEX >= 0x030E0000
PyObject* get_annotate(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (f->annotate == nullptr) {
    PyObject* annotate = make_annotate(f);
    if (annotate == nullptr) return nullptr;
    if (f->annotate == nullptr) {
      f->annotate = annotate;
    } else {
      Py_DECREF(annotate);  // made or assigned meanwhile by a nested access
    }
  }
  return Py_NewRef(f->annotate);
}

// As for a source function: None keeps the annotations read so far; a callable replaces them,
// its dict being made at the next read.
int set_annotate(PyObject* self, PyObject* value, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
    return -1;
  }
  if (value != Py_None && !PyCallable_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
    return -1;
  }
  if (value == Py_None) {
    Py_XSETREF(f->annotate, Py_NewRef(Py_None));
    return 0;
  }
  Py_XSETREF(f->annotate, Py_NewRef(value));
  Py_CLEAR(f->annotations);
  return 0;
}
#endif

// Attributes that read as None while unset.
PyObject* or_none(PyObject* value) noexcept { return Py_NewRef(value ? value : Py_None); }

PyObject* get_doc(PyObject* self, void*) noexcept { return or_none(as_function(self)->doc); }
// Takes an object of whatever type; deletion stores NULL, which then reads as None.
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
  Py_XSETREF(as_function(self)->doc, Py_XNewRef(value));
  return 0;
}
PyObject* get_module(PyObject* self, void*) noexcept { return or_none(as_function(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) noexcept {
  Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
  return 0;
}
PyObject* get_closure(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->closure);
}
PyObject* get_globals(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->globals);
}
PyObject* get_builtins(PyObject* self, void*) noexcept {
  return or_none(as_function(self)->builtins);
}
// Fails for assignment and deletion alike, which keeps the closure and namespaces fixed for as
// long as the body may use them.
int set_readonly(PyObject*, PyObject*, void*) noexcept {
  PyErr_SetString(PyExc_AttributeError, "readonly attribute");
  return -1;
}
// The code of a native function is its C++ body, so a code object cannot replace it.
int set_code(PyObject*, PyObject* value, void*) noexcept {
  // Both branches fail and differ only in the message: deletion or a value of another type gets
  // the type complaint, a real code object the refusal.
  if (value == nullptr || !PyCode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
  } else {
    PyErr_SetString(PyExc_TypeError, "the code of a native function cannot be replaced");
  }
  return -1;
}

// __class__ answers the interpreter's function type, as a source function's does, so that
// isinstance(f, types.FunctionType), and so inspect.isfunction and the tools built on it, take a
// native function for what it behaves as. type(f) stays this type: the interpreter's own C code
// tests the real type (PyFunction_Check), never __class__, so it never takes this object for
// one of its function objects.
PyObject* get_class(PyObject*, void*) noexcept {
  return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type));
}

// Assignment and deletion are refused by object's own __class__ setter, with its texts.
int set_class(PyObject* self, PyObject* value, void*) noexcept {
  PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  Ref object_dict = Ref::steal(PyObject_GetAttr(object_type, dict_name.get()));
  if (!object_dict) return -1;
  Ref descriptor = Ref::steal(PyObject_GetItem(object_dict.get(), class_name.get()));
  if (!descriptor) return -1;
  descrsetfunc set = Py_TYPE(descriptor.get())->tp_descr_set;
  if (set == nullptr) {
    PyErr_SetString(PyExc_TypeError, "__class__ cannot be assigned");
    return -1;
  }
  return set(descriptor.get(), self, value);
}

// Pickled and copied by qualified name, as the interpreter does for source functions.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  // A string result tells pickle to store a reference to a global of that name, and copy to return
  // the same object. Unpickling thus finds the function by lookup, which needs the name to be
  // reachable from its module.
  return Py_NewRef(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__class__", get_class, set_class, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__closure__", get_closure, set_readonly, nullptr, nullptr},
    {"__globals__", get_globals, set_readonly, nullptr, nullptr},
    {"__builtins__", get_builtins, set_readonly, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
#if PY_VERSION_HEX >= 0x030E0000
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fresh `__kwdefaults__` of a function: None when it has no keyword defaults.
PyObject* build_kwdefaults(const FunctionDef& def) noexcept {
  // None marks the empty case so that NULL can mean failure alone; make_function turns it into a
  // NULL field.
  if (def.keyword_defaults.empty()) return Py_NewRef(Py_None);
  Ref kwdefaults = Ref::steal(PyDict_New());
  if (!kwdefaults) return nullptr;
  for (const KeywordDefault& entry : def.keyword_defaults) {
    Ref value = Ref::steal(entry.is_none ? Py_NewRef(Py_None) : PyLong_FromLong(entry.integer));
    if (!value || PyDict_SetItem(kwdefaults.get(), entry.parameter->get(), value.get()) < 0) {
      return nullptr;
    }
  }
  return kwdefaults.release();
}

// ---------------------------------------------------------------------------------------------
// Traceback entries.

// The code of the frames that stand for this function in tracebacks. A native body keeps no
// locals or cells that a frame could show, so the code has none; its names are those of the
// `def`, its file name names the module in angle brackets, as the interpreter names code that
// has no source file (so that no source reader tries to open it), and its one location is line
// 0: no source line is claimed. New reference.
PyObject* build_frame_code(FunctionObject* f) noexcept {
  const FunctionDef& def = *f->def;
  Ref module_name = Ref::borrow(PyDict_GetItemWithError(f->globals, names::dunder_name.get()));
  if (!module_name && PyErr_Occurred()) return nullptr;
  Ref filename = Ref::steal(module_name && PyUnicode_Check(module_name.get())
                                ? PyUnicode_FromFormat("<%U>", module_name.get())
                                : PyUnicode_FromString("<unknown>"));
  if (!filename) return nullptr;
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", def.name, 0)));
  if (!empty) return nullptr;
  Ref qualname = Ref::steal(PyUnicode_FromString(def.qualname));
  Ref flags = Ref::steal(PyLong_FromLong(kCodeOptimized | kCodeNewLocals));
  if (!qualname || !flags) return nullptr;
  Ref keywords =
      Ref::steal(PyTuple_Pack(3, co_filename.get(), co_qualname.get(), co_flags.get()));
  if (!keywords) return nullptr;
  Ref replace = Ref::steal(PyObject_GetAttr(empty.get(), code_replace.get()));
  if (!replace) return nullptr;
  PyObject* values[] = {filename.get(), qualname.get(), flags.get()};
  return PyObject_Vectorcall(replace.get(), values, 0, keywords.get());
}

// Gives the error being raised a traceback entry for `function`'s frame, as the interpreter
// does when an error leaves a source function. Whatever fails here is dropped: the error
// passes on as it came, only without the entry.
[[gnu::cold, gnu::noinline]] void add_traceback_entry(FunctionObject* function) noexcept {
  if (!PyErr_Occurred() || function->globals == nullptr) return;
  PendingError error;
  if (function->frame_code == nullptr) {
    PyObject* code = build_frame_code(function);
    if (code == nullptr) {
      PyErr_Clear();
      return;
    }
    if (function->frame_code == nullptr) {
      function->frame_code = code;
    } else {
      Py_DECREF(code);  // built meanwhile by a nested error
    }
  }
  Ref code = Ref::borrow(function->frame_code);
  Ref globals = Ref::borrow(function->globals);
  Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                  globals.get(), nullptr)));
  if (!frame) {
    PyErr_Clear();
    return;
  }
  error.raise_again();
  if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
    PyErr_Clear();
    return;  // the error goes back as it came
  }
  error.keep_raised();
}

}  // namespace

// A static type starts from the object header; its slots are filled in before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Repeated calls are harmless, since PyType_Ready sets the ready flag and a second call then
// returns at once. It must succeed before the first make_function.
int function_type_ready() noexcept {
  if (function_type.tp_flags & Py_TPFLAGS_READY) return 0;
  function_type.tp_name = "function";
  function_type.tp_basicsize = sizeof(FunctionObject);
  // The method descriptor flag lets the interpreter call a method by passing the instance as first
  // argument, without creating a bound method; this relies on function_descr_get binding in just
  // that way. There is no base type flag, so Python code cannot subclass the type.
  function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                           Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  // The interpreter finds the per-object call pointer through this offset, so make_function must
  // set that field in each object. tp_call routes ordinary calls to the same pointer.
  function_type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  function_type.tp_call = PyVectorcall_Call;
  function_type.tp_descr_get = function_descr_get;
  function_type.tp_repr = function_repr;
  function_type.tp_traverse = function_traverse;
  function_type.tp_clear = function_clear;
  function_type.tp_dealloc = function_dealloc;
  function_type.tp_getset = function_getset;
  function_type.tp_methods = function_methods;
  function_type.tp_dictoffset = offsetof(FunctionObject, dict);
  function_type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  return PyType_Ready(&function_type);
}

namespace {

// The module's `__file__` as the str it is, for the code of the functions made now; NULL when
// it is unbound or not a str (then with an error set only when the lookup failed).
PyObject* module_file(PyObject* globals) noexcept {
  Ref file = Ref::steal(dict_item(globals, names::dunder_file.get()));
  if (!file || !PyUnicode_Check(file.get())) return nullptr;
  return PyUnicode_CheckExact(file.get()) ? file.release() : PyUnicode_FromObject(file.get());
}

PyObject* new_function(const FunctionDef& def, const Namespaces& scope, PyObject* module_name,
                       PyObject* closure, Ref file) noexcept {
  // Acquire every part first, then allocate, then fill: no half-built object is ever seen.
  // The allocations can run a collection and its finalizers, so every part is owned here.
  Ref globals = Ref::borrow(scope.globals);
  Ref builtins = Ref::borrow(scope.builtins);
  Ref module = Ref::borrow(module_name);
  Ref cells = Ref::borrow(closure);
  // Interned, so that functions made at run time (the request adapters) share their names.
  Ref name = def.shared_name ? Ref::borrow(def.shared_name->get())
                             : Ref::steal(PyUnicode_InternFromString(def.name));
  Ref qualname = def.shared_qualname ? Ref::borrow(def.shared_qualname->get())
                                     : Ref::steal(PyUnicode_InternFromString(def.qualname));
  Ref doc = Ref::steal(def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None));
  Ref kwdefaults = Ref::steal(build_kwdefaults(def));
  if (!name || !qualname || !doc || !kwdefaults) return nullptr;

  FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
  if (f == nullptr) return nullptr;
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->globals = globals.release();
  f->builtins = builtins.release();
  f->name = name.release();
  f->qualname = qualname.release();
  f->module = module.release();
  f->doc = doc.release();
  f->defaults = nullptr;
  f->kwdefaults = kwdefaults.get() == Py_None ? nullptr : kwdefaults.release();
  f->annotations = nullptr;
  f->closure = cells.release();
  f->code = nullptr;
  f->file = file.release();
  f->type_params = nullptr;
#if PY_VERSION_HEX >= 0x030E0000
  f->annotate = has_annotations(def) ? nullptr : Py_NewRef(Py_None);
  f->annotated = nullptr;
#endif
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->frame_code = nullptr;
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace

PyObject* make_function(const FunctionDef& def, const Namespaces& scope,
                        PyObject* module_name, PyObject* closure) noexcept {
  // The file name is fixed when the function is made, as compiling fixes a source function's.
  Ref file = Ref::steal(module_file(scope.globals));
  if (!file && PyErr_Occurred()) return nullptr;
  return new_function(def, scope, module_name, closure, std::move(file));
}

PyObject* make_nested_function(const FunctionDef& def, const FunctionObject* enclosing,
                               PyObject* module_name, PyObject* closure) noexcept {
  // A nested function's code is compiled with the enclosing one: it has the same file name.
  return new_function(def, namespaces_of(enclosing), module_name, closure,
                      Ref::borrow(enclosing->file));
}

// The result is NULL, with no exception set, for a missing closure, an index past the end or an
// empty cell; a caller that needs the value must raise its own error. The index must not be
// negative. The reference is borrowed from the cell, so a caller must take its own if the cell may
// be rebound meanwhile.
PyObject* closure_cell_contents(const FunctionObject* function, Py_ssize_t index) noexcept {
  if (function->closure == nullptr || index >= PyTuple_GET_SIZE(function->closure)) {
    return nullptr;
  }
  return PyCell_GET(PyTuple_GET_ITEM(function->closure, index));
}

}  // namespace vesk
