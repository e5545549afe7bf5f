"""In-memory stand-in for the ``vesk_node`` node runtime, for tests and examples.

It offers the runtime's names with enough working behaviour to exercise nodes
in one process, synchronously: ports that check payloads against their
contracts, bounded callback inputs, request servers, and in-memory wiring in
:mod:`vesk_node.testing`. Anything that needs a network is a placeholder.
"""

from vesk_node.contract import (
    CommunicationPattern,
    FieldContract,
    PayloadContract,
    PortContract,
    PortDirection,
    TransportMode,
    ValueKind,
)
from vesk_node.control_step import (
    ActionResponse,
    ControlStep,
    ObservationStep,
    RobotCommand,
    RobotStep,
    TeleopRequest,
)
from vesk_node.execution import PeriodicExecution, PeriodicExecutionStopTimeoutError
from vesk_node.lifecycle import (
    Fault,
    InvalidLifecycleTransitionError,
    LifecycleState,
    NodeConfigurationError,
    NodeOperationError,
    NodeRuntimeError,
    NodeStatus,
)
from vesk_node.message import (
    AudioValue,
    ImageValue,
    MediaBuffer,
    Message,
    ReceivedMessage,
    TensorValue,
)
from vesk_node.node import EmptyConfig, Node, NodeDescription
from vesk_node.port import (
    CallbackInputPort,
    InputCallback,
    PayloadValidationError,
    PolledInputPort,
    PortError,
    PortNotBoundError,
    RequestClientPort,
    RequestHandler,
    RequestServerPort,
    StreamOutputPort,
)
from vesk_node.routing import REGISTRATION_KEY_PREFIX, data_key, node_key_prefix
from vesk_node.runtime import NodeConnectionConfig, NodeRuntime
from vesk_node.transport import OverflowPolicy

__all__ = [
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
]
