"""The package under an interpreter other than Debian's (one the module is
built for too), which has no pytest: its extension loads there, a stage of
a virtual chain of its own moves, in user units, and the frames and the
exceptions are what they are under Debian's. Prints one line and exits 0,
or says what differed."""

import sys

import pelta
from pelta.frames import frame


def main() -> None:
    with pelta.virtual_chain(2, positions={1: 1200}, silent=[2], timeout=0.3) as chain:
        stage = chain[1]
        stage.step_per_unit = 400
        stage.limits = (0.0, 5.0)
        assert stage.move_to(1.25) == 1.25
        assert stage.move_to(2.5, wait=False).result(10) == 2.5
        try:
            stage.move_to(6)
        except pelta.OutOfLimits as refused:
            assert str(refused) == "Stage 1 may not go to 6: its maximum is 5 (Stage.limits).", refused
        try:
            chain[2].steps
        except pelta.NoReply as silent:
            assert silent.stage == 2 and isinstance(silent, TimeoutError)
        sent = chain.sent()
        assert sent == [frame(1, 20, 500), frame(1, 60, 0), frame(1, 20, 1000), frame(1, 60, 0), frame(2, 60, 0)], sent
    print(f"pelta works under Python {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
