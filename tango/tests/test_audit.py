"""The audit log: each client operation that the server accepts, with its
client, and its outcome, at INFO; each refusal and failure at WARN; through
Tango's own logging, here a file target added as an operator would."""

import os
import xml.etree.ElementTree as xml

import pytest
import tango

from conftest import wait_for

CLIENT = f"this host (pid {os.getpid()})"


def logged(path):
    """(level, logger, message) of each event in a Tango file target."""
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as text:
        events = xml.fromstring("<log>" + text.read().replace("log4j:", "") + "</log>")
    return [(event.get("level"), event.get("logger"), event.findtext("message")) for event in events]


def log_to_file(served, tmp_path, device, level):
    path = str(tmp_path / f"{device.replace('/', '-')}.log")
    admin = served.device_by_name("dserver/pelta-tango/pelta")
    admin.command_inout("AddLoggingTarget", [f"pelta/{device}", f"file::{path}"])
    admin.command_inout("SetLoggingLevel", [[level], [f"pelta/{device}"]])
    return path


def idle(proxy):
    return proxy.state() in (tango.DevState.ON, tango.DevState.ALARM, tango.DevState.FAULT)


def test_each_operation_is_logged_once_with_its_client_and_outcome(serve, tmp_path):
    served = serve("--range", "1=-500:500", "--errors", "3", server_options=["--limits", "1=-1000:1000"])
    stage, refusing, chain = served.device("stage/1"), served.device("stage/3"), served.device("chain/1")
    stage_log = log_to_file(served, tmp_path, "stage/1", 4)  # INFO
    chain_log = log_to_file(served, tmp_path, "chain/1", 4)
    refusing_log = log_to_file(served, tmp_path, "stage/3", 3)  # WARN: failures only
    stage.write_attribute("Position", 12.5)
    assert wait_for(lambda: idle(stage) and stage.read_attribute("Position").value == 13)
    with pytest.raises(tango.DevFailed):
        stage.write_attribute("Sign", 3)
    with pytest.raises(tango.DevFailed):
        stage.write_attribute("Position", 2000)
    with pytest.raises(tango.DevFailed):  # every digit logged, as the outcome shows it
        stage.write_attribute("Position", 2000.125)
    stage.command_inout("MoveRelative", 600)  # the stage's own range refuses it
    assert wait_for(lambda: stage.state() == tango.DevState.ALARM)
    operation = chain.command_inout("Command", [2, 60, 0])
    assert wait_for(lambda: idle(chain) and len(logged(chain_log)) == 2)
    refusing.command_inout("Home")
    assert wait_for(lambda: len(logged(refusing_log)) == 1)
    assert wait_for(lambda: len(logged(stage_log)) == 7)
    stage_name = "pelta/stage/1"
    assert logged(stage_log) == [
        ("INFO", stage_name, f"Position write 12.5 from {CLIENT}: accepted"),
        ("INFO", stage_name, f"Position write 12.5 (step 13) from {CLIENT}: done, ON, at 13"),
        ("WARN", stage_name, f"Sign write 3 from {CLIENT}: refused, Sign is 1 or -1, not 3"),
        ("WARN", stage_name, f"Position write 2000 from {CLIENT}: refused, "
                             "Stage 1 may not go to 2000: its maximum is step 1000 (--limits)."),
        ("WARN", stage_name, f"Position write 2000.125 from {CLIENT}: refused, "
                             "Stage 1 may not go to 2000.125: its maximum is step 1000 (--limits)."),
        ("INFO", stage_name, f"MoveRelative 600 from {CLIENT}: accepted"),
        ("WARN", stage_name, f"MoveRelative 600 from {CLIENT}: not done, "
                             "Requested move of stage 1 is out of range."),
    ]
    assert logged(chain_log) == [
        ("INFO", "pelta/chain/1", f"Command [2, 60, 0] from {CLIENT}: accepted"),
        ("INFO", "pelta/chain/1", f"Command [2, 60, 0] (operation {operation}) from {CLIENT}: done, "
                                  "Stage 1 is ALARM: Requested move of stage 1 is out of range. Stage 3 is FAULT: "
                                  "Stage 3 answered with an Error reply instead of its position: check the stage, "
                                  "then Refresh."),
    ]
    assert logged(refusing_log) == [("WARN", "pelta/stage/3", f"Home from {CLIENT}: not done, Stage 3 refused to home.")]
