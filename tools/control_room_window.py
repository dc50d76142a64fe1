"""The control room's Taurus window, apart from the processes behind it:
tools/control_room.py imports this once it has a display and a database."""

import re
import time

import numpy
import pyqtgraph
from taurus.core.taurusbasetypes import TaurusEventType
from taurus.core.tango.util import tangoFormatter
from taurus.external.qt import Qt
from taurus.qt.qtgui.base.taurusbase import DefaultNoneValue
from taurus.qt.qtgui.button import TaurusCommandButton
from taurus.qt.qtgui.display import TaurusLabel
from taurus.qt.qtgui.panel import TaurusValue
from taurus.qt.qtgui.panel.taurusvalue import DefaultReadWidgetLabel, UnitLessLineEdit
from taurus_pyqtgraph import TaurusTrend
from taurus_pyqtgraph.taurustrendset import TaurusTrendSet

COLOURS = ("#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf")


class PositionLabel(DefaultReadWidgetLabel):
    def setModel(self, model):
        super().setModel(model)
        # The attribute's own format ("%.3f"): Taurus 5.0's default formatter
        # ignores it for a numpy float, which a Tango double arrives as.
        self.setFormat(tangoFormatter)


class SetPointEdit(UnitLessLineEdit):
    """Position's write field, showing the set point unless the operator is
    editing it: the server moves the set point to where a stage ends (Home,
    Stop, another client), and Taurus would otherwise keep the old target
    there as pending, for Enter to send again."""

    def setModel(self, model):
        super().setModel(model)
        self.setFormat(tangoFormatter)

    def handleEvent(self, source, kind, value):
        super().handleEvent(source, kind, value)
        if kind in (TaurusEventType.Change, TaurusEventType.Periodic) and not self.hasFocus():
            self.resetPendingOperations()


def swapped(found, old, new):
    """Taurus's choice of widget class (or classes), with `new` for `old`."""
    if isinstance(found, list):
        return [new if klass is old else klass for klass in found]
    return new if found is old else found


class PositionValue(TaurusValue):
    """A row of the grid: label, value, set point, unit. A read-only value
    keeps to its own column, so that the stages' values line up."""

    def getDefaultReadWidgetClass(self, returnAll=False):
        return swapped(TaurusValue.getDefaultReadWidgetClass(self, returnAll), DefaultReadWidgetLabel, PositionLabel)

    def getDefaultWriteWidgetClass(self, returnAll=False):
        return swapped(TaurusValue.getDefaultWriteWidgetClass(self, returnAll), UnitLessLineEdit, SetPointEdit)

    def addReadWidgetToLayout(self):
        if self.readWidget() is not None and self.parent() is not None:
            self.parent().layout().addWidget(self.readWidget(), self.getRow(), 2, 1, 1)


class SteppedTrendSet(TaurusTrendSet):
    """A trend set whose curves hold each value until the next event
    (pyqtgraph's stepMode "right": y[i] from x[i] to x[i+1]), where
    TaurusTrend draws straight lines between them, and draw the last known
    value on up to now: the server pushes every change, so no event means
    no change. An event without a value (unknown, or the server gone) ends
    the curve there."""

    _held = None  # (times, values, whether the last is known): the first event may come within __init__

    # pyqtgraph calls parentChanged only where a class defines it itself,
    # and the trend set adds its curves to the plot there.
    parentChanged = TaurusTrendSet.parentChanged

    def __init__(self, *args, **kwargs):
        super().__init__(*args, stepMode="right", **kwargs)
        self._tail = Qt.QTimer()
        self._tail.timeout.connect(self._draw)
        self._tail.start(500)

    def handleEvent(self, source, kind, value):
        if value is None or getattr(value, "rvalue", None) is None:
            if self._held is not None:
                self._held = (self._held[0], self._held[1], False)
            self._draw()
        super().handleEvent(source, kind, value)

    def _addData(self, x, y):
        self._held = (x, y, True)
        self._draw()

    def _draw(self):
        if self._held is None:
            return
        x, y, known = self._held
        if known and len(x):
            x, y = numpy.append(x, max(time.time(), x[-1])), numpy.vstack([y, y[-1:]])
        for index, curve in enumerate(self._curves):
            curve.setData(x=x, y=y[:, index])


