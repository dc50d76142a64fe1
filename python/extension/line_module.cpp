// pelta._line: the line and the chain's rules, for the pure-Python package.
// The package's Chain holds one Line (the port, held alone, and the strict
// exchange with the replies its stages still owe) and one Rules (each
// stage's coordinates, limits and last known position, judged as the server
// judges them). Every wait releases the interpreter lock; a signal that cuts
// a wait short (Ctrl-C) is the interpreter's to judge, and stops the call.
// Built on the stable ABI: one module for every Python 3 from 3.8 on.
#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x03080000
#include <Python.h>

#include "chain_checks.h"
#include "chain_state.h"
#include "coordinates.h"
#include "file_names.h"
#include "line.h"
#include "motion.h"
#include "position_files.h"
#include "stage_limits.h"
#include "status_text.h"
#include "strict_exchange.h"
#include "views.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------ the line

// A line whose waits are stopped by the interpreter's own signal handlers:
// while a call waits, `waiting` holds the thread state given up with the
// interpreter lock, which a signal's check takes back for a moment.
class package_line final : public pelta::line {
 public:
  package_line() : pelta::line(true) {}
  PyThreadState *waiting = nullptr;
  bool interrupted_by_python = false;

 protected:
  bool interrupted() override {
    if (!waiting) return false;
    PyEval_RestoreThread(waiting);
    const bool raised = PyErr_CheckSignals() != 0;  // runs the handlers on the main thread only
    waiting = PyEval_SaveThread();
    if (raised) interrupted_by_python = true;
    return raised;
  }
};

// What the strict exchange dropped during one call, for the package's log:
// a fixed buffer, so that an exchange allocates nothing.
struct dropped_bytes {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t count = 0;  // may exceed the buffer: the rest is counted only
  void add(std::uint8_t byte) {
    if (count < bytes.size()) bytes[count] = byte;
    ++count;
  }
};

// Late replies that paid what a stage owed, during one call.
struct paid_replies {
  std::array<std::pair<pelta::frame, pelta::frame>, 8> replies{};  // request, reply
  std::size_t count = 0;
};

// Owned by its Python object; used by one thread at a time (the package's
// Chain serialises its calls), but for cancel(), which any thread may call.
struct line_state {
  package_line line;
  pelta::strict_exchange exchange{line};
  dropped_bytes dropped;
  paid_replies paid;
  line_state() {
    exchange.on_dropped([](void *context, std::uint8_t byte) { static_cast<line_state *>(context)->dropped.add(byte); },
                        this);
    exchange.on_paid(
        [](void *context, const pelta::frame &request, const pelta::frame &reply) {
          auto &paid = static_cast<line_state *>(context)->paid;
          if (paid.count < paid.replies.size()) paid.replies[paid.count] = {request, reply};
          ++paid.count;
        },
        this);
  }
};

struct LineObject {
  PyObject_HEAD line_state *state;
};

// Runs `work` on the line without the interpreter lock. False, with the
// interpreter's exception set, when one of its signal handlers raised.
template <typename Work>
bool without_interpreter_lock(line_state &state, Work work) {
  state.dropped.count = 0;
  state.paid.count = 0;
  state.line.interrupted_by_python = false;
  state.line.waiting = PyEval_SaveThread();
  work();
  PyEval_RestoreThread(state.line.waiting);
  state.line.waiting = nullptr;
  return !state.line.interrupted_by_python;
}

PyObject *bytes_of(const pelta::frame &frame) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(frame.data()), frame.size());
}

// (dropped bytes, ((request, reply), ...)) of the last call.
PyObject *noise_of(const line_state &state) {
  const std::size_t kept = std::min(state.dropped.count, state.dropped.bytes.size());
  PyObject *dropped = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(state.dropped.bytes.data()),
                                                static_cast<Py_ssize_t>(kept));
  if (!dropped) return nullptr;
  const std::size_t paid_kept = std::min(state.paid.count, state.paid.replies.size());
  PyObject *paid = PyTuple_New(static_cast<Py_ssize_t>(paid_kept));
  if (!paid) {
    Py_DECREF(dropped);
    return nullptr;
  }
  for (std::size_t at = 0; at < paid_kept; ++at) {
    PyObject *pair =
        Py_BuildValue("(NN)", bytes_of(state.paid.replies[at].first), bytes_of(state.paid.replies[at].second));
    if (!pair) {
      Py_DECREF(dropped);
      Py_DECREF(paid);
      return nullptr;
    }
    PyTuple_SetItem(paid, static_cast<Py_ssize_t>(at), pair);
  }
  return Py_BuildValue("(NnN)", dropped, static_cast<Py_ssize_t>(state.dropped.count), paid);
}

