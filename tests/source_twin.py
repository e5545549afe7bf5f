"""High-level Node facades for standard Ostrel ports."""

# The facade module of the kit written as plain Python source: the same imports, names, classes,
# methods, annotation texts, documentation and behaviour, each global looked up when its step
# runs. Tests compare the kit with it on the same interpreter, and the benchmark times it; a
# tool given both must show the same (module name, file paths and line numbers aside).
from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Generic, TypeVar

from vesk_node import (
    ActionResponse,
    CallbackInputPort,
    FieldContract,
    ImageValue,
    Node,
    ObservationStep,
    OverflowPolicy,
    PayloadContract,
    ReceivedMessage,
    RequestServerPort,
    RobotCommand,
    RobotStep,
    StreamOutputPort,
    TeleopRequest,
    ValueKind,
)
from vesk_node.message import Message, Payload, Value
from pydantic import BaseModel

ConfigT = TypeVar("ConfigT", bound=BaseModel)

PolicyHandler = Callable[[ObservationStep], ActionResponse]
TeleopHandler = Callable[[TeleopRequest], ActionResponse]
ActionCommandHandler = Callable[[ReceivedMessage], None]
RobotCommandHandler = Callable[[RobotCommand], None]

ROBOT_STEP_PORT = "robot_step"
CONTROLLER_ACTION_PORT = "action"
ROBOT_OBSERVATION_PORT = "robot_observation"
ROBOT_ACTION_COMMAND_PORT = "action_command"
ROBOT_COMMAND_PORT = "robot_command"
SENSOR_OBSERVATION_PORT = "sensor_observation"
CAMERA_IMAGE_PORT = "image"
CAMERA_IMAGE_FIELD = "image"


class SensorNode(Node[ConfigT], Generic[ConfigT]):
    """External ``vesk.sensor@1`` producer with one typed observation output."""

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        observation_contract: PayloadContract,
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        super().__init__(
            config_type=config_type,
            on_configure=on_configure,
            on_start=on_start,
            on_stop=on_stop,
            on_reset_fault=on_reset_fault,
            on_shutdown=on_shutdown,
        )
        self.sensor_observation = self.declare_stream_output(
            SENSOR_OBSERVATION_PORT, payload_contract=observation_contract
        )

    def publish_observation(self, observation: Mapping[str, Value], *, timestamp_ns: int) -> Message:
        """Publish one sensor observation at its capture timestamp."""
        return self.sensor_observation.publish(timestamp_ns=timestamp_ns, payload=dict(observation))


class CameraNode(Node[ConfigT], Generic[ConfigT]):
    """External ``vesk.camera@1`` producer using the standard image output."""

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        super().__init__(
            config_type=config_type,
            on_configure=on_configure,
            on_start=on_start,
            on_stop=on_stop,
            on_reset_fault=on_reset_fault,
            on_shutdown=on_shutdown,
        )
        self.image = self.declare_stream_output(
            CAMERA_IMAGE_PORT,
            payload_contract=PayloadContract(
                fields={CAMERA_IMAGE_FIELD: FieldContract(kind=ValueKind.IMAGE)}
            ),
        )

    def publish(self, image: ImageValue, *, timestamp_ns: int) -> Message:
        """Publish one encoded image at its capture timestamp."""
        return self.image.publish(timestamp_ns=timestamp_ns, payload={CAMERA_IMAGE_FIELD: image})


class RobotNode(Node[ConfigT], Generic[ConfigT]):
    """External ``vesk.robot@1`` endpoint for observation, action, and commands."""

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        observation_contract: PayloadContract,
        action_contract: PayloadContract,
        action_handler: ActionCommandHandler,
        command_handler: RobotCommandHandler,
        input_capacity: int = 1,
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        super().__init__(
            config_type=config_type,
            on_configure=on_configure,
            on_start=on_start,
            on_stop=on_stop,
            on_reset_fault=on_reset_fault,
            on_shutdown=on_shutdown,
        )
        self._command_handler = command_handler
        self.robot_observation = self.declare_stream_output(
            ROBOT_OBSERVATION_PORT, payload_contract=observation_contract
        )
        self.action_command = self.declare_callback_input(
            ROBOT_ACTION_COMMAND_PORT,
            payload_contract=action_contract,
            capacity=input_capacity,
            overflow=OverflowPolicy.DROP_OLDEST,
            callback=action_handler,
        )
        self.robot_command = self.declare_request_server(
            ROBOT_COMMAND_PORT,
            request=RobotCommand.payload_contract(),
            response=RobotCommand.response_contract(),
            handler=self._handle_robot_command,
        )

    def publish_observation(self, observation: Mapping[str, Value], *, timestamp_ns: int) -> Message:
        """Publish one robot observation at its capture timestamp."""
        return self.robot_observation.publish(timestamp_ns=timestamp_ns, payload=dict(observation))

    def _handle_robot_command(self, payload: Payload) -> Payload:
        self._command_handler(RobotCommand.from_payload(payload))
        return {}


