"""examples/scan.py as a user runs it: the package's Tango face against a
real server on a virtual chain, its table read, and the frames it made the
server send."""

import os
import subprocess
import sys

import pytest
from pelta_vchain import frame

SCAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "scan.py")
PACKAGE = os.environ.get("PELTA_PACKAGE", "")  # the build's folder of the package pelta
HEADING = "point       target     position"


def scan(*arguments):
    return subprocess.run([sys.executable, SCAN, *map(str, arguments)], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [PACKAGE, os.environ.get("PYTHONPATH")]))))


def moves(stage, *steps):
    return [data for step in steps for data in (frame(stage, 20, step), frame(stage, 60, 0))]


def test_a_scan_in_millimetres_sets_its_coordinates_and_tabulates_each_point(serve):
    served = serve("--position", "2=-250")
    done = scan(served.port, 0, 1, 5, "--stage", 2, "--step-per-unit", 400, "--offset", 0.5, "--unit", "mm")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [
        "Scan of stage 2 from 0.0000 to 1.0000 mm in 5 points (Step_per_unit 400, Offset 0.5, Sign 1)",
        HEADING,
        "    1       0.0000       0.0000",
        "    2       0.2500       0.2500",
        "    3       0.5000       0.5000",
        "    4       0.7500       0.7500",
        "    5       1.0000       1.0000",
    ]
    assert served.sent == moves(2, -200, -100, 0, 100, 200)
    stage = served.device("stage/2")
    assert stage.get_attribute_config("Position").unit == "mm"


def test_a_scan_by_device_name_takes_the_coordinates_as_they_are(serve):
    served = serve()
    stage = served.device("stage/1")
    stage.write_attribute("Step_per_unit", 4.0)
    stage.write_attribute("Sign", -1)
    stage.write_attribute("Offset", 1.5)
    done = scan(f"tango://127.0.0.1:{served.port}/pelta/chain/1#dbase=no", 0, 1, 4)
    assert (done.returncode, done.stderr) == (0, "")
    # Each point to the nearest step: -(1/3 - 1.5) x 4 is step 4.67, so 5.
    assert done.stdout.splitlines() == [
        "Scan of stage 1 from 0.0000 to 1.0000 in 4 points (Step_per_unit 4, Offset 1.5, Sign -1)",
        HEADING,
        "    1       0.0000       0.0000",
        "    2       0.3333       0.2500",
        "    3       0.6667       0.7500",
        "    4       1.0000       1.0000",
    ]
    assert served.sent == moves(1, 6, 5, 3, 2)


@pytest.mark.parametrize("chain_options, server_options, said", [
    # Beyond --limits: refused before the line.
    ([], ["--limits", "1=-100:100"],
     "scan.py: point 3, 200.0000: Stage 1 may not go to 200: its maximum is step 100 (--limits)."),
    # Beyond the stage's own range: the stage refuses, and says so.
    (["--range", "1=-100:150"], [],
     "scan.py: point 3, 200.0000: Requested move of stage 1 is out of range."),
])
def test_a_scan_ends_at_the_first_point_not_reached(serve, chain_options, server_options, said):
    served = serve(*chain_options, server_options=server_options)
    done = scan(served.port, 0, 200, 3)
    assert done.returncode == 1
    assert done.stdout.splitlines()[2:] == ["    1       0.0000       0.0000",
                                           "    2     100.0000     100.0000"]
    assert done.stderr.startswith(said), done.stderr
    assert served.sent == moves(1, 0, 100) + ([frame(1, 20, 200)] if chain_options else [])

