"""The package's tests: each on a virtual chain of its own, served to this
process on a pseudo-terminal, with the frames that reached it as the truth.

The whole session runs under the virtual chain's rig too (see
python/CMakeLists.txt), so that a default path can never reach a real port.
"""

import os
from typing import Callable, Iterator, List, Tuple

import pytest

import pelta
from pelta.frames import frame

VCHAIN = os.environ.get("PELTA_VCHAIN", "")


def pytest_sessionstart(session: pytest.Session) -> None:
    if not os.access(VCHAIN, os.X_OK):
        pytest.exit("PELTA_VCHAIN must name the virtual chain; run the tests through ctest", 2)


Frames = List[Tuple[int, int, int]]


def as_bytes(frames: Frames) -> List[bytes]:
    """(device, command, data) as the wire carries them."""
    return [frame(*each) for each in frames]


@pytest.fixture
def local_chain() -> Iterator[Callable[..., pelta.VirtualChain]]:
    """local_chain(stages, positions=..., ranges=..., silent=..., late=..., timeout=0.3):
    a pelta.Chain on a virtual chain of its own, closed at the test's end."""
    opened = []

    def start(stages: int = 3, **options: object) -> pelta.VirtualChain:
        options.setdefault("timeout", 0.3)
        context = pelta.virtual_chain(stages, **options)  # type: ignore[arg-type]
        chain = context.__enter__()
        opened.append(context)
        return chain

    yield start
    for context in reversed(opened):
        context.__exit__(None, None, None)