class StatusLabel(TaurusLabel):
    """A Status, whole and word-wrapped: TaurusLabel shows "..." for a text
    wider than the label, and a Status says what the operator is to do. A
    new text tells `grown`, so that the window can make room for more
    lines."""

    def __init__(self, grown):
        super().__init__()
        self._grown = grown
        self.setAutoTrim(False)
        self.setWordWrap(True)
        self.setBgRole("none")
        self.setAlignment(Qt.Qt.AlignLeft | Qt.Qt.AlignVCenter)

    def setText_(self, text):
        changed = text != self.text()
        super().setText_(text)
        if changed:
            Qt.QTimer.singleShot(0, self._grown)


def heading(text, tip=None):
    label = Qt.QLabel(text)
    font = label.font()
    font.setBold(True)
    label.setFont(font)
    if tip:
        label.setToolTip(tip)
    return label


def number_pattern(number_format):
    """What a number shown in this format looks like: every decimal of a
    fixed-point format, so that a value Taurus has not formatted yet does not
    pass for one."""
    fixed = re.fullmatch(r"%[-+ #0]*\d*\.(\d+)f", number_format or "")
    if fixed:
        return rf"-?\d+\.\d{{{fixed.group(1)}}}"
    return r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?"


def position_pattern(stage):
    """What the stage's Position row shows once Taurus has its value, formatted."""
    return number_pattern(stage.number_format) + (rf" {re.escape(stage.unit)}" if stage.unit else "")


