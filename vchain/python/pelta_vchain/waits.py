"""Waiting for what a chain, a server or a client is to do: a condition
looked at until it holds, within a bound, never a sleep that hopes."""

import time
from typing import Callable


def wait_for(condition: Callable[[], object], seconds: float = 30, step: float = 0.01) -> bool:
    """Whether the condition came to hold within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return bool(condition())
