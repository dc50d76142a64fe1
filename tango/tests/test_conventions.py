"""pelta-tango as Tango users expect a motor server: it describes itself,
keeps Position within its limits, archives without polling, knows where its
stages are from the start, and takes attribute settings without a database."""

import threading
import time

import pytest
import tango
from pelta_vchain import frame

from conftest import Events, sent_frames, wait_for

ON, FAULT = tango.DevState.ON, tango.DevState.FAULT
EXPERT, OPERATOR = tango.DispLevel.EXPERT, tango.DispLevel.OPERATOR


def test_devices_commands_and_position_describe_themselves(serve):
    served = serve()
    stage, chain = served.device("stage/2"), served.device("chain/1")
    assert stage.info().dev_type == "Motorised stage" and chain.info().dev_type == "Chain of motorised stages"
    assert stage.description().startswith("One motorised stage of the chain, in user units")
    assert chain.description().startswith("The chain of stages on one serial port")
    position = stage.get_attribute_config("Position")
    assert position.label == "Stage 2 position"
    assert position.format == "%.4f" and position.unit == ""
    assert "user units" in position.description and "Sign x DialPosition + Offset" in position.description
    assert stage.get_attribute_config("DialPosition").label == "Stage 2 dial position"
    for proxy, expert in ((stage, set()), (chain, {"Command", "Restart", "Renumber", "IndexPositions"})):
        ours = [command for command in proxy.command_list_query()
                if command.cmd_name not in ("Init", "State", "Status")]
        for command in ours:
            assert "Uninitialised" not in (command.in_type_desc, command.out_type_desc), command.cmd_name
            assert command.disp_level == (EXPERT if command.cmd_name in expert else OPERATOR), command.cmd_name
        described = {command.cmd_name: command.in_type_desc for command in ours}
        assert "A frame already sent stays sent" in described["Stop"]
        assert "A frame already sent stays sent" in described["Abort"]


def test_a_write_outside_the_limits_is_refused_before_the_line(serve):
    served = serve("--range", "2=-500:500", server_options=["--limits", "2=-100:100"])
    stage = served.device("stage/2")
    config = stage.get_attribute_config("Position")
    assert (config.min_value, config.max_value) == ("-100", "100")
    for target in (101, -101):
        with pytest.raises(tango.DevFailed) as refused:
            stage.write_attribute("Position", target)
        assert refused.value.args[0].reason == "PELTA_OutOfLimits"
    assert served.device("stage/1").get_attribute_config("Position").min_value == "Not specified"
    stage.write_attribute("Position", 100)
    assert wait_for(lambda: stage.state() == ON and stage.read_attribute("Position").value == 100)
    assert served.sent == [frame(2, 20, 100), frame(2, 60, 0)]


def test_attribute_settings_take_effect_without_a_database(serve):
    served = serve()
    stage = served.device("stage/1")
    config = stage.get_attribute_config("Position")
    config.unit, config.label, config.max_value = "mm", "Theta", "50"
    stage.set_attribute_config(config)
    changed = stage.get_attribute_config("Position")
    assert (changed.unit, changed.label, changed.max_value) == ("mm", "Theta", "50")
    with pytest.raises(tango.DevFailed, match="its maximum is 50 \\(Position's max_value\\)"):
        stage.write_attribute("Position", 60)
    chain = served.device("chain/1")
    state = chain.get_attribute_config("State")
    state.description = "the chain"
    chain.set_attribute_config(state)
    assert chain.state() == ON and stage.state() == ON  # the server lives on
    assert served.device("stage/2").get_attribute_config("Position").label == "Stage 2 position"


def test_archive_events_come_without_polling(serve):
    served = serve()
    stage = served.device("stage/1")
    seen, lock = [], threading.Lock()

    def archived(event):
        if not event.err:
            with lock:
                seen.append((event.attr_value.name.lower(), event.attr_value.value))

    subscriptions = [stage.subscribe_event(name, tango.EventType.ARCHIVE_EVENT, archived)
                     for name in ("Position", "State")]
    stage.write_attribute("Position", 300)
    assert wait_for(lambda: ("position", 300) in seen and ("state", tango.DevState.MOVING) in seen)
    for subscription in subscriptions:
        stage.unsubscribe_event(subscription)


def test_status_comes_as_change_events_when_its_text_changes(serve):
    served = serve("--range", "2=-500:500")
    stage, chain = served.device("stage/2"), served.device("chain/1")
    stage_status, chain_status = Events(stage, "Status"), Events(chain, "Status")
    assert wait_for(lambda: stage_status.seen() and chain_status.seen())
    stage.write_attribute("Position", 600)
    refused = "Requested move of stage 2 is out of range."
    assert wait_for(lambda: stage_status.pushed()[-1:] == [refused])
    assert wait_for(lambda: "Stage 2" in chain_status.pushed()[-1])
    stage.write_attribute("Position", 100)
    assert wait_for(lambda: stage_status.pushed()[-1:] == ["The device is in ON state."])
    assert stage_status.pushed() == ["The device is in ON state.", "The device is in MOVING state.", refused,
                                     "The device is in MOVING state.", "The device is in ON state."]
    assert chain_status.pushed()[-1] == "The device is in ON state."
    for events in (stage_status, chain_status):
        events.close()


def test_every_position_is_known_within_a_second_of_ready(serve):
    started = time.monotonic()
    served = serve("--position", "1=10", "--position", "2=20", "--position", "3=30", settled=False)
    stages = [served.device(f"stage/{n}") for n in (1, 2, 3)]
    assert wait_for(lambda: all(stage.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID
                                for stage in stages), seconds=5)
    assert time.monotonic() - started < 1 + 1  # the server's start, then its questions
    assert [stage.read_attribute("Position").value for stage in stages] == [10, 20, 30]
    assert [stage.state() for stage in stages] == [ON, ON, ON]  # its own questions show no stage busy
    assert served.all_sent == [frame(n, 60, 0) for n in (1, 2, 3)]


def test_the_servers_own_questions_give_way_to_a_client(serve):
    served = serve("--silent", "1", "--silent", "2", settled=False)
    served.device("stage/3").write_attribute("Position", 7)
    assert wait_for(lambda: len(served.all_sent) >= 4, seconds=25)
    sent = sent_frames(served.trace)[:4]
    (asked_at, asked), (moved_at, moved), (_, after_move), (_, next_asked) = sent
    # Behind at most the one question already on the line, silent stage's 10 s included.
    assert [asked, moved, after_move, next_asked] == [frame(1, 60, 0), frame(3, 20, 7), frame(3, 60, 0),
                                                      frame(2, 60, 0)], sent
    assert moved_at - asked_at < 10.5


def test_an_idle_line_is_refreshed_when_asked_to(serve):
    served = serve("--position", "2=5", server_options=["--refresh", "1"])
    stage = served.device("stage/2")
    assert wait_for(lambda: len(served.sent) >= 3, seconds=5)
    assert served.sent[:3] == [frame(n, 60, 0) for n in (1, 2, 3)]
    assert stage.state() == ON and stage.read_attribute("Position").value == 5
