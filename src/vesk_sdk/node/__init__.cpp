#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"
#include "vesk_sdk/node/facade.hpp"

namespace vesk::bodies {

namespace {

// The names taken from the root of the node runtime.
constexpr const char* kRuntimeNames[] = {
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

// The export list: the runtime's names and the facade's, in export-list order.
constexpr const char* kExports[] = {
    "CAMERA_IMAGE_FIELD",
    "CAMERA_IMAGE_PORT",
    "CONTROLLER_ACTION_PORT",
    "REGISTRATION_KEY_PREFIX",
    "ROBOT_ACTION_COMMAND_PORT",
    "ROBOT_COMMAND_PORT",
    "ROBOT_OBSERVATION_PORT",
    "ROBOT_STEP_PORT",
    "SENSOR_OBSERVATION_PORT",
    "ActionCommandHandler",
    "ActionResponse",
    "AudioValue",
    "CallbackInputPort",
    "CameraNode",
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
    "PolicyHandler",
    "PolicyNode",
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
    "RobotCommandHandler",
    "RobotNode",
    "RobotStep",
    "RobotStepNode",
    "SensorNode",
    "StreamOutputPort",
    "TeleopHandler",
    "TeleopNode",
    "TeleopRequest",
    "TensorValue",
    "TransportMode",
    "ValueKind",
    "data_key",
    "node_key_prefix",
};

}  // namespace

int node(const Namespaces& scope) noexcept {
  if (bind_doc(scope.globals, "Compatibility facade for the shared :mod:`vesk_node` package.") <
          0 ||
      import_names(scope, "vesk_node", kRuntimeNames) < 0 ||
      import_names(scope, "vesk_sdk.node.facade", facade_exports) < 0) {
    return -1;
  }
  return bind_export_list(scope.globals, kExports);
}

}  // namespace vesk::bodies
