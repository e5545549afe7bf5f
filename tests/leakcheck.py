"""Leak checks: run a callable many times and watch memory blocks and reference counts.

:func:`assert_no_leak` calls ``action(*args, **kwargs)`` for a warm-up (caches fill, the
interpreter specialises its call sites), then for several rounds of many calls, with a collection
around every round. It fails when

* the interpreter's count of allocated memory blocks grew in every round (a leak grows each
  round; noise such as a cache or a dict that resizes once does not), or
* the reference count of the callable, of any argument or keyword, of an object in ``watch``,
  or (for a bound method) of its instance and function changed between the end of the warm-up and the
  end of the rounds, or
* the object that one call returns carries more references after the rounds than after the
  warm-up (a shared result that gains a reference per call).

With ``raises`` every call must raise that exception type; the exception is caught and
dropped, so that error paths are checked too. ``match`` is a regular expression that the first
error's text must contain.

The module uses the standard library only, so that children started by ``support.run_python``
can import it too (put this directory on their path).
"""

from __future__ import annotations

import gc
import re
import sys
from collections.abc import Callable
from typing import Any

# Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no blocks and this is 0.
_COUNTS_BLOCKS = sys.getallocatedblocks() > 0


class LeakError(AssertionError):
    pass


def _describe(obj: Any) -> str:
    text = repr(obj)
    return text if len(text) <= 80 else text[:77] + "..."


def _shared_by_everyone(obj: Any) -> bool:
    """Objects whose reference count moves with any code that runs (before 3.12)."""
    if obj is None or obj is Ellipsis or obj is NotImplemented or isinstance(obj, bool):
        return True
    return type(obj) is int and -5 <= obj <= 256


def _watched(action: Callable, args: tuple, kwargs: dict, watch: tuple) -> list[Any]:
    objects = [action, *args, *kwargs, *kwargs.values(), *watch]
    for part in ("__self__", "__func__"):
        owner = getattr(action, part, None)
        if owner is not None:
            objects.append(owner)
    return [obj for obj in objects if not _shared_by_everyone(obj)]


def assert_no_leak(
    action: Callable,
    *args: Any,
    raises: type[BaseException] | tuple[type[BaseException], ...] | None = None,
    match: str | None = None,
    watch: tuple = (),
    warmup: int = 40,
    rounds: int = 6,
    calls: int = 100,
    **kwargs: Any,
) -> Any:
    """Check ``action(*args, **kwargs)`` for leaks; return the last result (or error text)."""

    def once() -> Any:
        if raises is None:
            return action(*args, **kwargs)
        try:
            action(*args, **kwargs)
        except raises:
            return None
        raise LeakError(f"{_describe(action)} did not raise {raises}")

    # First call: it must behave as the caller says, whatever the counts do.
    if raises is None:
        outcome = action(*args, **kwargs)
    else:
        try:
            action(*args, **kwargs)
        except raises as error:
            outcome = str(error)
        else:
            raise LeakError(f"{_describe(action)} did not raise {raises}")
        if match is not None and not re.search(match, outcome):
            raise LeakError(f"error text {outcome!r} does not match {match!r}")

    objects = _watched(action, args, kwargs, watch)
    for _ in range(warmup):
        once()

    def measure() -> list[str]:
        result = once()
        result_refs = sys.getrefcount(result)
        del result
        gc.collect()
        refs_before = [sys.getrefcount(obj) for obj in objects]
        growth = [0] * rounds
        for index in range(rounds):
            # The young generations hold whatever cycles a round left; a full collection would
            # cost far more than the calls once a large test session is loaded.
            gc.collect(1)
            start = sys.getallocatedblocks()
            for _ in range(calls):
                once()
            gc.collect(1)
            growth[index] = sys.getallocatedblocks() - start
        result = once()
        result_refs_after = sys.getrefcount(result)
        del result
        gc.collect()
        refs_after = [sys.getrefcount(obj) for obj in objects]

        problems = []
        if _COUNTS_BLOCKS and all(g > 0 for g in growth):
            problems.append(f"allocated blocks grew in every round of {calls} calls: {growth}")
        for obj, before, after in zip(objects, refs_before, refs_after):
            if before != after:
                problems.append(
                    f"reference count of {_describe(obj)} went from {before} to {after}")
        result_counts = raises is None and not _shared_by_everyone(outcome)
        if result_counts and result_refs_after != result_refs:
            problems.append(
                f"the result holds {result_refs_after} references after the rounds, "
                f"{result_refs} after the warm-up"
            )
        return problems

    # A leak shows in every measurement; a reference dropped once by something else in a long
    # session (an object of an earlier test freed meanwhile) does not show twice.
    problems = measure()
    if problems:
        problems = measure()
    if problems:
        raise LeakError(f"{_describe(action)}: " + "; ".join(problems))
    return outcome
