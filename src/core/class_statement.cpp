#include "core/class_statement.hpp"

#include "core/optional.hpp"

namespace vesk {

namespace {

// The bases as written, each `base[argument]` evaluated left to right.
PyObject* evaluate_bases(const Namespaces& scope, const ClassDef& def) noexcept {
  Ref bases = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.bases.size())));
  if (!bases) return nullptr;
  Py_ssize_t index = 0;
  for (const SubscriptedBase& written : def.bases) {
    Ref base = Ref::steal(load_global(scope, written.base->get()));
    if (!base) return nullptr;
    Ref argument = Ref::steal(load_global(scope, written.argument->get()));
    if (!argument) return nullptr;
    PyObject* subscripted = PyObject_GetItem(base.get(), argument.get());
    if (subscripted == nullptr) return nullptr;
    // The tuple takes over the reference. After an early return its remaining slots are NULL,
    // which tuple deallocation accepts.
    PyTuple_SET_ITEM(bases.get(), index++, subscripted);
  }
  return bases.release();
}

// Replaces each base that is not a class by what its __mro_entries__ returns. Returns the
// written tuple itself when nothing changed.
PyObject* resolve_bases(PyObject* written) noexcept {
  Ref resolved;
  const Py_ssize_t count = PyTuple_GET_SIZE(written);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* base = PyTuple_GET_ITEM(written, i);
    Ref entries;
    // Real classes are not asked: a class that defines `__mro_entries__` for its instances would
    // offer the unbound function here.
    if (!PyType_Check(base)) {
      Ref method = Ref::steal(optional_attr(base, names::dunder_mro_entries.get()));
      if (!method && PyErr_Occurred()) return nullptr;
      if (method) {
        // The hook receives the whole written tuple, not just its own base.
        entries = Ref::steal(PyObject_CallOneArg(method.get(), written));
        if (!entries) return nullptr;
        if (!PyTuple_Check(entries.get())) {
          PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
          return nullptr;
        }
      }
    }
    // The list is made only at the first replacement and then catches up on the bases before it.
    // For (A, x), where x answers (G,), A is copied at i = 1 and the result is (A, G).
    if (entries && !resolved) {
      resolved = Ref::steal(PyList_New(0));
      if (!resolved) return nullptr;
      for (Py_ssize_t j = 0; j < i; ++j) {
        if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(written, j)) < 0) return nullptr;
      }
    }
    if (!resolved) continue;
    // An empty tuple is a valid answer and simply removes the base.
    if (entries) {
      Py_ssize_t end = PyList_GET_SIZE(resolved.get());
      if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) return nullptr;
    } else if (PyList_Append(resolved.get(), base) < 0) {
      return nullptr;
    }
  }
  // class_statement compares pointers to learn whether the bases changed, so an unchanged tuple
  // must come back as the same object.
  if (!resolved) return Py_NewRef(written);
  return PyList_AsTuple(resolved.get());
}

// The most derived metaclass of the bases, starting from the type of the first one. Borrowed.
PyObject* derive_metaclass(PyObject* bases) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(bases);
  PyObject* meta = count ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0)))
                         : reinterpret_cast<PyObject*>(&PyType_Type);
  if (!PyType_Check(meta)) return meta;
  PyTypeObject* winner = reinterpret_cast<PyTypeObject*>(meta);
  // The winner must be a subtype of every candidate. With bases of metaclasses type and ABCMeta,
  // type wins at first and is then replaced by its subclass ABCMeta; two unrelated metaclasses are
  // a conflict.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    if (PyType_IsSubtype(winner, candidate)) continue;
    if (PyType_IsSubtype(candidate, winner)) {
      winner = candidate;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a "
                    "(non-strict) subclass of the metaclasses of all its bases");
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(winner);
}

PyObject* prepare_namespace(PyObject* meta, PyObject* name, PyObject* bases) noexcept {
  Ref prepare = Ref::steal(optional_attr(meta, names::dunder_prepare.get()));
  // A NULL without an error means that the metaclass has no `__prepare__`, and a plain dict
  // serves.
  if (!prepare) return PyErr_Occurred() ? nullptr : PyDict_New();
  PyObject* args[] = {name, bases};
  Ref ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
  if (!ns) return nullptr;
  if (!PyMapping_Check(ns.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                 PyType_Check(meta) ? reinterpret_cast<PyTypeObject*>(meta)->tp_name
                                    : "<metaclass>",
                 Py_TYPE(ns.get())->tp_name);
    return nullptr;
  }
  return ns.release();
}

