"""A small robot cell on the in-memory runtime: a camera, a robot, a policy and a teleoperator.

The camera publishes images, the robot publishes observations and takes action commands, and the
two controllers answer action requests through typed handlers. Everything runs in this one
process, wired with the runtime's in-memory bindings.
"""

from __future__ import annotations

from pydantic import BaseModel
from vesk_node import ImageValue
from vesk_node.testing import InMemoryRequest, InMemoryStream

from vesk_sdk import (
    ActionResponse,
    CameraNode,
    FieldContract,
    Node,
    ObservationStep,
    PayloadContract,
    PolicyNode,
    ReceivedMessage,
    RobotCommand,
    RobotNode,
    TeleopNode,
    TeleopRequest,
    ValueKind,
)


class CellConfig(BaseModel):
    speed: float = 0.5


def scalar_contract(*names: str) -> PayloadContract:
    return PayloadContract(fields={name: FieldContract(kind=ValueKind.SCALAR) for name in names})


OBSERVATION = scalar_contract("joint", "gripper")
ACTION = scalar_contract("joint_target")


def build_robot(log: list[str]) -> RobotNode:
    def on_action(received: ReceivedMessage) -> None:
        log.append(f"robot: action command {dict(received.message.payload)}")

    def on_command(command: RobotCommand) -> None:
        log.append(f"robot: command {command.command!r}")

    return RobotNode(
        config_type=CellConfig,
        observation_contract=OBSERVATION,
        action_contract=ACTION,
        action_handler=on_action,
        command_handler=on_command,
        input_capacity=4,
    )


def policy_handler(step: ObservationStep) -> ActionResponse:
    target = round(step.observation["joint"] + 0.1, 3)
    # The policy wants a human to take over once the joint passes 1.0.
    return ActionResponse(
        observation_step_id=step.step_id,
        action={"joint_target": target},
        takeover_requested=target > 1.0,
    )


def stale_policy_handler(step: ObservationStep) -> ActionResponse:
    # A buggy policy that answers with the previous step's id.
    return ActionResponse(observation_step_id=step.step_id - 1, action={"joint_target": 0.0})


def teleop_handler(request: TeleopRequest) -> ActionResponse:
    return ActionResponse(
        observation_step_id=request.step_id,
        action={"joint_target": 0.0},
        takeover_requested=True,
    )


def ask(name: str, server: InMemoryRequest, payload: dict) -> None:
    try:
        print(f"{name} answered {server.request(payload)}")
    except ValueError as error:
        print(f"{name} refused: {error}")


def main() -> None:
    log: list[str] = []
    camera = CameraNode(config_type=CellConfig)
    robot = build_robot(log)
    policy = PolicyNode(
        config_type=CellConfig,
        observation_contract=OBSERVATION,
        action_contract=ACTION,
        handler=policy_handler,
        command_handler=lambda command: log.append(f"policy: command {command.command!r}"),
    )
    stale = PolicyNode(
        config_type=CellConfig,
        observation_contract=OBSERVATION,
        action_contract=ACTION,
        handler=stale_policy_handler,
        command_handler=lambda command: None,
    )
    teleop = TeleopNode(
        config_type=CellConfig,
        observation_contract=OBSERVATION,
        action_contract=ACTION,
        handler=teleop_handler,
        command_handler=lambda command: None,
    )

    for index in range(3):
        message = camera.publish(ImageValue(b"\xff\xd8frame%d" % index), timestamp_ns=1_000 + index)
        print(f"camera published {message.payload['image'].data!r} at {message.timestamp_ns}")

    for step_id, joint in enumerate((0.2, 0.95), start=1):
        message = robot.publish_observation({"joint": joint, "gripper": 0.0}, timestamp_ns=2_000)
        print(f"robot published {message.payload} at {message.timestamp_ns}")
        request = {ObservationStep.STEP_ID_FIELD: step_id, **message.payload}
        ask("policy", InMemoryRequest(policy.action), request)

    ask("stale policy", InMemoryRequest(stale.action), {"observation_step_id": 7, "joint": 0.1, "gripper": 0.0})
    ask("teleop", InMemoryRequest(teleop.action), {"observation_step_id": 8, "joint": 0.3, "gripper": 1.0})

    # Action commands reach the robot's handler through its bounded input.
    commander = Node(config_type=CellConfig)
    actions = commander.declare_stream_output("actions", payload_contract=ACTION)
    InMemoryStream(actions, robot.action_command)
    actions.publish(timestamp_ns=3_000, payload={"joint_target": 0.3})

    print(f"robot answered command with {InMemoryRequest(robot.robot_command).request({'command': 'home'})}")
    print(f"policy answered command with {InMemoryRequest(policy.robot_command).request({'command': 'stop'})}")
    for line in log:
        print(line)


if __name__ == "__main__":
    main()
