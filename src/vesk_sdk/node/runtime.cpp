/*
 * Re-exports a single name from vesk_node.runtime through the shared compatibility routine.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// Kept as an array even for one name, because it fills both list fields below.
constexpr const char* kNames[] = {
    "NodeRuntime",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.runtime`.",
    .source = "vesk_node.runtime",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int runtime(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
