// The public names of vesk_sdk.node, which vesk_sdk republishes.
#pragma once

#include "core/export_order.hpp"
#include "vesk_sdk/node/facade.hpp"

namespace vesk {

// The names that vesk_sdk.node takes from the root of the node runtime.
inline constexpr Names<47> node_runtime_names = {
    "REGISTRATION_KEY_PREFIX",
    "ActionResponse",
    "AudioValue",
    "CallbackInputPort",
    "CommunicationPattern",
    "ControlStep",
    "EmptyConfig",
    "Fault",
    "FieldContract",
    "ImageValue",
    "InputCallback",
    "InvalidLifecycleTransitionError",
    "LifecycleState",
    "MediaBuffer",
    "Message",
    "Node",
    "NodeConfigurationError",
    "NodeConnectionConfig",
    "NodeDescription",
    "NodeOperationError",
    "NodeRuntime",
    "NodeRuntimeError",
    "NodeStatus",
    "ObservationStep",
    "OverflowPolicy",
    "PayloadContract",
    "PayloadValidationError",
    "PeriodicExecution",
    "PeriodicExecutionStopTimeoutError",
    "PolledInputPort",
    "PortContract",
    "PortDirection",
    "PortError",
    "PortNotBoundError",
    "ReceivedMessage",
    "RequestClientPort",
    "RequestHandler",
    "RequestServerPort",
    "RobotCommand",
    "RobotStep",
    "StreamOutputPort",
    "TeleopRequest",
    "TensorValue",
    "TransportMode",
    "ValueKind",
    "data_key",
    "node_key_prefix",
};

// The export list of vesk_sdk.node: the runtime's names and the facade's.
inline constexpr Names<65> node_exports = in_export_order(joined(node_runtime_names, facade_exports));

}  // namespace vesk