class Window:
    """On the chain and `stages` (each with a title, a device, and its
    Position's unit and number_format): the chain's State, Status, Stop and
    Abort; per stage its State and Status side by side, Position (read and
    write) and DialPosition in the stage's unit and format, and Stop, Abort,
    Home and Refresh; with a trend, the positions over time. Taurus 5.0's
    form fails drawing a Status row (KeyError: '1'): labels show the Status
    instead, on one grid, so that the stages' rows line up."""

    def __init__(self, host, chain, stages, trend, title):
        self.stages = stages
        self.panel = Qt.QWidget()
        self.panel.setWindowTitle(title)
        self.outer = Qt.QVBoxLayout(self.panel)
        self.box = Qt.QWidget()
        self.grid = Qt.QGridLayout(self.box)
        self.grid.setColumnStretch(2, 1)
        self.grid.setColumnStretch(3, 1)
        # Eight stages and a trend are taller than many screens.
        scroll = Qt.QScrollArea()
        scroll.setWidgetResizable(True)
        scroll.setFrameShape(Qt.QFrame.NoFrame)
        scroll.setWidget(self.box)
        self.outer.addWidget(scroll, 1)
        self.rows = []  # (name, widget that shows it, whether a value with a unit)
        self.plot = None

        model = f"tango://{host}/{chain}"
        self.state_and_status("Chain", model, chain)
        self.buttons(model, [("Stop", "Stop all"), ("Abort", "Abort all")], self.grid.rowCount())
        self.separator()
        for stage in stages:
            model = f"tango://{host}/{stage.device}"
            self.state_and_status(stage.title, model, stage.device)
            for attribute, name in (("Position", "position"), ("DialPosition", "dial")):
                value = PositionValue(self.box)
                value.setModel(f"{model}/{attribute}")
                self.rows.append((f"{stage.title} {name}", value, True))
                if attribute == "Position":
                    self.buttons(model, [("Stop", "Stop"), ("Abort", "Abort"), ("Home", "Home"),
                                         ("Refresh", "Refresh")], value.getRow())
            self.separator()
        if trend:
            self.outer.addWidget(self.trend(host))
        self.panel.resize(1100, 100)
        self.fit()

    def fit(self):
        """Grows the window to what its rows (at its width) and the trend
        want, within the screen: a Status that wraps takes more lines."""
        margins = self.outer.contentsMargins()
        width = self.box.width() if self.panel.isVisible() else self.panel.width() - margins.left() - margins.right()
        rows = self.box.heightForWidth(width)
        if rows < 0:
            rows = self.box.sizeHint().height()
        wanted = margins.top() + margins.bottom() + rows
        if self.plot is not None:
            wanted += self.outer.spacing() + self.plot.sizeHint().height()
        room = Qt.QApplication.primaryScreen().availableGeometry().height() - 60
        if min(wanted, room) > self.panel.height():
            self.panel.resize(self.panel.width(), min(wanted, room))

    def state_and_status(self, title, model, device):
        row = self.grid.rowCount()
        self.grid.addWidget(heading(title, device), row, 1)
        state = TaurusLabel()
        state.setModel(f"{model}/State")
        # The State's own colour; "value" fails in Taurus 5.0 under Python 3.11 (KeyError: '0').
        state.setBgRole("rvalue.name")
        state.setAlignment(Qt.Qt.AlignCenter)
        # One line high, however many lines the Status beside it takes.
        state.setSizePolicy(state.sizePolicy().horizontalPolicy(), Qt.QSizePolicy.Fixed)
        self.grid.addWidget(state, row, 2)
        status = StatusLabel(self.fit)
        status.setModel(f"{model}/Status")
        self.grid.addWidget(status, row, 3, 1, 4)
        self.rows += [(f"{title} state", state, False), (f"{title} status", status, False)]

    def buttons(self, model, commands, row):
        holder = Qt.QWidget()
        line = Qt.QHBoxLayout(holder)
        line.setContentsMargins(0, 0, 0, 0)
        for command, text in commands:
            button = TaurusCommandButton(command=command, text=text)
            button.setModel(model)
            button.setToolTip(f"{command} on {model.split('/', 3)[3]}")
            line.addWidget(button)
        self.grid.addWidget(holder, row, 6)

    def separator(self):
        line = Qt.QFrame()
        line.setFrameShape(Qt.QFrame.HLine)
        line.setFrameShadow(Qt.QFrame.Sunken)
        self.grid.addWidget(line, self.grid.rowCount(), 1, 1, 6)

    def trend(self, host):
        self.plot = TaurusTrend()
        plot = self.plot.getPlotItem()
        for index, stage in enumerate(self.stages):
            # Named for its stage and unit, not "Position[0]", in the legend too.
            legend = f"{stage.title} position ({stage.unit})" if stage.unit else f"{stage.title} position"
            plot.addItem(SteppedTrendSet(name=[f"{stage.title} position", legend],
                                         yModel=f"tango://{host}/{stage.device}/Position",
                                         pen=pyqtgraph.mkPen(COLOURS[index % len(COLOURS)], width=2)))
        if plot.legend is None:
            plot.addLegend()
        plot.setLabel("left", "Position")
        self.plot.setMinimumHeight(300)
        return self.plot

    def shown(self):
        """What every row shows: (name, text), a value's unit after it."""
        texts = []
        for name, widget, valued in self.rows:
            if not valued:
                texts.append((name, widget.text().strip()))
                continue
            read = widget.readWidget().text().strip() if widget.readWidget() else ""
            unit = widget.unitsWidget().text().strip() if widget.unitsWidget() else ""
            texts.append((name, f"{read} {unit}".strip()))
            if widget.writeWidget() is not None:
                pending = " (pending)" if widget.writeWidget().hasPendingOperations() else ""
                texts.append((name.replace("position", "set point"), widget.writeWidget().text().strip() + pending))
        return texts

    def positions_shown(self):
        """Whether every Position row shows a number in its stage's format and unit."""
        shown = dict(self.shown())
        return all(re.fullmatch(position_pattern(stage), shown.get(f"{stage.title} position", ""))
                   for stage in self.stages)

    def settled(self):
        """Whether every row shows what the server says: each State and
        Status, and each stage's positions, Position in its format and unit,
        but for a stage whose State says that where it is is not known."""
        shown = dict(self.shown())
        told = lambda name: shown.get(name, "") not in ("", DefaultNoneValue)  # noqa: E731
        if not all(told(f"{title} {row}") for title in ["Chain"] + [stage.title for stage in self.stages]
                   for row in ("state", "status")):
            return False
        for stage in self.stages:
            if shown[f"{stage.title} state"] in ("FAULT", "UNKNOWN"):
                continue
            if not (re.fullmatch(position_pattern(stage), shown[f"{stage.title} position"])
                    and told(f"{stage.title} dial") and told(f"{stage.title} set point")):
                return False
        return True
