/*
 * Re-exports the in-memory bindings of vesk_node.testing: testing() passes their names and source
 * module to the shared compatibility routine.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

constexpr const char* kNames[] = {
    "InMemoryCallbackInputBinding",
    "InMemoryPolledInputBinding",
    "InMemoryRequest",
    "InMemoryRequestClientBinding",
    "InMemoryRequestServerBinding",
    "InMemoryStream",
    "InMemoryStreamOutputBinding",
};

// With kNames in both fields, a name can't be imported here without being exported too.
constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.testing`.",
    .source = "vesk_node.testing",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int testing(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