PyObject *line_new(PyTypeObject *type, PyObject *, PyObject *) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  auto *self = reinterpret_cast<LineObject *>(alloc(type, 0));
  if (!self) return nullptr;
  self->state = new (std::nothrow) line_state();
  if (!self->state) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject *>(self);
}

void line_dealloc(PyObject *object) {
  auto *self = reinterpret_cast<LineObject *>(object);
  delete self->state;  // closes the port it opened
  PyTypeObject *type = Py_TYPE(object);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(object);
  Py_DECREF(type);
}

line_state &state_of(PyObject *self) { return *reinterpret_cast<LineObject *>(self)->state; }

// open(path) -> (errno, (holder pids...)): 0 once the port is open and set up, held alone.
PyObject *line_open(PyObject *self, PyObject *args) {
  PyObject *path_object = nullptr;
  if (!PyArg_ParseTuple(args, "O&", PyUnicode_FSConverter, &path_object)) return nullptr;
  const std::string path = PyBytes_AsString(path_object);
  Py_DECREF(path_object);
  pelta::opening opened;
  line_state &state = state_of(self);
  PyThreadState *waiting = PyEval_SaveThread();
  opened = state.line.open(path.c_str(), pelta::hold::alone);
  PyEval_RestoreThread(waiting);
  if (opened.descriptor >= 0) state.exchange.forget();
  PyObject *holders = PyTuple_New(static_cast<Py_ssize_t>(opened.holders.size()));
  if (!holders) return nullptr;
  for (std::size_t at = 0; at < opened.holders.size(); ++at) {
    PyTuple_SetItem(holders, static_cast<Py_ssize_t>(at), PyLong_FromLong(opened.holders[at]));
  }
  return Py_BuildValue("(iN)", opened.descriptor >= 0 ? 0 : opened.error, holders);
}

PyObject *line_close(PyObject *self, PyObject *) {
  state_of(self).line.close();
  Py_RETURN_NONE;
}

PyObject *line_port(PyObject *self, PyObject *) { return PyLong_FromLong(state_of(self).line.port()); }

// set_timings(reply_ms, pause_ms)
PyObject *line_set_timings(PyObject *self, PyObject *args) {
  long reply = 0, pause = 0;
  if (!PyArg_ParseTuple(args, "ll", &reply, &pause)) return nullptr;
  if (reply < 0 || pause < 0) {
    PyErr_SetString(PyExc_ValueError, "a wait is never negative");
    return nullptr;
  }
  state_of(self).line.set_timings({std::chrono::milliseconds(reply), std::chrono::milliseconds(pause)});
  Py_RETURN_NONE;
}

PyObject *line_set_stages(PyObject *self, PyObject *args) {
  int count = 0;
  if (!PyArg_ParseTuple(args, "i", &count)) return nullptr;
  state_of(self).exchange.set_stages(count);
  Py_RETURN_NONE;
}

// exchange(device, command, data, rule) -> (status, kind, device, command, data, sent, noise):
// status 0 done, 1 no port, 2 stopped; kind 0 no reply, 1 Error, 2 answer;
// the reply's fields (zeros without one); noise: whether anything was
// dropped or paid meanwhile (see noise()). Numbers only: a read builds no bytes.
PyObject *line_exchange(PyObject *self, PyObject *args) {
  int device = 0, command = 0, rule = 0;
  long long data = 0;
  if (!PyArg_ParseTuple(args, "iiLi", &device, &command, &data, &rule)) return nullptr;
  if (rule < 0 || rule > 2) {
    PyErr_SetString(PyExc_ValueError, "rule: 0 same command, 1 any command, 2 any device");
    return nullptr;
  }
  line_state &state = state_of(self);
  const pelta::frame request = pelta::make_frame(device, command, static_cast<long>(data));
  pelta::exchange_outcome outcome{pelta::exchange_status::stopped, pelta::reply_kind::none, {}};
  if (!without_interpreter_lock(
          state, [&] { outcome = state.exchange.exchange(request, static_cast<pelta::reply_match>(rule)); })) {
    return nullptr;
  }
  const bool noise = state.dropped.count || state.paid.count;
  return Py_BuildValue("(iiiiiOO)", static_cast<int>(outcome.status), static_cast<int>(outcome.kind), outcome.reply[0],
                       outcome.reply[1], static_cast<int>(pelta::data_field(outcome.reply)),
                       outcome.sent ? Py_True : Py_False, noise ? Py_True : Py_False);
}

