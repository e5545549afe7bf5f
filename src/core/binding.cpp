// Call binding of native functions, step for step as the interpreter binds a call to a function
// written in source, with the same TypeError texts.
#include "core/binding.hpp"

#include <algorithm>
#include <cstdint>

namespace vesk {

namespace {

// The result is borrowed from the parameter's name, and the index is not checked: callers pass 0
// up to, but not including, the number of parameters.
PyObject* parameter_name(const FunctionDef& def, Py_ssize_t index) noexcept {
  return def.parameters[static_cast<size_t>(index)].name->get();
}

#if PY_VERSION_HEX >= 0x030D0000
// The interpreter's "Did you mean" choice for an unknown keyword: the closest parameter name by
// an edit distance in which a case change costs 1 and any other edit 2, allowing at most a third
// of the characters involved to change.
constexpr size_t kMoveCost = 2;
constexpr size_t kCaseCost = 1;
constexpr size_t kMaxStringSize = 40;

// The low five bits are the same for both cases of a letter, so a mismatch there settles the cost
// at once. 'a' and 'A' both give 1 and end up costing 1. '!' gives 1 as well, so the last
// comparison is still needed to charge 2 for it against 'a'.
size_t substitution_cost(char a, char b) noexcept {
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
  if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
  return a == b ? kCaseCost : kMoveCost;
}

// Works on UTF-8 bytes, and a result above max_cost only means "too far", not an exact cost. For
// "colour" and "color" the shared "colo" and "r" are trimmed, which leaves "u" against nothing and
// a cost of 2.
size_t edit_distance(const char* a, size_t a_size, const char* b, size_t b_size,
                     size_t max_cost) noexcept {
  while (a_size && b_size && a[0] == b[0]) {
    ++a, ++b, --a_size, --b_size;
  }
  while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) {
    --a_size, --b_size;
  }
  // At least one side is used up here, so the sum is the length of what remains, each byte an
  // insertion or deletion. This may exceed max_cost, which the caller checks for itself.
  if (a_size == 0 || b_size == 0) return (a_size + b_size) * kMoveCost;
  // Also guards the fixed-size row below, which has one cell per byte of the shorter text. The
  // limit applies after trimming, so longer names that differ in a short stretch are still
  // compared.
  if (a_size > kMaxStringSize || b_size > kMaxStringSize) return max_cost + 1;
  // Keeping the shorter text in a makes the subtraction below unable to wrap around.
  if (b_size < a_size) {
    std::swap(a, b);
    std::swap(a_size, b_size);
  }
  if ((b_size - a_size) * kMoveCost > max_cost) return max_cost + 1;

