// What other bodies take from the facade module.
#pragma once

#include <array>

namespace vesk {

// The facade's export list, which vesk_sdk.node also imports name for name.
inline constexpr std::array<const char*, 18> facade_exports = {
    "CAMERA_IMAGE_FIELD",
    "CAMERA_IMAGE_PORT",
    "CONTROLLER_ACTION_PORT",
    "ROBOT_ACTION_COMMAND_PORT",
    "ROBOT_COMMAND_PORT",
    "ROBOT_OBSERVATION_PORT",
    "ROBOT_STEP_PORT",
    "SENSOR_OBSERVATION_PORT",
    "ActionCommandHandler",
    "CameraNode",
    "PolicyHandler",
    "PolicyNode",
    "RobotCommandHandler",
    "RobotNode",
    "RobotStepNode",
    "SensorNode",
    "TeleopHandler",
    "TeleopNode",
};

}  // namespace vesk
