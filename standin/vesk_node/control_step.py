"""Typed payloads of the standard control exchanges, for the in-memory stand-in.

A controller request (``ObservationStep`` for a policy,
``TeleopRequest`` for teleoperation) is an observation plus the id of the
step it belongs to, under the field ``observation_step_id``. The reply,
``ActionResponse``, echoes that id next to the action fields.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, ClassVar, Self

from vesk_node.contract import FieldContract, PayloadContract, ValueKind
from vesk_node.message import Payload, Value
from vesk_node.port import PayloadValidationError

STEP_ID_FIELD = "observation_step_id"
TAKEOVER_FIELD = "takeover_requested"


def _unprefixed(payload: Mapping[str, Any], prefix: str) -> dict[str, Value]:
    return {key[len(prefix) :]: value for key, value in payload.items() if key.startswith(prefix)}


def _as_mapping(payload: object, what: str) -> Mapping[str, Any]:
    if not isinstance(payload, Mapping):
        raise PayloadValidationError(f"{what} must be a mapping, got {type(payload).__name__}")
    return payload


@dataclass(frozen=True)
class ControlStep:
    """Common shape of a controller request: a step id and the observation fields."""

    STEP_ID_FIELD: ClassVar[str] = STEP_ID_FIELD

    step_id: Any
    observation: dict[str, Value] = field(default_factory=dict)

    @classmethod
    def payload_contract(cls, observation_contract: PayloadContract) -> PayloadContract:
        """Request contract: the step-id field first, then the observation fields."""
        if STEP_ID_FIELD in observation_contract.fields:
            raise ValueError(
                f"an observation contract must not use the reserved field name {STEP_ID_FIELD!r}"
            )
        return PayloadContract(
            fields={
                STEP_ID_FIELD: FieldContract(kind=ValueKind.SCALAR),
                **observation_contract.fields,
            }
        )

    @classmethod
    def from_payload(cls, payload: Payload) -> Self:
        payload = _as_mapping(payload, f"{cls.__name__} payload")
        if STEP_ID_FIELD not in payload:
            raise PayloadValidationError(f"{cls.__name__} payload has no {STEP_ID_FIELD!r} field")
        observation = {key: value for key, value in payload.items() if key != STEP_ID_FIELD}
        return cls(step_id=payload[STEP_ID_FIELD], observation=observation)

    def to_payload(self) -> dict[str, Value]:
        return {STEP_ID_FIELD: self.step_id, **self.observation}


class ObservationStep(ControlStep):
    """An action request to a policy."""


class TeleopRequest(ControlStep):
    """An action request to a teleoperation controller."""


@dataclass(frozen=True)
class ActionResponse:
    """A controller's reply: the echoed step id, the action, and a takeover flag."""

    STEP_ID_FIELD: ClassVar[str] = STEP_ID_FIELD
    TAKEOVER_FIELD: ClassVar[str] = TAKEOVER_FIELD

    observation_step_id: Any
    action: Mapping[str, Value]
    takeover_requested: bool = False

    @classmethod
    def payload_contract(cls, action_contract: PayloadContract) -> PayloadContract:
        """Reply contract: step id, the action fields, then the takeover flag."""
        clash = sorted({STEP_ID_FIELD, TAKEOVER_FIELD} & set(action_contract.fields))
        if clash:
            raise ValueError(f"an action contract must not use the reserved field names {clash}")
        return PayloadContract(
            fields={
                STEP_ID_FIELD: FieldContract(kind=ValueKind.SCALAR),
                **action_contract.fields,
                TAKEOVER_FIELD: FieldContract(kind=ValueKind.SCALAR),
            }
        )

    @classmethod
    def from_payload(cls, payload: Payload) -> ActionResponse:
        payload = _as_mapping(payload, "ActionResponse payload")
        if STEP_ID_FIELD not in payload:
            raise PayloadValidationError(f"ActionResponse payload has no {STEP_ID_FIELD!r} field")
        action = {k: v for k, v in payload.items() if k not in (STEP_ID_FIELD, TAKEOVER_FIELD)}
        return cls(payload[STEP_ID_FIELD], action, bool(payload.get(TAKEOVER_FIELD, False)))

    def to_payload(self) -> dict[str, Value]:
        clash = sorted({STEP_ID_FIELD, TAKEOVER_FIELD} & set(self.action))
        if clash:
            raise PayloadValidationError(f"action must not use the reserved field names {clash}")
        return {
            STEP_ID_FIELD: self.observation_step_id,
            **self.action,
            TAKEOVER_FIELD: bool(self.takeover_requested),
        }