  size_t row[kMaxStringSize];
  for (size_t i = 0; i < a_size; ++i) row[i] = (i + 1) * kMoveCost;
  size_t result = 0;
  for (size_t b_index = 0; b_index < b_size; ++b_index) {
    size_t distance = result = b_index * kMoveCost;
    size_t minimum = SIZE_MAX;
    for (size_t index = 0; index < a_size; ++index) {
      size_t substitute = distance + substitution_cost(b[b_index], a[index]);
      // The old cell has to be read before it is overwritten: it is the neighbour from the
      // previous row for this step and the diagonal for the next one.
      distance = row[index];
      size_t insert_delete = std::min(result, distance) + kMoveCost;
      result = std::min(insert_delete, substitute);
      row[index] = result;
      minimum = std::min(minimum, result);
    }
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

// Borrowed parameter name to suggest for `keyword`, or NULL (no error set) for none.
PyObject* suggest_keyword(const FunctionDef& def, PyObject* keyword) noexcept {
  Py_ssize_t keyword_size = 0;
  const char* keyword_text = PyUnicode_AsUTF8AndSize(keyword, &keyword_size);
  if (keyword_text == nullptr) {
    // A suggestion is only an extra, so a name that has no UTF-8 form (a lone surrogate, for
    // instance) drops the hint and leaves the caller to raise the plain TypeError.
    PyErr_Clear();
    return nullptr;
  }
  PyObject* suggestion = nullptr;
  Py_ssize_t suggestion_distance = PY_SSIZE_T_MAX;
  // Positional-only parameters are skipped, since passing one of them by keyword would fail too.
  for (const Parameter& parameter : def.parameters.subspan(def.positional_only_count)) {
    PyObject* candidate = parameter.name->get();
    if (PyUnicode_Compare(keyword, candidate) == 0) continue;
    Py_ssize_t candidate_size = 0;
    const char* candidate_text = PyUnicode_AsUTF8AndSize(candidate, &candidate_size);
    if (candidate_text == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    // For "colour" and "color" this is (6 + 5 + 3) * 2 / 6 = 4, so their distance of 2 is
    // accepted.
    Py_ssize_t max_distance = (keyword_size + candidate_size + 3) * 2 / 6;
    // Later candidates must beat the best so far, so the first of equally close names wins. The
    // limit cannot go below 0, because different names are at least 1 apart.
    max_distance = std::min(max_distance, suggestion_distance - 1);
    Py_ssize_t distance = static_cast<Py_ssize_t>(
        edit_distance(keyword_text, static_cast<size_t>(keyword_size), candidate_text,
                      static_cast<size_t>(candidate_size), static_cast<size_t>(max_distance)));
    if (distance > max_distance) continue;
    if (suggestion == nullptr || distance < suggestion_distance) {
      suggestion = candidate;
      suggestion_distance = distance;
    }
  }
  return suggestion;
}
#endif

void unexpected_keyword(FunctionObject* function, PyObject* keyword) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject* suggestion = suggest_keyword(*function->def, keyword)) {
    PyErr_Format(PyExc_TypeError,
                 "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                 function->qualname, keyword, suggestion);
    return;
  }
#endif
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
               function->qualname, keyword);
}

// For f(a, b=1, *, c) called as f(1, 2, 3, c=4) the text is "f() takes from 1 to 2 positional
// arguments but 3 positional arguments (and 1 keyword-only argument) were given".
void too_many_positional(FunctionObject* function, PyObject* defaults, Py_ssize_t given,
                         PyObject* const* slots) noexcept {
  const FunctionDef& def = *function->def;
  const Py_ssize_t positional = def.positional_count;
  const Py_ssize_t total = static_cast<Py_ssize_t>(def.parameters.size());
  Py_ssize_t keyword_only_given = 0;
  // Counts just what the caller passed, because bind_call reports a surplus before it fills any
  // keyword-only default.
  for (Py_ssize_t i = positional; i < total; ++i) {
    if (slots[i] != nullptr) ++keyword_only_given;
  }
  Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  Ref count;
  bool plural;
  if (default_count) {
    plural = true;
    count = Ref::steal(
        PyUnicode_FromFormat("from %zd to %zd", positional - default_count, positional));
  } else {
    plural = positional != 1;
    count = Ref::steal(PyUnicode_FromFormat("%zd", positional));
  }
  // A failed allocation has already set its own error, which then stands in for the TypeError;
  // bind_call returns -1 either way.
  if (!count) return;
  Ref keyword_only;
  if (keyword_only_given) {
    keyword_only = Ref::steal(PyUnicode_FromFormat(
        " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
        keyword_only_given, keyword_only_given != 1 ? "s" : ""));
  } else {
    keyword_only = Ref::steal(PyUnicode_FromString(""));
  }
  if (!keyword_only) return;
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
               function->qualname, count.get(), plural ? "s" : "", given, keyword_only.get(),
               given == 1 && !keyword_only_given ? "was" : "were");
}

// "f() missing 2 required keyword-only arguments: 'a' and 'b'", naming the unfilled parameters
// in [start, end).
void missing_arguments(FunctionObject* function, Py_ssize_t start, Py_ssize_t end,
                       const char* kind, PyObject* const* slots) noexcept {
  // At least one slot in the range must be empty: the last branch below takes the final two names
  // and relies on a count of three or more.
  Ref names = Ref::steal(PyList_New(0));
  if (!names) return;
  for (Py_ssize_t i = start; i < end; ++i) {
    if (slots[i] != nullptr) continue;
    Ref shown = Ref::steal(PyObject_Repr(parameter_name(*function->def, i)));
    if (!shown || PyList_Append(names.get(), shown.get()) < 0) return;
  }
  const Py_ssize_t count = PyList_GET_SIZE(names.get());
  Ref listed;
  if (count == 1) {
    listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
  } else if (count == 2) {
    listed = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                             PyList_GET_ITEM(names.get(), 1)));
  } else {
    // With 'a', 'b' and 'c' missing, the tail is ", 'b', and 'c'". It is built before the list is
    // cut down to 'a', since the cut drops the list's references to those two names.
    Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U",
                                               PyList_GET_ITEM(names.get(), count - 2),
                                               PyList_GET_ITEM(names.get(), count - 1)));
    if (!tail || PyList_SetSlice(names.get(), count - 2, count, nullptr) < 0) return;
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    if (!separator) return;
    Ref head = Ref::steal(PyUnicode_Join(separator.get(), names.get()));
    if (!head) return;
    listed = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
  }
  if (!listed) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U",
               function->qualname, static_cast<int>(count), kind, count == 1 ? "" : "s",
               listed.get());
}

