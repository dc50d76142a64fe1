// The library's messages reach the script through sys.stdout, so that
// notebooks, IDEs, redirect_stdout and pytest's capture show them in order
// with the script's own prints.

%{
#include <cstdio>

#include "module_line.h"

// The message as the interpreter's text; under Python 3 its bytes are
// decoded as file names are, so a name that is not UTF-8 still shows.
static PyObject *pelta_message_text(const char *text, size_t length) {
#if PY_VERSION_HEX >= 0x03000000
  return PyUnicode_DecodeFSDefaultAndSize(text, (Py_ssize_t)length);
#else
  return PyString_FromStringAndSize(text, (Py_ssize_t)length);
#endif
}

// An exception that writing a message raised. An ordinary Exception is a
// failed write, cleared; one that is not (KeyboardInterrupt from a signal
// handler that ran inside write, SystemExit) belongs to the script: it is
// kept, and the interruption check stops the call with it.
static PyObject *pelta_kept_type = NULL, *pelta_kept_value = NULL, *pelta_kept_traceback = NULL;

static bool pelta_settle_write_error() {
  if (!PyErr_Occurred()) return false;
  if (PyErr_ExceptionMatches(PyExc_Exception) || pelta_kept_type) {
    PyErr_Clear();
    return pelta_kept_type != NULL;
  }
  PyErr_Fetch(&pelta_kept_type, &pelta_kept_value, &pelta_kept_traceback);
  return true;
}

// Sets the kept exception again, for the script to see; true if there was one.
static bool pelta_restore_kept_exception() {
  if (!pelta_kept_type) return false;
  PyErr_Restore(pelta_kept_type, pelta_kept_value, pelta_kept_traceback);
  pelta_kept_type = pelta_kept_value = pelta_kept_traceback = NULL;
  return true;
}

static void pelta_flush_stream(PyObject *stream) {
  PyObject *flushed = PyObject_CallMethod(stream, (char *)"flush", NULL);
  Py_XDECREF(flushed);
  pelta_settle_write_error();
}

static bool pelta_write_to_stream(PyObject *stream, const char *text, size_t length) {
  PyObject *message = pelta_message_text(text, length);
  if (!message) return false;
  PyObject *written = PyObject_CallMethod(stream, (char *)"write", (char *)"O", message);
  Py_DECREF(message);
  if (!written) return false;
  Py_DECREF(written);
  pelta_flush_stream(stream);
  return true;
}

// Whatever goes wrong with sys.stdout (missing, failing, or unable to encode
// the name in a message), the message still reaches standard output, after
// what the script printed before it, and no exception is left behind for a
// call that returns an int; only one that must reach the script is kept.
static void pelta_write_message(void *, const char *text, size_t length) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *stream = PySys_GetObject((char *)"stdout");
  const bool usable = stream && stream != Py_None;
  if (!usable || !pelta_write_to_stream(stream, text, length)) {
    if (!pelta_settle_write_error()) {
      if (usable) pelta_flush_stream(stream);
      fwrite(text, 1, length, stdout);
      fflush(stdout);
    }
  }
  PyErr_Restore(type, value, traceback);
}
%}

%init %{
  pelta_module::the_module_line().set_message_sink(pelta_write_message, nullptr);
%}
