// The kit's native function type: objects that, seen from the interpreter, are functions written
// in source: same call binding and TypeError texts, binding as methods, and the attributes that
// introspection (inspect, typing, pickle, copy) reads.
#pragma once

#include "core/globals.hpp"
#include "core/names.hpp"

#include <span>

namespace vesk {

struct FunctionObject;

// The body of a native function. `args` holds one reference per parameter, in parameter order,
// already bound as the interpreter binds a call and valid for the whole call; the result is a
// new reference, or NULL with an exception set.
using NativeBody = PyObject* (*)(FunctionObject* function, PyObject* const* args) noexcept;

// A keyword-only default as written in source: None or a small integer.
struct KeywordDefault {
  const Name* parameter;
  bool is_none;
  long integer;  // when not None
};

inline constexpr KeywordDefault default_none(const Name& parameter) { return {&parameter, true, 0}; }
inline constexpr KeywordDefault default_int(const Name& parameter, long value) {
  return {&parameter, false, value};
}

struct Parameter {
  const Name* name;
  const char* annotation;  // stored annotation text, or nullptr when unannotated
};

// Where a function's statement stands, which its code flags tell.
enum class FunctionKind {
  method,    // a `def` in a class body
  lambda,    // a `lambda` in a method body
  annotate,  // the `__annotate__` the compiler makes for an annotated `def`
};

// The static description of one function, as its `def` or `lambda` statement writes it.
struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;  // nullptr: no documentation string
  std::span<const Parameter> parameters;  // positional-or-keyword first, then keyword-only
  int positional_count;                   // positional-or-keyword parameters, `self` included
  std::span<const KeywordDefault> keyword_defaults;  // in `__kwdefaults__` order
  const char* return_annotation;  // nullptr: none
  std::span<const Name* const> free_variables;  // names of the closure cells, in order
  FunctionKind kind;
  NativeBody body;
  int positional_only_count = 0;  // leading positional-only parameters
  // For a function made anew at run time (a lambda), its name and qualified name as the kit's
  // interned names, which its code would hold as constants; nullptr: interned from the texts.
  const Name* shared_name = nullptr;
  const Name* shared_qualname = nullptr;
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionDef* def;
  PyObject* globals;      // dict of the defining module
  PyObject* builtins;     // dict of the built-ins
  PyObject* name;         // __name__
  PyObject* qualname;     // __qualname__
  PyObject* module;       // __module__
  PyObject* doc;          // __doc__
  PyObject* defaults;     // __defaults__: NULL (None) or a tuple
  PyObject* kwdefaults;   // __kwdefaults__: NULL (None) or a dict
  PyObject* annotations;  // __annotations__: built on first access
  PyObject* closure;      // __closure__: NULL (None) or a tuple of cells
  PyObject* code;         // __code__: built on first access
  PyObject* file;         // the module's __file__ when the function was made (a str), or NULL
  PyObject* type_params;  // __type_params__: NULL means ()
#if PY_VERSION_HEX >= 0x030E0000
  // __annotate__: NULL until first needed for a function whose def has annotations (the kit's
  // own annotate function is then made), else None or what was assigned.
  PyObject* annotate;
  const FunctionDef* annotated;  // of an __annotate__ function: whose annotations it gives
#endif
  PyObject* dict;         // __dict__
  PyObject* weakrefs;
  PyObject* frame_code;   // code of this function's traceback entries: built on first error
};

extern PyTypeObject function_type;

// The vectorcall of the kit's functions.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;

// PyObject_Vectorcall(callable, args, nargsf, kwnames), entering a kit function directly: the
// same call, without the dispatch through the callable's type.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
  if (Py_TYPE(callable) == &function_type) {
    return function_vectorcall(callable, args, nargsf, kwnames);
  }
  return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

int function_type_ready() noexcept;

// Makes a function described by `def` in the module of `scope`; `closure` is NULL or a tuple of
// cells matching its free variables. New reference.
PyObject* make_function(const FunctionDef& def, const Namespaces& scope,
                        PyObject* module_name, PyObject* closure) noexcept;

// Makes a function described by `def` that a body of `enclosing` defines (a lambda or a nested
// def): its globals are the enclosing function's and its code has the same file name. New
// reference.
PyObject* make_nested_function(const FunctionDef& def, const FunctionObject* enclosing,
                               PyObject* module_name, PyObject* closure) noexcept;

inline Namespaces namespaces_of(const FunctionObject* function) noexcept {
  return {function->globals, function->builtins};
}

// The contents of closure cell `index`, borrowed; NULL when the cell is empty.
PyObject* closure_cell_contents(const FunctionObject* function, Py_ssize_t index) noexcept;

}  // namespace vesk