// "f() got some positional-only arguments passed as keyword arguments: 'a, b'" when any of
// the keywords names a positional-only parameter: 1 with the error set, 0 when none does, -1
// on another error.
int positional_only_as_keyword(FunctionObject* function, PyObject* kwnames) noexcept {
  const FunctionDef& def = *function->def;
  Ref passed = Ref::steal(PyList_New(0));
  if (!passed) return -1;
  const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
  // Walking the parameters on the outside lists the names in declaration order, so f(a, b, /)
  // called as f(b=1, a=2) reports 'a, b'.
  for (Py_ssize_t i = 0; i < def.positional_only_count; ++i) {
    PyObject* name = parameter_name(def, i);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      int equal = keyword == name ? 1 : PyObject_RichCompareBool(name, keyword, Py_EQ);
      if (equal < 0 || (equal > 0 && PyList_Append(passed.get(), keyword) < 0)) return -1;
    }
  }
  if (PyList_GET_SIZE(passed.get()) == 0) return 0;
  Ref separator = Ref::steal(PyUnicode_FromString(", "));
  if (!separator) return -1;
  Ref listed = Ref::steal(PyUnicode_Join(separator.get(), passed.get()));
  if (!listed) return -1;
  PyErr_Format(PyExc_TypeError,
               "%U() got some positional-only arguments passed as keyword arguments: '%U'",
               function->qualname, listed.get());
  return 1;
}

// Index of the parameter named `keyword` among those that may be passed by keyword, -1 when
// none, -2 on error.
Py_ssize_t find_parameter(const FunctionDef& def, PyObject* keyword) noexcept {
  const Py_ssize_t total = static_cast<Py_ssize_t>(def.parameters.size());
  // Identity is tried against all candidates first. It runs no code and settles the usual case,
  // where the keyword and the parameter name are the same interned string.
  for (Py_ssize_t i = def.positional_only_count; i < total; ++i) {
    if (parameter_name(def, i) == keyword) return i;
  }
  // Reached for an equal name held in another string object, such as one built at run time and
  // passed through **. A str subclass may bring its own __eq__, which can run code or raise.
  for (Py_ssize_t i = def.positional_only_count; i < total; ++i) {
    int equal = PyObject_RichCompareBool(keyword, parameter_name(def, i), Py_EQ);
    if (equal > 0) return i;
    if (equal < 0) return -2;
  }
  return -1;
}

// Fills the unbound keyword-only slots from the entries of `kwdefaults` whose key is the
// parameter's own name object, in one pass over the dict: the lookup would find that same entry,
// since a dict holds one entry per key. Other keys are left to the lookup. Runs no code.
void fill_from_own_keys(const FunctionDef& def, PyObject* kwdefaults, PyObject** slots) noexcept {
  const Py_ssize_t first = def.positional_count;
  const Py_ssize_t total = static_cast<Py_ssize_t>(def.parameters.size());
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  // PyDict_Next lends its key and value and needs the dict to stay unchanged during the walk;
  // comparing pointers and taking references keeps to that.
  while (PyDict_Next(kwdefaults, &position, &key, &value)) {
    for (Py_ssize_t i = first; i < total; ++i) {
      if (parameter_name(def, i) == key) {
        if (slots[i] == nullptr) slots[i] = Py_NewRef(value);
        break;
      }
    }
  }
}

}  // namespace

