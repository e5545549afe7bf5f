/*
 * Re-exports the binding, receiver and policy names of vesk_node.transport, which transport()
 * passes as constant data to the shared compatibility routine.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// One order serves imports and exports alike, so insert by code point: RequestReceiver sits
// between RequestClientBinding and RequestServerBinding.
constexpr const char* kNames[] = {
    "CallbackStreamInputBinding",
    "MessageReceiver",
    "OverflowPolicy",
    "PolledStreamInputBinding",
    "PortBinding",
    "ReceiveBufferPolicy",
    "RequestClientBinding",
    "RequestReceiver",
    "RequestServerBinding",
    "StreamOutputBinding",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.transport`.",
    .source = "vesk_node.transport",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int transport(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