class RobotStepNode(Node[ConfigT], Generic[ConfigT]):
    """External ``vesk.robot-step@1`` producer with an explicit wire contract."""

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        observation_contract: PayloadContract,
        action_contract: PayloadContract | None = None,
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        super().__init__(
            config_type=config_type,
            on_configure=on_configure,
            on_start=on_start,
            on_stop=on_stop,
            on_reset_fault=on_reset_fault,
            on_shutdown=on_shutdown,
        )
        self.robot_step = self.declare_stream_output(
            ROBOT_STEP_PORT,
            payload_contract=RobotStep.payload_contract(observation_contract, action_contract),
        )

    def publish(self, step: RobotStep, *, timestamp_ns: int) -> Message:
        """Publish one anchor step while preserving the caller's capture timestamp."""
        return self.robot_step.publish(timestamp_ns=timestamp_ns, payload=step.to_payload())


class _ControllerNodeBase(Node[ConfigT], Generic[ConfigT]):
    """Shared action and command Request Servers for typed controller facades."""

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        request_contract: PayloadContract,
        action_contract: PayloadContract,
        handler: Callable[[Payload], ActionResponse],
        command_handler: RobotCommandHandler,
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        super().__init__(
            config_type=config_type,
            on_configure=on_configure,
            on_start=on_start,
            on_stop=on_stop,
            on_reset_fault=on_reset_fault,
            on_shutdown=on_shutdown,
        )
        self._handler = handler
        self.action = self.declare_request_server(
            CONTROLLER_ACTION_PORT,
            request=request_contract,
            response=ActionResponse.payload_contract(action_contract),
            handler=self._handle_action,
        )
        self._command_handler = command_handler
        self.robot_command = self.declare_request_server(
            ROBOT_COMMAND_PORT,
            request=RobotCommand.payload_contract(),
            response=RobotCommand.response_contract(),
            handler=self._handle_robot_command,
        )

    def _handle_robot_command(self, payload: Payload) -> Payload:
        self._command_handler(RobotCommand.from_payload(payload))
        return {}

    def _handle_action(self, payload: Payload) -> Payload:
        response = self._handler(payload)
        step_id = payload[ObservationStep.STEP_ID_FIELD]
        if response.observation_step_id != step_id:
            raise ValueError(
                "controller response observation_step_id does not match request: "
                f"expected {step_id}, received {response.observation_step_id}"
            )
        self._validate_response(response)
        return response.to_payload()

    def _validate_response(self, response: ActionResponse) -> None:
        pass


class PolicyNode(_ControllerNodeBase[ConfigT], Generic[ConfigT]):
    """External ``vesk.policy@1`` action provider with a required command server."""

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        observation_contract: PayloadContract,
        action_contract: PayloadContract,
        handler: PolicyHandler,
        command_handler: RobotCommandHandler,
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        super().__init__(
            config_type=config_type,
            request_contract=ObservationStep.payload_contract(observation_contract),
            action_contract=action_contract,
            handler=lambda payload: handler(ObservationStep.from_payload(payload)),
            command_handler=command_handler,
            on_configure=on_configure,
            on_start=on_start,
            on_stop=on_stop,
            on_reset_fault=on_reset_fault,
            on_shutdown=on_shutdown,
        )

    def _validate_response(self, response: ActionResponse) -> None:
        if response.takeover_requested:
            raise ValueError("PolicyNode cannot request teleop takeover")


class TeleopNode(_ControllerNodeBase[ConfigT], Generic[ConfigT]):
    """External ``vesk.teleop@1`` action provider with a required command server."""

    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        observation_contract: PayloadContract,
        action_contract: PayloadContract,
        handler: TeleopHandler,
        command_handler: RobotCommandHandler,
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        super().__init__(
            config_type=config_type,
            request_contract=TeleopRequest.payload_contract(observation_contract),
            action_contract=action_contract,
            handler=lambda payload: handler(TeleopRequest.from_payload(payload)),
            command_handler=command_handler,
            on_configure=on_configure,
            on_start=on_start,
            on_stop=on_stop,
            on_reset_fault=on_reset_fault,
            on_shutdown=on_shutdown,
        )


__all__ = (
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
)