// The order of the stages decides which error wins: positional values, keywords, surplus check,
// positional defaults, keyword-only defaults. So f(a) called as f(1, 2, x=3) complains about x and
// not about the extra value.
int bind_call(FunctionObject* function, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, PyObject** slots) noexcept {
  const FunctionDef& def = *function->def;
  const Py_ssize_t positional = def.positional_count;
  const Py_ssize_t total = static_cast<Py_ssize_t>(def.parameters.size());

  // Surplus values are left out here, as they would land in keyword-only slots or past the end;
  // they are reported after the keywords.
  const Py_ssize_t copied = std::min(nargs, positional);
  for (Py_ssize_t i = 0; i < copied; ++i) slots[i] = Py_NewRef(args[i]);

  if (kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", function->qualname);
        return -1;
      }
      Py_ssize_t index = find_parameter(def, keyword);
      if (index == -2) return -1;
      if (index == -1) {
        // Both nonzero results leave an error set: 1 for the positional-only message, -1 for a
        // failure while building it.
        if (def.positional_only_count > 0 && positional_only_as_keyword(function, kwnames) != 0) {
          return -1;
        }
        unexpected_keyword(function, keyword);
        return -1;
      }
      // The slot may have been filled by position, as in f(1, a=2) for f(a), or by an earlier
      // keyword.
      if (slots[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                     function->qualname, keyword);
        return -1;
      }
      // Keyword values follow the positional ones in args, in the order of kwnames: with nargs 2,
      // the second keyword's value is args[3].
      slots[index] = Py_NewRef(args[nargs + k]);
    }
  }

  // Read where the interpreter reads them, after the keywords, whose comparisons can run code;
  // held from here on, so that a key's __eq__ that rebinds them cannot free them meanwhile.
  const Ref defaults = Ref::borrow(function->defaults);
  const Ref kwdefaults = Ref::borrow(function->kwdefaults);

  if (nargs > positional) {
    too_many_positional(function, defaults.get(), nargs, slots);
    return -1;
  }

  if (nargs < positional) {
    const Py_ssize_t default_count = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // Defaults belong to the last positional parameters: with 3 of them and 1 default, the first 2
    // are required and default 0 goes to slot 2.
    const Py_ssize_t required = positional - default_count;
    // Slots below nargs are already filled. The first gap found is enough to stop, since
    // missing_arguments collects the others itself.
    for (Py_ssize_t i = nargs; i < required; ++i) {
      if (slots[i] == nullptr) {
        missing_arguments(function, 0, required, "positional", slots);
        return -1;
      }
    }
    // Skips defaults whose slots were filled by position: with 4 parameters, 2 defaults and 3
    // values, only default 1 is considered, for slot 3. If the tuple is longer than the parameter
    // list, required is negative and this start keeps the slot index from going below 0.
    for (Py_ssize_t i = copied > required ? copied - required : 0; i < default_count; ++i) {
      if (slots[required + i] == nullptr) {
        slots[required + i] = Py_NewRef(PyTuple_GET_ITEM(defaults.get(), i));
      }
    }
  }

  if (kwdefaults && positional < total) fill_from_own_keys(def, kwdefaults.get(), slots);
  bool keyword_only_missing = false;
  for (Py_ssize_t i = positional; i < total; ++i) {
    if (slots[i] != nullptr) continue;
    if (kwdefaults) {
      // Handles keys that are equal to the name but are another object. The value is borrowed from
      // the dict, so it gets its own reference at once, and NULL can mean either no entry or a
      // failed comparison.
      PyObject* value = PyDict_GetItemWithError(kwdefaults.get(), parameter_name(def, i));
      if (value != nullptr) {
        slots[i] = Py_NewRef(value);
        continue;
      }
      if (PyErr_Occurred()) return -1;
    }
    // The loop goes on after a gap so that later defaults are still filled in and the message
    // names only parameters that have no value at all.
    keyword_only_missing = true;
  }
  if (keyword_only_missing) {
    missing_arguments(function, positional, total, "keyword-only", slots);
    return -1;
  }
  return 0;
}

}  // namespace vesk