// broadcast(command, data) -> (sent, stopped): to device 0, then the stages' pause.
PyObject *line_broadcast(PyObject *self, PyObject *args) {
  int command = 0;
  long long data = 0;
  if (!PyArg_ParseTuple(args, "iL", &command, &data)) return nullptr;
  line_state &state = state_of(self);
  bool sent = false, stopped = false;
  if (!without_interpreter_lock(state, [&] {
        const pelta::line::call call(state.line);
        sent = state.line.broadcast(pelta::make_frame(0, command, static_cast<long>(data)));
        stopped = state.line.stopped();
      })) {
    return nullptr;
  }
  return Py_BuildValue("(OO)", sent ? Py_True : Py_False, stopped ? Py_True : Py_False);
}

// renumber() -> (sent, count, stopped): the broadcast, its pause, then the count.
PyObject *line_renumber(PyObject *self, PyObject *) {
  line_state &state = state_of(self);
  bool sent = false, stopped = false;
  int count = 0;
  if (!without_interpreter_lock(state, [&] {
        const pelta::line::call call(state.line);
        sent = state.line.broadcast(pelta::make_frame(0, pelta::commands::renumber, 0));
        count = state.line.count_stages();
        stopped = state.line.stopped();
      })) {
    return nullptr;
  }
  return Py_BuildValue("(OiO)", sent ? Py_True : Py_False, count, stopped ? Py_True : Py_False);
}

// let_settle(ms): what arrives in that time is dropped before the next frame.
PyObject *line_let_settle(PyObject *self, PyObject *args) {
  long span = 0;
  if (!PyArg_ParseTuple(args, "l", &span)) return nullptr;
  state_of(self).exchange.let_settle(std::chrono::milliseconds(span));
  Py_RETURN_NONE;
}

PyObject *line_owes(PyObject *self, PyObject *args) {
  int device = 0;
  if (!PyArg_ParseTuple(args, "i", &device)) return nullptr;
  return PyBool_FromLong(state_of(self).exchange.owes(device));
}

// Any thread: ends the running wait, or the next call's first.
PyObject *line_cancel(PyObject *self, PyObject *) {
  state_of(self).line.cancel();
  Py_RETURN_NONE;
}

PyObject *line_rearm(PyObject *self, PyObject *) {
  state_of(self).line.rearm();
  Py_RETURN_NONE;
}

// noise() -> (dropped bytes kept, dropped count, ((request, reply), ...)): of the last call.
PyObject *line_noise(PyObject *self, PyObject *) { return noise_of(state_of(self)); }

