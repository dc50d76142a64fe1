"""The package's tests, on both its faces: a chain of this process's own on
a virtual chain served to it on a pseudo-terminal (local_chain), and a real
pelta-tango on a fresh virtual chain, without a database, on a port of its
own on 127.0.0.1, with the chain that pelta.connect() gives for it
(tango_chain). The frames that reached the chain are the truth.

The whole session runs under the virtual chain's rig as well (see
python/CMakeLists.txt), so nothing here can meet the machine's serial port.
"""

import os
import shutil
import tempfile
from typing import Callable, Iterator, List, Tuple

import pelta
import pelta_vchain
from pelta_vchain import wait_for
import pytest
from pelta.frames import frame

VCHAIN = os.environ.get("PELTA_VCHAIN", "")
SERVER = os.environ.get("PELTA_TANGO", "")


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




def chain_options(stages, positions, silent, ranges, late, script, reset=None):
    """The virtual chain's options."""
    options = ["--stages", stages]
    for stage, value in (positions or {}).items():
        options += ["--position", f"{stage}={value}"]
    for stage in silent:
        options += ["--silent", stage]
    for stage, (low, high) in (ranges or {}).items():
        options += ["--range", f"{stage}={low}:{high}"]
    for stage, seconds in (late or {}).items():
        options += ["--late", f"{stage}={seconds}"]
    for stage, replies in (script or {}).items():
        options += ["--script", f"{stage}={','.join(replies)}"]
    for stage, count in (reset or {}).items():
        options += ["--reset", f"{stage}={count}"]
    return options


class Served:
    """One server under its chain: the process, its address, its folder and trace."""

    def __init__(self, process, port, folder, trace):
        self.process, self.port, self.files, self.trace = process, port, folder, trace
        self.settled_after = 0  # the frames of the questions the server asked on its own at start

    def name(self, device):
        return f"tango://127.0.0.1:{self.port}/pelta/{device}#dbase=no"

    def sent_frames(self):
        return [piece.data for piece in pelta_vchain.sent_pieces(self.trace)]

    def settle(self, stages):
        """Waits until the server has asked every stage where it is, as it
        does at start: each Position known, or the stage FAULT."""
        import tango  # the server's own client, to look without sending anything
        proxies = [tango.DeviceProxy(self.name(f"stage/{number}")) for number in range(1, stages + 1)]

        def known(proxy):
            return (proxy.read_attribute("Position").quality == tango.AttrQuality.ATTR_VALID
                    or proxy.state() == tango.DevState.FAULT)
        assert wait_for(lambda: all(known(proxy) for proxy in proxies), seconds=40), "the server did not settle"
        self.settled_after = len(self.sent_frames())


class TangoChains:
    """tango_chain(stages=3, positions=None, silent=(), limits=None, ranges=None, late=None, script=None,
    timeout=20): a pelta-tango on a fresh virtual chain, settled, and pelta.connect() for its chain.

    `limits` are the server's --limits {stage: (low, high)} in steps; the
    chain's `positions`, `silent`, `ranges` (a stage's own travel, beyond
    which it refuses with an Error reply), `late` (seconds) and `script`
    (a stage's next replies in hex, "-" for none) are the virtual chain's. sent() gives the frames that went to the stages since
    the last server started settled; files is its folder of position files."""

    def __init__(self, folder, omni_folder):
        self._folder = folder
        self._environment = dict(os.environ, ORBunixTransportDirectory=omni_folder)
        self.started = []
        self.chains = []

    def __call__(self, stages=3, *, positions=None, silent=(), limits=None, ranges=None, late=None, script=None,
                 reset=None, timeout=20.0):
        if os.environ.get("PELTA_TANGO") == "" and os.access(VCHAIN, os.X_OK):
            pytest.skip("this build has no pelta-tango (PELTA_TANGO=OFF, or no Tango development files)")
        if not (os.access(VCHAIN, os.X_OK) and os.access(SERVER, os.X_OK)):
            pytest.fail("PELTA_VCHAIN and PELTA_TANGO must name the programs; run the tests through ctest")
        count = len(self.started)
        folder = os.path.join(self._folder, f"server{count}")
        os.makedirs(folder)
        trace = os.path.join(folder, "trace.tsv")
        files = os.path.join(folder, "positions")
        # The server's own questions of an idle line would come between the
        # frames a case counts.
        server_options = ["--refresh", "0"]
        for stage, (low, high) in (limits or {}).items():
            server_options += ["--limits", f"{stage}={low}:{high}"]
        said = os.path.join(folder, "server.log")
        with open(said, "w") as log:
            try:
                process, address = pelta_vchain.start_server(
                    [SERVER, "--stages", stages, "--port", "0", "--files", files, *server_options],
                    *chain_options(stages, positions, silent, ranges, late, script, reset), trace=trace, stderr=log, cwd=folder,
                    env=self._environment)
            except pelta_vchain.NotReady as not_ready:
                with open(said) as text:
                    pytest.fail(f"{not_ready}: {text.read()}")
        served = Served(process, address.port, files, trace)
        self.started.append(served)
        assert address.host == "127.0.0.1", f"the server listens on {address.host}"
        served.settle(stages)
        chain = pelta.connect(served.name("chain/1"), timeout=timeout)
        self.chains.append(chain)
        return chain

    @property
    def served(self):
        return self.started[-1]

    @property
    def files(self):
        """The last server's folder of position files."""
        return self.served.files

    def sent(self):
        """The frames that went to the stages since the last server settled."""
        return self.served.sent_frames()[self.served.settled_after:]

    def pieces(self):
        """Every line of the last server's trace since it settled, both ways."""
        sent = 0
        pieces = []
        for piece in pelta_vchain.read_trace(self.served.trace):
            if piece.to_chain:
                sent += 1
            if sent > self.served.settled_after:
                pieces.append(piece)
        return pieces

    def end(self):
        for chain in self.chains:
            chain.close()
        for served in self.started:
            pelta_vchain.ensure_stopped(served.process)


@pytest.fixture
def tango_chain(tmp_path):
    """tango_chain(...): see TangoChains."""
    # omniORB's local sockets: their paths must fit in 108 bytes.
    omni_folder = tempfile.mkdtemp(prefix="omni-", dir="/tmp")
    chains = TangoChains(str(tmp_path), omni_folder)
    try:
        yield chains
    finally:
        chains.end()
        shutil.rmtree(omni_folder, ignore_errors=True)
