#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"
#include "vesk_sdk/node/__init__.hpp"

namespace vesk::bodies {

namespace {

// Every public name of vesk_sdk.node but the routing helpers: import list and export list alike.
constexpr Names<62> kNames = without(
    node_exports, Names<3>{"REGISTRATION_KEY_PREFIX", "data_key", "node_key_prefix"});

}  // namespace

int vesk_sdk(const Namespaces& scope) noexcept {
  if (bind_doc(scope.globals, "Public Python SDK for implementing Vesk Ostrel Nodes.") < 0 ||
      import_names(scope, "vesk_sdk.node", kNames) < 0) {
    return -1;
  }
  return bind_export_list(scope.globals, kNames);
}

}  // namespace vesk::bodies
