// Interned names that the kit's bodies and methods use: created once per process, before the
// first body runs, and kept for the life of the process, as the interpreter keeps its own.
#pragma once

#include "core/ref.hpp"

#include <initializer_list>

namespace vesk {

class Name {
 public:
  explicit Name(const char* text) noexcept : text_(text), next_(first_) { first_ = this; }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  // Borrowed, interned str; valid once intern_all() has succeeded.
  PyObject* get() const noexcept { return object_; }
  const char* text() const noexcept { return text_; }

  // Interns every Name and KeywordNames of the program; safe to call again after a failure.
  static int intern_all() noexcept;

 private:
  friend class KeywordNames;
  const char* text_;
  PyObject* object_ = nullptr;
  Name* next_;
  static inline Name* first_ = nullptr;
};

// A fixed tuple of keyword names for vectorcall, such as ("timestamp_ns", "payload").
class KeywordNames {
 public:
  KeywordNames(std::initializer_list<const Name*> names) noexcept;
  KeywordNames(const KeywordNames&) = delete;
  KeywordNames& operator=(const KeywordNames&) = delete;

  PyObject* get() const noexcept { return tuple_; }
  Py_ssize_t size() const noexcept { return count_; }

 private:
  friend class Name;
  static constexpr int kMaxNames = 12;
  const Name* names_[kMaxNames] = {};
  Py_ssize_t count_ = 0;
  PyObject* tuple_ = nullptr;
  KeywordNames* next_;
  static inline KeywordNames* first_ = nullptr;
};

namespace names {
// Names shared by several parts of the core.
extern const Name dunder_name, dunder_doc, dunder_all, dunder_module, dunder_qualname,
    dunder_package, dunder_path, dunder_spec, dunder_loader, dunder_file, dunder_cached,
    dunder_import, dunder_init, dunder_prepare, dunder_mro_entries, dunder_orig_bases,
    dunder_classcell, submodule_search_locations, initializing, name, name_from, path,
    builtins;
}  // namespace names

}  // namespace vesk