PyMethodDef line_methods[] = {
    {"open", line_open, METH_VARARGS, nullptr},
    {"close", line_close, METH_NOARGS, nullptr},
    {"port", line_port, METH_NOARGS, nullptr},
    {"set_timings", line_set_timings, METH_VARARGS, nullptr},
    {"set_stages", line_set_stages, METH_VARARGS, nullptr},
    {"exchange", line_exchange, METH_VARARGS, nullptr},
    {"broadcast", line_broadcast, METH_VARARGS, nullptr},
    {"renumber", line_renumber, METH_NOARGS, nullptr},
    {"let_settle", line_let_settle, METH_VARARGS, nullptr},
    {"owes", line_owes, METH_VARARGS, nullptr},
    {"cancel", line_cancel, METH_NOARGS, nullptr},
    {"rearm", line_rearm, METH_NOARGS, nullptr},
    {"noise", line_noise, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot line_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(line_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(line_dealloc)},
    {Py_tp_methods, line_methods},
    {0, nullptr},
};

PyType_Spec line_spec = {"pelta._line.Line", sizeof(LineObject), 0, Py_TPFLAGS_DEFAULT, line_slots};

// ----------------------------------------------------------------- the rules

// The server's judgement of what an operation would do to a stage, for a
// chain of this process: coordinates, limits and each stage's last known
// position, under the service's own locks.
struct rules_state {
  pelta_service::chain_state state;
  pelta_service::stage_coordinates coordinates;
  pelta_service::stage_limits limits{{"the chain's own range", "Stage.limits", "Stage.limits"}};
  pelta_service::stage_motion motion;
  pelta_service::chain_checks checks{state, limits, coordinates, motion};
  explicit rules_state(const pelta_service::chain_configuration &chosen) : state(chosen) {}
};

struct RulesObject {
  PyObject_HEAD rules_state *state;
};

rules_state &rules_of(PyObject *self) { return *reinterpret_cast<RulesObject *>(self)->state; }

PyObject *rules_new(PyTypeObject *type, PyObject *args, PyObject *) {
  int stages = 0;
  if (!PyArg_ParseTuple(args, "i", &stages)) return nullptr;
  if (stages < 0 || stages > pelta::most_stages) {
    PyErr_Format(PyExc_ValueError, "a chain has 0 to %d stages, not %d", pelta::most_stages, stages);
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  auto *self = reinterpret_cast<RulesObject *>(alloc(type, 0));
  if (!self) return nullptr;
  pelta_service::chain_configuration chosen;
  chosen.stages = stages;
  self->state = new (std::nothrow) rules_state(chosen);
  if (!self->state) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject *>(self);
}

void rules_dealloc(PyObject *object) {
  delete reinterpret_cast<RulesObject *>(object)->state;
  PyTypeObject *type = Py_TYPE(object);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(object);
  Py_DECREF(type);
}

bool stage_in_range(int stage) {
  if (stage >= 1 && stage <= pelta::most_stages) return true;
  PyErr_Format(PyExc_ValueError, "a stage is a whole number from 1 to %d, not %d", pelta::most_stages, stage);
  return false;
}

PyObject *text(const std::string &value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// A sequence of whole numbers, each within T; false with the Python error set.
template <typename T>
bool whole_numbers(PyObject *given, const char *what, std::vector<T> &into) {
  PyObject *sequence = PySequence_Fast(given, what);
  if (!sequence) return false;
  const Py_ssize_t count = PySequence_Size(sequence);
  for (Py_ssize_t at = 0; at < count; ++at) {
    PyObject *item = PySequence_GetItem(sequence, at);
    const long long value = item ? PyLong_AsLongLong(item) : -1;
    Py_XDECREF(item);
    if (value == -1 && PyErr_Occurred()) break;
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
      PyErr_Format(PyExc_OverflowError, "%s: %lld is beyond its range", what, value);
      break;
    }
    into.push_back(static_cast<T>(value));
  }
  Py_DECREF(sequence);
  return !PyErr_Occurred();
}

// An optional bound: None, or a float.
PyObject *bound(const std::optional<double> &value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}

// set_stages(count): the stages of the chain, 1 to count.
PyObject *rules_set_stages(PyObject *self, PyObject *args) {
  int count = 0;
  if (!PyArg_ParseTuple(args, "i", &count)) return nullptr;
  rules_of(self).state.set_stages(count);
  Py_RETURN_NONE;
}

// coordinates_refusal(offset, sign, steps_per_unit, changed) -> str: why they are refused, or "".
PyObject *rules_coordinates_refusal(PyObject *, PyObject *args) {
  double offset = 0, steps_per_unit = 1;
  long sign = 1;
  const char *changed = nullptr;
  if (!PyArg_ParseTuple(args, "dlds", &offset, &sign, &steps_per_unit, &changed)) return nullptr;
  std::string refusal = pelta_service::sign_refusal(sign);
  if (refusal.empty()) refusal = pelta_service::steps_per_unit_refusal(steps_per_unit);
  if (refusal.empty()) refusal = pelta_service::offset_refusal(offset);
  if (refusal.empty()) {
    refusal = pelta_service::coordinates_refusal({offset, static_cast<int>(sign), steps_per_unit}, changed);
  }
  return text(refusal);
}

// set_coordinates(stage, offset, sign, steps_per_unit): checked before, with coordinates_refusal.
PyObject *rules_set_coordinates(PyObject *self, PyObject *args) {
  int stage = 0, sign = 1;
  double offset = 0, steps_per_unit = 1;
  if (!PyArg_ParseTuple(args, "idid", &stage, &offset, &sign, &steps_per_unit) || !stage_in_range(stage))
    return nullptr;
  rules_of(self).coordinates.set(stage, {offset, sign, steps_per_unit});
  Py_RETURN_NONE;
}

// user(stage, steps) -> float, dial(stage, steps) -> float
PyObject *rules_user(PyObject *self, PyObject *args) {
  int stage = 0;
  long long steps = 0;
  if (!PyArg_ParseTuple(args, "iL", &stage, &steps) || !stage_in_range(stage)) return nullptr;
  return PyFloat_FromDouble(rules_of(self).coordinates.of(stage).user(steps));
}

PyObject *rules_dial(PyObject *self, PyObject *args) {
  int stage = 0;
  long long steps = 0;
  if (!PyArg_ParseTuple(args, "iL", &stage, &steps) || !stage_in_range(stage)) return nullptr;
  return PyFloat_FromDouble(rules_of(self).coordinates.of(stage).dial(steps));
}

// set_limits(stage, low, high): a range in user units (None: no bound), kept in steps.
PyObject *rules_set_limits(PyObject *self, PyObject *args) {
  int stage = 0;
  PyObject *low = nullptr, *high = nullptr;
  if (!PyArg_ParseTuple(args, "iOO", &stage, &low, &high) || !stage_in_range(stage)) return nullptr;
  pelta_service::user_range asked;
  for (auto [given, into] : {std::pair{low, &asked.minimum}, std::pair{high, &asked.maximum}}) {
    if (given == Py_None) continue;
    const double value = PyFloat_AsDouble(given);
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    if (!std::isfinite(value)) {
      PyErr_SetString(PyExc_ValueError, "a limit is a finite number, or None");
      return nullptr;
    }
    *into = value;
  }
  rules_state &rules = rules_of(self);
  rules.limits.set_asked(stage, pelta_service::steps_within(rules.coordinates.of(stage), asked));
  Py_RETURN_NONE;
}

// limits(stage) -> (low, high): the range in force, in user units.
PyObject *rules_limits(PyObject *self, PyObject *args) {
  int stage = 0;
  if (!PyArg_ParseTuple(args, "i", &stage) || !stage_in_range(stage)) return nullptr;
  rules_state &rules = rules_of(self);
  const pelta_service::user_range shown = rules.limits.in_force(stage, rules.coordinates.of(stage));
  return Py_BuildValue("(NN)", bound(shown.minimum), bound(shown.maximum));
}

// known(stage, steps or None): where the stage last said it stood.
PyObject *rules_known(PyObject *self, PyObject *args) {
  int stage = 0;
  PyObject *steps = nullptr;
  if (!PyArg_ParseTuple(args, "iO", &stage, &steps) || !stage_in_range(stage)) return nullptr;
  std::optional<std::int32_t> position;
  if (steps != Py_None) {
    const long value = PyLong_AsLong(steps);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    position = static_cast<std::int32_t>(value);
  }
  rules_of(self).state.update_stage(stage, [&](pelta_service::stage_view &view) {
    view.position = position;
    return true;
  });
  Py_RETURN_NONE;
}

// target(stage, user target, doing) -> (steps, refusal): the step nearest it, or why it may not.
PyObject *rules_target(PyObject *self, PyObject *args) {
  int stage = 0;
  double target = 0;
  const char *doing = nullptr;
  if (!PyArg_ParseTuple(args, "ids", &stage, &target, &doing) || !stage_in_range(stage)) return nullptr;
  rules_state &rules = rules_of(self);
  std::int32_t steps = 0;
  const std::string refusal = rules.checks.step_of_target(stage, rules.coordinates.of(stage), target, doing, steps);
  return Py_BuildValue("(iN)", steps, text(refusal));
}

// relative(stage, distance) -> (target steps, refusal, position unknown)
PyObject *rules_relative(PyObject *self, PyObject *args) {
  int stage = 0;
  double distance = 0;
  if (!PyArg_ParseTuple(args, "id", &stage, &distance) || !stage_in_range(stage)) return nullptr;
  rules_state &rules = rules_of(self);
  std::int32_t steps = 0;
  const std::string refusal = rules.checks.relative_target(stage, distance, rules.coordinates.of(stage), steps);
  const bool unknown = !rules.state.stage(stage).position;
  return Py_BuildValue("(iNO)", steps, text(refusal), unknown ? Py_True : Py_False);
}

// steps_refusal(stage, steps, defining) -> refusal: a step target held to the limits.
PyObject *rules_steps_refusal(PyObject *self, PyObject *args) {
  int stage = 0, defining = 0;
  long long steps = 0;
  if (!PyArg_ParseTuple(args, "iLp", &stage, &steps, &defining) || !stage_in_range(stage)) return nullptr;
  using kind = pelta_service::operation_kind;
  return text(
      rules_of(self).checks.target_refusal(stage, defining ? kind::define_position : kind::move_absolute, steps));
}

// command_refusal(stage, number, data) -> (refusal, position unknown)
PyObject *rules_command_refusal(PyObject *self, PyObject *args) {
  int stage = 0, number = 0;
  long long data = 0;
  if (!PyArg_ParseTuple(args, "iiL", &stage, &number, &data)) return nullptr;
  const pelta_service::queue_result refused =
      rules_of(self).checks.command_refusal(stage, number, static_cast<std::int32_t>(data));
  return Py_BuildValue("(NO)", text(refused.refusal),
                       refused.cause == pelta_service::refused_for::unknown_position ? Py_True : Py_False);
}

// positions_refusal(index, name, positions) -> refusal: every line within its stage's limits.
PyObject *rules_positions_refusal(PyObject *self, PyObject *args) {
  int index = 0;
  const char *name = nullptr;
  PyObject *given = nullptr;
  if (!PyArg_ParseTuple(args, "psO", &index, &name, &given)) return nullptr;
  std::vector<std::int32_t> positions;
  if (!whole_numbers(given, "positions: a sequence of whole numbers", positions)) return nullptr;
  return text(rules_of(self).checks.positions_refusal(
      index ? pelta_service::file_use::index : pelta_service::file_use::recall, name, positions));
}

// motion_refusal(backlash, retries, deadband or None) -> str: why they are refused, or "".
PyObject *rules_motion_refusal(PyObject *, PyObject *args) {
  double backlash = 0;
  long retries = 0;
  PyObject *deadband = nullptr;
  if (!PyArg_ParseTuple(args, "dlO", &backlash, &retries, &deadband)) return nullptr;
  std::string refusal = pelta_service::backlash_refusal(backlash);
  if (refusal.empty()) refusal = pelta_service::retries_refusal(retries);
  if (refusal.empty() && deadband != Py_None) {
    const double value = PyFloat_AsDouble(deadband);
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    refusal = pelta_service::deadband_refusal(value);
  }
  return text(refusal);
}

// set_motion(stage, backlash, retries, deadband or None, readback_after_move): checked before, with motion_refusal.
PyObject *rules_set_motion(PyObject *self, PyObject *args) {
  int stage = 0, retries = 0, readback = 1;
  double backlash = 0;
  PyObject *deadband = nullptr;
  if (!PyArg_ParseTuple(args, "idiOp", &stage, &backlash, &retries, &deadband, &readback) || !stage_in_range(stage))
    return nullptr;
  pelta_service::motion_settings chosen;
  chosen.backlash = backlash;
  chosen.retries = retries;
  chosen.readback_after_move = readback != 0;
  if (deadband != Py_None) {
    const double value = PyFloat_AsDouble(deadband);
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    chosen.deadband = value;
  }
  rules_of(self).motion.set(stage, chosen);
  Py_RETURN_NONE;
}

// deadband(stage) -> float: the deadband in force, in user units.
PyObject *rules_deadband(PyObject *self, PyObject *args) {
  int stage = 0;
  if (!PyArg_ParseTuple(args, "i", &stage) || !stage_in_range(stage)) return nullptr;
  rules_state &rules = rules_of(self);
  return PyFloat_FromDouble(rules.motion.of(stage).deadband_in(rules.coordinates.of(stage)));
}

// legs(stage, target steps, doing) -> (first leg or None, target, refusal): from where the stage last said it stood.
PyObject *rules_legs(PyObject *self, PyObject *args) {
  int stage = 0;
  long long target = 0;
  const char *doing = nullptr;
  if (!PyArg_ParseTuple(args, "iLs", &stage, &target, &doing) || !stage_in_range(stage)) return nullptr;
  rules_state &rules = rules_of(self);
  const pelta_service::move_legs legs = rules.checks.legs(stage, static_cast<std::int32_t>(target));
  const std::string refusal = rules.checks.legs_refusal(stage, legs, doing);
  PyObject *first = legs.first ? PyLong_FromLongLong(*legs.first) : (Py_INCREF(Py_None), Py_None);
  return Py_BuildValue("(NiN)", first, legs.last, text(refusal));
}

// calibrated_offset(stage, value, steps) -> float: the Offset with which the step reads as the value.
PyObject *rules_calibrated_offset(PyObject *self, PyObject *args) {
  int stage = 0;
  double value = 0;
  long long steps = 0;
  if (!PyArg_ParseTuple(args, "idL", &stage, &value, &steps) || !stage_in_range(stage)) return nullptr;
  double offset = 0;
  const std::string refusal = pelta_service::offset_reading(rules_of(self).coordinates.of(stage),
                                                            static_cast<std::int32_t>(steps), value, offset);
  if (!refusal.empty()) {
    PyErr_SetString(PyExc_ValueError, refusal.c_str());
    return nullptr;
  }
  return PyFloat_FromDouble(offset);
}

PyMethodDef rules_methods[] = {
    {"set_stages", rules_set_stages, METH_VARARGS, nullptr},
    {"coordinates_refusal", rules_coordinates_refusal, METH_VARARGS | METH_STATIC, nullptr},
    {"set_coordinates", rules_set_coordinates, METH_VARARGS, nullptr},
    {"user", rules_user, METH_VARARGS, nullptr},
    {"dial", rules_dial, METH_VARARGS, nullptr},
    {"set_limits", rules_set_limits, METH_VARARGS, nullptr},
    {"limits", rules_limits, METH_VARARGS, nullptr},
    {"known", rules_known, METH_VARARGS, nullptr},
    {"target", rules_target, METH_VARARGS, nullptr},
    {"relative", rules_relative, METH_VARARGS, nullptr},
    {"steps_refusal", rules_steps_refusal, METH_VARARGS, nullptr},
    {"command_refusal", rules_command_refusal, METH_VARARGS, nullptr},
    {"positions_refusal", rules_positions_refusal, METH_VARARGS, nullptr},
    {"motion_refusal", rules_motion_refusal, METH_VARARGS | METH_STATIC, nullptr},
    {"set_motion", rules_set_motion, METH_VARARGS, nullptr},
    {"deadband", rules_deadband, METH_VARARGS, nullptr},
    {"legs", rules_legs, METH_VARARGS, nullptr},
    {"calibrated_offset", rules_calibrated_offset, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot rules_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(rules_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(rules_dealloc)},
    {Py_tp_methods, rules_methods},
    {0, nullptr},
};

PyType_Spec rules_spec = {"pelta._line.Rules", sizeof(RulesObject), 0, Py_TPFLAGS_DEFAULT, rules_slots};

// ------------------------------------------------------------ position files

// The file's folder and its own name: files are resolved beneath the folder,
// through no symbolic link, as the server resolves them.
bool split_path(PyObject *args, std::string &path, std::string &folder, std::string &leaf, int &count) {
  PyObject *path_object = nullptr;
  if (!PyArg_ParseTuple(args, "O&i", PyUnicode_FSConverter, &path_object, &count)) return false;
  path = PyBytes_AsString(path_object);
  Py_DECREF(path_object);
  const auto slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return true;
}

// read_positions(path, count) -> (positions, refusal): the first `count`
// lines, each a whole decimal number within 32 bits.
PyObject *read_positions(PyObject *, PyObject *args) {
  std::string path, folder, leaf;
  int count = 0;
  if (!split_path(args, path, folder, leaf, count)) return nullptr;
  std::vector<std::int32_t> positions;
  std::string refusal;
  PyThreadState *waiting = PyEval_SaveThread();
  {
    pelta_service::files_folder files(folder);
    pelta::line reader;
    refusal = files.read_positions(reader, leaf, count, positions, path);
  }
  PyEval_RestoreThread(waiting);
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(positions.size()));
  if (!list) return nullptr;
  for (std::size_t at = 0; at < positions.size(); ++at) {
    PyList_SetItem(list, static_cast<Py_ssize_t>(at), PyLong_FromLong(positions[at]));
  }
  return Py_BuildValue("(NN)", list, text(refusal));
}

// write_positions(path, positions) -> refusal: the file replaced whole, or left as it was.
PyObject *write_positions(PyObject *, PyObject *args) {
  PyObject *path_object = nullptr, *given = nullptr;
  if (!PyArg_ParseTuple(args, "O&O", PyUnicode_FSConverter, &path_object, &given)) return nullptr;
  const std::string path = PyBytes_AsString(path_object);
  Py_DECREF(path_object);
  std::vector<std::int32_t> positions;
  if (!whole_numbers(given, "positions: a sequence of whole numbers", positions)) return nullptr;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string refusal;
  PyThreadState *waiting = PyEval_SaveThread();
  {
    pelta_service::files_folder files(folder);
    pelta::line writer;
    refusal = files.check_replaceable(leaf);
    if (refusal.empty()) {
      refusal = files.replace(leaf, [&](int file) {
        return pelta::write_positions_to(writer, file, positions.data(), static_cast<int>(positions.size()));
      });
    }
  }
  PyEval_RestoreThread(waiting);
  return text(refusal);
}

// user_text(value) -> "12.5": a user value as messages show it.
PyObject *user_text(PyObject *, PyObject *args) {
  double value = 0;
  if (!PyArg_ParseTuple(args, "d", &value)) return nullptr;
  return text(pelta_service::user_text(value));
}

// holders_text((pids...)) -> "process 4242"
PyObject *holders_text(PyObject *, PyObject *args) {
  PyObject *given = nullptr;
  if (!PyArg_ParseTuple(args, "O", &given)) return nullptr;
  std::vector<pid_t> holders;
  if (!whole_numbers(given, "holders: a sequence of process ids", holders)) return nullptr;
  return text(pelta::holders_text(holders));
}

// position_lost(expected or None, answered) -> bool
PyObject *position_lost(PyObject *, PyObject *args) {
  PyObject *expected = nullptr;
  long long answered = 0;
  if (!PyArg_ParseTuple(args, "OL", &expected, &answered)) return nullptr;
  std::optional<std::int32_t> known;
  if (expected != Py_None) {
    const long value = PyLong_AsLong(expected);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    known = static_cast<std::int32_t>(value);
  }
  return PyBool_FromLong(pelta_service::position_lost(known, static_cast<std::int32_t>(answered)));
}

// lost_position_text(stage, expected) -> str; missed_target_text(stage, stands, target, tries, deadband) -> str
PyObject *lost_position_text(PyObject *, PyObject *args) {
  int stage = 0;
  long long expected = 0;
  if (!PyArg_ParseTuple(args, "iL", &stage, &expected)) return nullptr;
  return text(pelta_service::lost_position_status(stage, static_cast<std::int32_t>(expected)));
}

PyObject *missed_target_text(PyObject *, PyObject *args) {
  int stage = 0, tries = 0;
  double stands = 0, target = 0, deadband = 0;
  if (!PyArg_ParseTuple(args, "iddid", &stage, &stands, &target, &tries, &deadband)) return nullptr;
  return text(pelta_service::missed_target_status(stage, stands, target, tries, deadband));
}

PyMethodDef module_functions[] = {
    {"position_lost", position_lost, METH_VARARGS, nullptr},
    {"lost_position_text", lost_position_text, METH_VARARGS, nullptr},
    {"missed_target_text", missed_target_text, METH_VARARGS, nullptr},
    {"read_positions", read_positions, METH_VARARGS, nullptr},
    {"write_positions", write_positions, METH_VARARGS, nullptr},
    {"user_text", user_text, METH_VARARGS, nullptr},
    {"holders_text", holders_text, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int add_type(PyObject *module, PyType_Spec &spec, const char *name) {
  PyObject *type = PyType_FromSpec(&spec);
  if (!type) return -1;
  if (PyModule_AddObject(module, name, type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

int exec_module(PyObject *module) {
  if (add_type(module, line_spec, "Line") < 0 || add_type(module, rules_spec, "Rules") < 0) return -1;
  if (PyModule_AddIntConstant(module, "most_stages", pelta::most_stages) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "pelta._line", nullptr, 0, module_functions, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__line() { return PyModuleDef_Init(&module_definition); }
