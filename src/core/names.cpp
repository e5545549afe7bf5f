/*
 * Links names and keyword lists into two process-wide chains as they are constructed, then turns
 * them into Python objects in one later call. Construction stores C text and pointers without
 * touching the interpreter. Names are interned before the keyword tuples are built, because the
 * tuples take their items from them.
 */
#include "core/names.hpp"

namespace vesk {

KeywordNames::KeywordNames(std::initializer_list<const Name*> names) noexcept : next_(first_) {
  for (const Name* name : names) {
    if (count_ < kMaxNames) names_[count_++] = name;
  }
  first_ = this;
}

int Name::intern_all() noexcept {
  for (Name* name = first_; name != nullptr; name = name->next_) {
    // Interned by an earlier call; skipping it lets a retry after a failure carry on where it
    // stopped.
    if (name->object_ != nullptr) continue;
    name->object_ = PyUnicode_InternFromString(name->text_);
    if (name->object_ == nullptr) return -1;
  }
  for (KeywordNames* keywords = KeywordNames::first_; keywords != nullptr;
       keywords = keywords->next_) {
    if (keywords->tuple_ != nullptr) continue;
    PyObject* tuple = PyTuple_New(keywords->count_);
    if (tuple == nullptr) return -1;
    for (Py_ssize_t i = 0; i < keywords->count_; ++i) {
      // PyTuple_SET_ITEM steals a reference, so the tuple gets a new one.
      PyTuple_SET_ITEM(tuple, i, Py_NewRef(keywords->names_[i]->get()));
    }
    keywords->tuple_ = tuple;
  }
  return 0;
}

namespace names {
const Name dunder_name{"__name__"}, dunder_doc{"__doc__"}, dunder_all{"__all__"},
    dunder_module{"__module__"}, dunder_qualname{"__qualname__"}, dunder_package{"__package__"},
    dunder_path{"__path__"}, dunder_spec{"__spec__"}, dunder_loader{"__loader__"},
    dunder_file{"__file__"}, dunder_cached{"__cached__"}, dunder_import{"__import__"},
    dunder_init{"__init__"}, dunder_prepare{"__prepare__"},
    dunder_mro_entries{"__mro_entries__"}, dunder_orig_bases{"__orig_bases__"},
    dunder_classcell{"__classcell__"},
    submodule_search_locations{"submodule_search_locations"}, initializing{"_initializing"},
    name{"name"}, name_from{"name_from"}, path{"path"}, builtins{"builtins"};
}  // namespace names

}  // namespace vesk
