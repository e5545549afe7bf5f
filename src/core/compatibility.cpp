/*
 * Runs a module's bindings in a fixed order and returns -1 at the first failure, leaving the
 * earlier bindings in place.
 */
#include "core/compatibility.hpp"

namespace vesk {

int bind_doc(PyObject* globals, const char* doc) noexcept {
  return bind_text(globals, "__doc__", doc);
}

int run_compatibility_body(const Namespaces& scope, const CompatibilityModule& module) noexcept {
  if (bind_doc(scope.globals, module.doc) < 0) return -1;
  if (import_names(scope, module.source, module.imports) < 0) return -1;
  return bind_export_list(scope.globals, module.exports);
}

}  // namespace vesk
