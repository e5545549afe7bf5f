"""The facade classes written in Python source, for comparing late binding with the kit.

The same bases, steps and module globals as ``vesk_sdk.node.facade``, without annotations: every
global is looked up in this module's namespace, then among the built-ins, when its step runs.
"""

from typing import Generic, TypeVar

from pydantic import BaseModel
from vesk_node import (
    ActionResponse,
    FieldContract,
    Node,
    ObservationStep,
    OverflowPolicy,
    PayloadContract,
    RobotCommand,
    RobotStep,
    TeleopRequest,
    ValueKind,
)

ConfigT = TypeVar("ConfigT", bound=BaseModel)

ROBOT_STEP_PORT = "robot_step"
CONTROLLER_ACTION_PORT = "action"
ROBOT_OBSERVATION_PORT = "robot_observation"
ROBOT_ACTION_COMMAND_PORT = "action_command"
ROBOT_COMMAND_PORT = "robot_command"
SENSOR_OBSERVATION_PORT = "sensor_observation"
CAMERA_IMAGE_PORT = "image"
CAMERA_IMAGE_FIELD = "image"


class SensorNode(Node[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type, observation_contract, on_configure=None, on_start=None,
                 on_stop=None, on_reset_fault=None, on_shutdown=None):
        super().__init__(config_type=config_type, on_configure=on_configure, on_start=on_start,
                         on_stop=on_stop, on_reset_fault=on_reset_fault, on_shutdown=on_shutdown)
        self.sensor_observation = self.declare_stream_output(
            SENSOR_OBSERVATION_PORT, payload_contract=observation_contract)

    def publish_observation(self, observation, *, timestamp_ns):
        return self.sensor_observation.publish(timestamp_ns=timestamp_ns, payload=dict(observation))


class CameraNode(Node[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type, on_configure=None, on_start=None, on_stop=None,
                 on_reset_fault=None, on_shutdown=None):
        super().__init__(config_type=config_type, on_configure=on_configure, on_start=on_start,
                         on_stop=on_stop, on_reset_fault=on_reset_fault, on_shutdown=on_shutdown)
        self.image = self.declare_stream_output(
            CAMERA_IMAGE_PORT,
            payload_contract=PayloadContract(
                fields={CAMERA_IMAGE_FIELD: FieldContract(kind=ValueKind.IMAGE)}))

    def publish(self, image, *, timestamp_ns):
        return self.image.publish(timestamp_ns=timestamp_ns, payload={CAMERA_IMAGE_FIELD: image})


class RobotNode(Node[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type, observation_contract, action_contract, action_handler,
                 command_handler, input_capacity=1, on_configure=None, on_start=None,
                 on_stop=None, on_reset_fault=None, on_shutdown=None):
        super().__init__(config_type=config_type, on_configure=on_configure, on_start=on_start,
                         on_stop=on_stop, on_reset_fault=on_reset_fault, on_shutdown=on_shutdown)
        self._command_handler = command_handler
        self.robot_observation = self.declare_stream_output(
            ROBOT_OBSERVATION_PORT, payload_contract=observation_contract)
        self.action_command = self.declare_callback_input(
            ROBOT_ACTION_COMMAND_PORT, payload_contract=action_contract,
            capacity=input_capacity, overflow=OverflowPolicy.DROP_OLDEST,
            callback=action_handler)
        self.robot_command = self.declare_request_server(
            ROBOT_COMMAND_PORT, request=RobotCommand.payload_contract(),
            response=RobotCommand.response_contract(), handler=self._handle_robot_command)

    def publish_observation(self, observation, *, timestamp_ns):
        return self.robot_observation.publish(timestamp_ns=timestamp_ns, payload=dict(observation))

    def _handle_robot_command(self, payload):
        self._command_handler(RobotCommand.from_payload(payload))
        return {}


class RobotStepNode(Node[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type, observation_contract, action_contract=None,
                 on_configure=None, on_start=None, on_stop=None, on_reset_fault=None,
                 on_shutdown=None):
        super().__init__(config_type=config_type, on_configure=on_configure, on_start=on_start,
                         on_stop=on_stop, on_reset_fault=on_reset_fault, on_shutdown=on_shutdown)
        self.robot_step = self.declare_stream_output(
            ROBOT_STEP_PORT,
            payload_contract=RobotStep.payload_contract(observation_contract, action_contract))

    def publish(self, step, *, timestamp_ns):
        return self.robot_step.publish(timestamp_ns=timestamp_ns, payload=step.to_payload())


class _ControllerNodeBase(Node[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type, request_contract, action_contract, handler,
                 command_handler, on_configure=None, on_start=None, on_stop=None,
                 on_reset_fault=None, on_shutdown=None):
        super().__init__(config_type=config_type, on_configure=on_configure, on_start=on_start,
                         on_stop=on_stop, on_reset_fault=on_reset_fault, on_shutdown=on_shutdown)
        self._handler = handler
        self.action = self.declare_request_server(
            CONTROLLER_ACTION_PORT, request=request_contract,
            response=ActionResponse.payload_contract(action_contract),
            handler=self._handle_action)
        self._command_handler = command_handler
        self.robot_command = self.declare_request_server(
            ROBOT_COMMAND_PORT, request=RobotCommand.payload_contract(),
            response=RobotCommand.response_contract(), handler=self._handle_robot_command)

    def _handle_robot_command(self, payload):
        self._command_handler(RobotCommand.from_payload(payload))
        return {}

    def _handle_action(self, payload):
        response = self._handler(payload)
        step_id = payload[ObservationStep.STEP_ID_FIELD]
        if response.observation_step_id != step_id:
            raise ValueError(
                "controller response observation_step_id does not match request: "
                f"expected {step_id}, received {response.observation_step_id}")
        self._validate_response(response)
        return response.to_payload()

    def _validate_response(self, response):
        pass


class PolicyNode(_ControllerNodeBase[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type, observation_contract, action_contract, handler,
                 command_handler, on_configure=None, on_start=None, on_stop=None,
                 on_reset_fault=None, on_shutdown=None):
        super().__init__(
            config_type=config_type,
            request_contract=ObservationStep.payload_contract(observation_contract),
            action_contract=action_contract,
            handler=lambda payload: handler(ObservationStep.from_payload(payload)),
            command_handler=command_handler, on_configure=on_configure, on_start=on_start,
            on_stop=on_stop, on_reset_fault=on_reset_fault, on_shutdown=on_shutdown)

    def _validate_response(self, response):
        if response.takeover_requested:
            raise ValueError("PolicyNode cannot request teleop takeover")


class TeleopNode(_ControllerNodeBase[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type, observation_contract, action_contract, handler,
                 command_handler, on_configure=None, on_start=None, on_stop=None,
                 on_reset_fault=None, on_shutdown=None):
        super().__init__(
            config_type=config_type,
            request_contract=TeleopRequest.payload_contract(observation_contract),
            action_contract=action_contract,
            handler=lambda payload: handler(TeleopRequest.from_payload(payload)),
            command_handler=command_handler, on_configure=on_configure, on_start=on_start,
            on_stop=on_stop, on_reset_fault=on_reset_fault, on_shutdown=on_shutdown)
