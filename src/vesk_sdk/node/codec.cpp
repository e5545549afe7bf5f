/*
 * Describes vesk_sdk.node.codec as constant data and hands it to the shared compatibility body.
 * One array serves as both import list and export list, so a name added to it is imported and
 * exported together.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

constexpr const char* kNames[] = {
    "EncodedSharedMemoryEnvelope",
    "MessageCodecError",
    "UnsupportedWireValueError",
    "decode_message",
    "decode_payload",
    "decode_shared_memory_message",
    "encode_message",
    "encode_payload",
    "encode_shared_memory_message",
};

constexpr CompatibilityModule kModule = {
    .doc = "Protobuf and shared-memory codecs from :mod:`vesk_node.codec`.",
    .source = "vesk_node.codec",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int codec(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