// Stores go through PyObject_SetItem because `__prepare__` may return any mapping, and their order
// is visible to such a mapping. `cell` must still be empty here.
int fill_namespace(const Namespaces& scope, const ClassDef& def, PyObject* ns, PyObject* cell,
                   PyObject* written_bases, bool bases_changed) noexcept {
  Ref module_name = Ref::steal(load_global(scope, names::dunder_name.get()));
  if (!module_name) return -1;
  Ref doc = Ref::steal(PyUnicode_FromString(def.doc));
  if (!doc) return -1;
  if (PyObject_SetItem(ns, names::dunder_module.get(), module_name.get()) < 0 ||
      PyObject_SetItem(ns, names::dunder_doc.get(), doc.get()) < 0 ||
      PyObject_SetItem(ns, names::dunder_qualname.get(), def.name->get()) < 0) {
    return -1;
  }
  Ref closure = Ref::steal(PyTuple_Pack(1, cell));
  if (!closure) return -1;
  for (const FunctionDef* method : def.methods) {
    // The closure has exactly one cell, so `__class__` is the only free variable a method can
    // have; super_method reads it as cell 0.
    PyObject* method_closure = method->free_variables.empty() ? nullptr : closure.get();
    Ref function = Ref::steal(make_function(*method, scope, module_name.get(), method_closure));
    if (!function) return -1;
    Ref method_name = Ref::steal(PyUnicode_InternFromString(method->name));
    if (!method_name || PyObject_SetItem(ns, method_name.get(), function.get()) < 0) return -1;
  }
  // type.__new__ takes this entry out of the class dict and stores the new class in the cell,
  // which gives the methods their `__class__`.
  if (PyObject_SetItem(ns, names::dunder_classcell.get(), cell) < 0) return -1;
  if (bases_changed &&
      PyObject_SetItem(ns, names::dunder_orig_bases.get(), written_bases) < 0) {
    return -1;
  }
  return 0;
}

// The interpreter's check that the metaclass handed the class cell on to type.__new__.
int check_class_cell(PyObject* cell, PyObject* name, PyObject* cls) noexcept {
  if (!PyType_Check(cls)) return 0;
  // Owned: the representations below run code, which can rebind the cell.
  Ref cell_contents = Ref::borrow(PyCell_GET(cell));
  PyObject* cell_class = cell_contents.get();
  if (cell_class == cls) return 0;
  if (cell_class == nullptr) {
    PyErr_Format(PyExc_RuntimeError,
                 "__class__ not set defining %.200R as %.200R. "
                 "Was __classcell__ propagated to type.__new__?",
                 name, cls);
  } else {
    PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R",
                 cell_class, name, cls);
  }
  return -1;
}

}  // namespace

int class_statement(const Namespaces& scope, const ClassDef& def) noexcept {
  PyObject* name = def.name->get();
  Ref written = Ref::steal(evaluate_bases(scope, def));
  if (!written) return -1;
  Ref bases = Ref::steal(resolve_bases(written.get()));
  if (!bases) return -1;
  PyObject* derived = derive_metaclass(bases.get());
  if (derived == nullptr) return -1;
  // derive_metaclass returns a borrowed pointer; an owned reference keeps the metaclass alive
  // while `__prepare__` and the namespace stores run other code.
  Ref meta = Ref::borrow(derived);
  Ref ns = Ref::steal(prepare_namespace(meta.get(), name, bases.get()));
  if (!ns) return -1;
  Ref cell = Ref::steal(PyCell_New(nullptr));
  if (!cell) return -1;
  if (fill_namespace(scope, def, ns.get(), cell.get(), written.get(),
                     bases.get() != written.get()) < 0) {
    return -1;
  }
  PyObject* args[] = {name, bases.get(), ns.get()};
  Ref cls = Ref::steal(PyObject_Vectorcall(meta.get(), args, 3, nullptr));
  // The check comes before the binding, so a class with a wrong cell never reaches the module's
  // globals.
  if (!cls || check_class_cell(cell.get(), name, cls.get()) < 0) return -1;
  return PyDict_SetItem(scope.globals, name, cls.get());
}

}  // namespace vesk
