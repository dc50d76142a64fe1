"""pelta.connect() to a chain that a Tango database names: our own MariaDB
and DataBaseds on loopback (tango/python/pelta_test_database.py), the
server registered there with a stage under a name of its own, and the
subscriptions kept, with no renewal, for longer than libtango's 10 s."""

import os
import shutil
import subprocess
import tempfile
import threading

import pelta
import pelta.tango
import pelta_test_database
import pelta_vchain
import pytest
import tango
from pelta_test_database import wait_until_reachable
from pelta_vchain import frame

from conftest import SERVER, VCHAIN

pytestmark = pytest.mark.skipif(not pelta_test_database.available(), reason="needs tango-db and mariadb-server")


def test_a_chain_found_through_the_database_moves_its_stages_by_their_own_names(tmp_path):
    if not (os.access(VCHAIN, os.X_OK) and os.access(SERVER, os.X_OK)):
        pytest.fail("PELTA_VCHAIN and PELTA_TANGO must name the programs; run the tests through ctest")
    omni_folder = tempfile.mkdtemp(prefix="omni-", dir="/tmp")
    environment = dict(os.environ, ORBunixTransportDirectory=omni_folder)
    try:
        with pelta_test_database.own_database(str(tmp_path), environment) as host:
            pelta_test_database.register(
                host, "pelta-tango/pelta",
                [("PeltaChain", "pelta/chain/1"), ("PeltaStage", "pelta/stage/1"), ("PeltaStage", "lab/axis/theta"),
                 ("PeltaStage", "lab/axis/z")],
                {"lab/axis/theta": {"Stage": ["2"]}, "lab/axis/z": {"Stage": ["3"]}})
            trace = tmp_path / "trace.tsv"
            server = pelta_vchain.start(
                [SERVER, "--stages", "3", "--files", tmp_path / "positions", "pelta"], "--stages", "3",
                "--position", "2=77", "--silent", "3", trace=trace, env=dict(environment, TANGO_HOST=host),
                cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=open(tmp_path / "server.log", "w"))
            try:
                chain_name = f"tango://{host}/pelta/chain/1"
                silent = tango.DeviceProxy(f"tango://{host}/lab/axis/z")
                # Once the server's own question at start has found stage 3 silent, 10 s on.
                assert wait_until_reachable(lambda: silent.state() == tango.DevState.FAULT, seconds=40)
                with pelta.connect(chain_name) as chain:
                    assert chain[2].device == f"tango://{host}/lab/axis/theta"
                    assert chain[2].steps == 77
                    settled = len(pelta_vchain.sent_pieces(trace))
                    assert chain[1].move_to(300) == 300.0
                    # Two waits of the server's 10 s for the silent stage: well past the time
                    # libtango judges a channel without heartbeat lost. Here it hears the
                    # heartbeat: nothing is renewed, and every subscription goes on.
                    for target in (5, 6):
                        with pytest.raises(pelta.NoReply):
                            chain[3].move_to(target)
                    assert [thread.name for thread in threading.enumerate() if "events" in thread.name] == []
                    assert chain[2].move_to(-4) == -4.0
                    assert chain[1].move_to(301) == 301.0
                    sent = [piece.data for piece in pelta_vchain.sent_pieces(trace)][settled:]
                    assert sent == [frame(1, 20, 300), frame(1, 60, 0), frame(3, 20, 5), frame(3, 20, 6),
                                    frame(2, 20, -4), frame(2, 60, 0), frame(1, 20, 301), frame(1, 60, 0)]
            finally:
                pelta_vchain.ensure_stopped(server)
    finally:
        shutil.rmtree(omni_folder, ignore_errors=True)
