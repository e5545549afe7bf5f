// The import steps that every module body shares: the source import, the from-import step of
// each name, and the export list.
#pragma once

#include "core/globals.hpp"

#include <span>

namespace vesk {

using NameList = std::span<const char* const>;

// New tuple of interned strings holding `names` in order.
PyObject* name_tuple(NameList names) noexcept;

// `from <source> import <names>` at module level, absolute: imports `source` through the
// `__import__` that the built-ins hold now, then fetches and binds each name in order.
int import_names(const Namespaces& scope, const char* source, NameList names) noexcept;

// Binds `__all__` to the tuple of `names`: the last binding of every body.
int bind_export_list(PyObject* globals, NameList names) noexcept;

// Whether the import system is loading `module` for the first time (its `__spec__` marked as
// initializing), rather than reloading it.
bool module_is_initializing(PyObject* module) noexcept;

// Binds a module-level string constant.
int bind_text(PyObject* globals, const char* name, const char* text) noexcept;

}  // namespace vesk
