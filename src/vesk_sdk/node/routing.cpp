/*
 * Re-exports the key helpers of vesk_node.routing by handing a constant description to the shared
 * compatibility routine.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// Upper case sorts before lower case in code-point order, so the constant leads.
constexpr const char* kNames[] = {
    "REGISTRATION_KEY_PREFIX",
    "data_key",
    "node_key_prefix",
    "validate_node_id",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.routing`.",
    .source = "vesk_node.routing",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int routing(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
