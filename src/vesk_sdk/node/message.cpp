/*
 * Re-exports names from vesk_node.message through one constant description that message() hands to
 * the shared compatibility routine.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// Serves as both import and export list, so a name added here lands in both.
constexpr const char* kNames[] = {
    "AudioValue",
    "ImageValue",
    "MediaBuffer",
    "Message",
    "Payload",
    "ReceivedMessage",
    "TensorValue",
    "Value",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.message`.",
    .source = "vesk_node.message",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int message(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