@dataclass(frozen=True)
class RobotCommand:
    """A command to a robot, such as "home" or "stop", with optional arguments."""

    command: str
    arguments: dict[str, Value] | None = None

    @classmethod
    def payload_contract(cls) -> PayloadContract:
        return PayloadContract(
            fields={
                "command": FieldContract(kind=ValueKind.TEXT),
                "arguments": FieldContract(kind=ValueKind.MAPPING, required=False),
            }
        )

    @classmethod
    def response_contract(cls) -> PayloadContract:
        """Replies to robot commands carry no fields."""
        return PayloadContract(fields={})

    @classmethod
    def from_payload(cls, payload: Payload) -> RobotCommand:
        payload = _as_mapping(payload, "RobotCommand payload")
        command = payload.get("command")
        if not isinstance(command, str):
            raise PayloadValidationError("RobotCommand payload needs a text 'command' field")
        arguments = payload.get("arguments")
        if arguments is not None and not isinstance(arguments, Mapping):
            raise PayloadValidationError("RobotCommand 'arguments' must be a mapping")
        return cls(command, None if arguments is None else dict(arguments))

    def to_payload(self) -> dict[str, Value]:
        payload: dict[str, Any] = {"command": self.command}
        if self.arguments is not None:
            payload["arguments"] = dict(self.arguments)
        return payload


@dataclass(frozen=True)
class RobotStep:
    """One anchor step of a robot: its id, the observation and, optionally, the action taken.

    On the wire the fields are flattened: ``step_id``, then each observation
    field as ``observation.<name>``, then each action field as ``action.<name>``.
    """

    STEP_ID_FIELD: ClassVar[str] = "step_id"
    OBSERVATION_PREFIX: ClassVar[str] = "observation."
    ACTION_PREFIX: ClassVar[str] = "action."

    step_id: Any
    observation: Mapping[str, Value]
    action: Mapping[str, Value] | None = None

    @classmethod
    def payload_contract(
        cls, observation_contract: PayloadContract, action_contract: PayloadContract | None = None
    ) -> PayloadContract:
        fields = {cls.STEP_ID_FIELD: FieldContract(kind=ValueKind.SCALAR)}
        fields.update(
            {cls.OBSERVATION_PREFIX + n: f for n, f in observation_contract.fields.items()}
        )
        if action_contract is not None:
            fields.update({cls.ACTION_PREFIX + n: f for n, f in action_contract.fields.items()})
        return PayloadContract(fields=fields)

    @classmethod
    def from_payload(cls, payload: Payload) -> RobotStep:
        payload = _as_mapping(payload, "RobotStep payload")
        if cls.STEP_ID_FIELD not in payload:
            raise PayloadValidationError(f"RobotStep payload has no {cls.STEP_ID_FIELD!r} field")
        observation = _unprefixed(payload, cls.OBSERVATION_PREFIX)
        action = _unprefixed(payload, cls.ACTION_PREFIX)
        return cls(payload[cls.STEP_ID_FIELD], observation, action or None)

    def to_payload(self) -> dict[str, Value]:
        payload: dict[str, Value] = {self.STEP_ID_FIELD: self.step_id}
        payload.update({self.OBSERVATION_PREFIX + n: v for n, v in self.observation.items()})
        if self.action is not None:
            payload.update({self.ACTION_PREFIX + n: v for n, v in self.action.items()})
        return payload
