// The library's messages reach the script through sys.stdout, so that
// notebooks, IDEs, redirect_stdout and pytest's capture show them in order
// with the script's own prints.

%{
#include <cstdio>

// The message as the interpreter's text; under Python 3 its bytes are
// decoded as file names are, so a name that is not UTF-8 still shows.
static PyObject *pelta_message_text(const char *text, size_t length) {
#if PY_VERSION_HEX >= 0x03000000
  return PyUnicode_DecodeFSDefaultAndSize(text, (Py_ssize_t)length);
#else
  return PyString_FromStringAndSize(text, (Py_ssize_t)length);
#endif
}

static void pelta_flush_stream(PyObject *stream) {
  PyObject *flushed = PyObject_CallMethod(stream, (char *)"flush", NULL);
  Py_XDECREF(flushed);
  PyErr_Clear();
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
// call that returns an int.
static void pelta_write_message(const char *text, size_t length) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *stream = PySys_GetObject((char *)"stdout");
  const bool usable = stream && stream != Py_None;
  if (!usable || !pelta_write_to_stream(stream, text, length)) {
    PyErr_Clear();
    if (usable) pelta_flush_stream(stream);
    fwrite(text, 1, length, stdout);
    fflush(stdout);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}
%}

%init %{
  pelta_set_message_sink(pelta_write_message);
%}
