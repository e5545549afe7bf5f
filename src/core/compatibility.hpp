// The body every compatibility module runs: its documentation string, one from-import of the
// runtime module with the same last name, and its export list.
#pragma once

#include "core/imports.hpp"

namespace vesk {

struct CompatibilityModule {
  const char* doc;
  const char* source;
  NameList imports;
  NameList exports;
};

int run_compatibility_body(const Namespaces& scope, const CompatibilityModule& module) noexcept;

// The documentation string, always the first binding of a body.
int bind_doc(PyObject* globals, const char* doc) noexcept;

}  // namespace vesk
