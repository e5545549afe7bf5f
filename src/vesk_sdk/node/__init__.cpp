/*
 * Fills vesk_sdk.node with 47 names from vesk_node and the facade module's exports, then binds the
 * 65 names as its export list.
 */
#include "vesk_sdk/node/__init__.hpp"

#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

int node(const Namespaces& scope) noexcept {
  if (bind_doc(scope.globals, "Compatibility facade for the shared :mod:`vesk_node` package.") <
          0 ||
      import_names(scope, "vesk_node", node_runtime_names) < 0 ||
      import_names(scope, "vesk_sdk.node.facade", facade_exports) < 0) {
    return -1;
  }
  return bind_export_list(scope.globals, node_exports);
}

}  // namespace vesk::bodies
