// The floor for a module called from Python: a module function that makes
// exactly one exchange's system calls and what any module must do anyway
// (METH_VARARGS, PyArg_ParseTuple with the Part's format, a six-byte frame,
// write, input flush, a wait of at most 10 s, reads until six bytes are in,
// PyLong_FromLong of the data field), and nothing else.
//
//   import _call_floor; _call_floor.use_port(fd); _call_floor.absolute_position(1)

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

int port = -1;

PyObject *use_port(PyObject *, PyObject *args) {
  if (!PyArg_ParseTuple(args, "i:use_port", &port)) return nullptr;
  Py_RETURN_NONE;
}

PyObject *absolute_position(PyObject *, PyObject *args) {
  int stage = 0;
  if (!PyArg_ParseTuple(args, "i:absolute_position", &stage)) return nullptr;
  const unsigned char request[6] = {static_cast<unsigned char>(stage), 60, 0, 0, 0, 0};
  unsigned char reply[6] = {};
  (void)!write(port, request, sizeof request);
  tcflush(port, TCIFLUSH);
  for (std::size_t received = 0; received < sizeof reply;) {
    pollfd line{port, POLLIN, 0};
    if (poll(&line, 1, 10000) <= 0) break;
    const ssize_t count = read(port, reply + received, sizeof reply - received);
    if (count <= 0) break;
    received += static_cast<std::size_t>(count);
  }
  const auto data = static_cast<std::int32_t>(std::uint32_t{reply[2]} | std::uint32_t{reply[3]} << 8 |
                                              std::uint32_t{reply[4]} << 16 | std::uint32_t{reply[5]} << 24);
  return PyLong_FromLong(data);
}

PyMethodDef methods[] = {
    {"use_port", use_port, METH_VARARGS, nullptr},
    {"absolute_position", absolute_position, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_call_floor", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__call_floor() { return PyModule_Create(&module); }
