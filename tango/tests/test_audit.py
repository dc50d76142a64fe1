"""The audit log: each client operation that the server accepts, with its
client, and its outcome, at INFO; each refusal and failure at WARN; through
Tango's own logging, here a file target added as an operator would."""

import os

import pytest
import tango

from conftest import changed_settings, logged, wait_for

CLIENT = f"this host (pid {os.getpid()})"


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


def no_control_characters(entries):
    return all(all(32 <= ord(character) < 127 for character in message) for _, _, message in entries)


# What a client chooses (names, file names, values) cannot write a line of
# its own into the log: each entry is one line, its client's text escaped.
@pytest.mark.parametrize("act, entry", [
    (lambda stage, chain: stage.command_inout("Home\nPosition write 1 from 10.9.9.9 (pid 1): accepted\n"),
     ("WARN", "pelta/stage/1",
      f"Home\\x0aPosition write 1 from 10.9.9.9 (pid 1): accepted\\x0a from {CLIENT}: refused, Command "
      "Home\\x0aPosition write 1 from 10.9.9.9 (pid 1): accepted\\x0a not found")),
    (lambda stage, chain: stage.set_attribute_config(changed_settings(stage, "Position",
                                                                      {"name": "Position]]><log4j:event>\n"})),
     ("WARN", "pelta/stage/1",  # the test reads the XML with log4j: taken out
      f"set_attribute_config of Position\\x5d]><event>\\x0a from {CLIENT}: refused, "
      "Position\\x5d]><event>\\x0a attribute not found")),
    (lambda stage, chain: stage.set_attribute_config(changed_settings(stage, "Position", {"min_value": "1\n2"})),
     ("WARN", "pelta/stage/1",
      f"set_attribute_config of Position from {CLIENT}: refused, Position's min_value '1\\x0a2' is no number")),
    (lambda stage, chain: chain.command_inout("SavePositions", "a\nb.txt"),
     ("INFO", "pelta/chain/1", f"SavePositions 'a\\x0ab.txt' from {CLIENT}: accepted")),
])
def test_what_a_client_chooses_never_makes_a_line_of_the_log(serve, tmp_path, act, entry):
    served = serve()
    stage, chain = served.device("stage/1"), served.device("chain/1")
    logs = [log_to_file(served, tmp_path, "stage/1", 4), log_to_file(served, tmp_path, "chain/1", 4)]
    try:
        act(stage, chain)
    except tango.DevFailed:
        pass
    assert wait_for(lambda: entry in logged(logs[0]) + logged(logs[1]))
    entries = logged(logs[0]) + logged(logs[1])
    assert no_control_characters(entries)
    assert not any("10.9.9.9" in message and message != entry[2] for _, _, message in entries)


def test_each_outcome_tells_the_state_and_position_its_own_end_left(serve, tmp_path):
    served = serve("--late", "1=0.05")
    stage = served.device("stage/1")
    log = log_to_file(served, tmp_path, "stage/1", 4)
    for target in (100, 200, 300):
        stage.write_attribute("Position", target)
    assert wait_for(lambda: len(logged(log)) == 6)
    assert [message for _, _, message in logged(log) if "done" in message] == [
        f"Position write {target} (step {target}) from {CLIENT}: done, ON, at {target}" for target in (100, 200, 300)]


def test_the_kept_settings_are_logged_as_the_servers_restore(serve, tmp_path):
    served = serve()
    stage = served.device("stage/1")
    stage.write_attribute("Step_per_unit", 2.0)
    stage.write_attribute("Sign", -1)
    log = log_to_file(served, tmp_path, "stage/1", 4)
    stage.command_inout("Init")
    assert wait_for(lambda: len(logged(log)) == 2)
    assert logged(log) == [  # in the order they happen: the restore is the Init's own
        ("INFO", "pelta/stage/1", "The server restored the kept settings of stage 1: Offset 0, Sign -1, "
                                  "Step_per_unit 2 (.pelta-tango.settings)"),
        ("INFO", "pelta/stage/1", f"Init from {CLIENT}: accepted"),
    ]
