"""Periodic execution placeholder of the in-memory stand-in.

The stand-in starts no threads: ``PeriodicExecution.tick()`` runs one step on
the caller's thread, and ``start()`` refuses, since a real timer is needed.
"""

from __future__ import annotations

from collections.abc import Callable

from vesk_node.lifecycle import Fault, NodeRuntimeError

ExecutionStep = Callable[[], None]
FaultReporter = Callable[[Fault], None]


class PeriodicExecutionStopTimeoutError(NodeRuntimeError):
    """A periodic execution did not stop within its timeout."""


class PeriodicExecution:
    def __init__(
        self, *, period_s: float, step: ExecutionStep, fault_reporter: FaultReporter | None = None
    ) -> None:
        if period_s <= 0:
            raise ValueError(f"period_s must be positive, got {period_s!r}")
        self.period_s = period_s
        self.step = step
        self.fault_reporter = fault_reporter
        self.ticks = 0

    def tick(self) -> None:
        """Run one step now; a failing step is reported as a fault, then re-raised."""
        self.ticks += 1
        try:
            self.step()
        except Exception as exc:
            if self.fault_reporter is not None:
                self.fault_reporter(Fault("periodic_step_failed", str(exc)))
            raise

    def start(self) -> None:
        raise NotImplementedError("the in-memory stand-in has no timer thread; call tick() instead")

    def stop(self, timeout_s: float | None = None) -> None:
        """Nothing runs in the background, so there is nothing to stop."""
