#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// Every public name of vesk_sdk.node but the routing helpers: import list and export list alike.
constexpr const char* kNames[] = {
    "CAMERA_IMAGE_FIELD",
    "CAMERA_IMAGE_PORT",
    "CONTROLLER_ACTION_PORT",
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
};

}  // namespace

int vesk_sdk(const Namespaces& scope) noexcept {
  if (bind_doc(scope.globals, "Public Python SDK for implementing Vesk Ostrel Nodes.") < 0 ||
      import_names(scope, "vesk_sdk.node", kNames) < 0) {
    return -1;
  }
  return bind_export_list(scope.globals, kNames);
}

}  // namespace vesk::bodies
