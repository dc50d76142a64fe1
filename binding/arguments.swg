// Every argument goes through the interpreter's own parser, one format letter
// per argument ("il:move_absolute"), so a wrong argument is refused in the
// parser's words before the library is reached.

%typemap(in, parse="i") int "";
%typemap(in, parse="l") long "";

// The stages' data field is 32 bits wide, and every long of the library goes
// into it. Where long is wider, the parser lets through values that the field
// would cut; they are refused in the words that the parser uses for an int.
// The check hangs on the type, so that no long escapes it, whatever its name.
// A command's data word may also be given unsigned, as it loses no bit: that
// argument has a type of its own.
%{
#include <cstdint>

static bool pelta_within(long value, long long lowest, long long highest) {
  if (value > highest) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  if (value < lowest) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return false;
  }
  return true;
}
%}
%{
typedef long pelta_data_word;
%}
typedef long pelta_data_word;
%typemap(check) long "if (!pelta_within($1, INT32_MIN, INT32_MAX)) SWIG_fail;";
%typemap(check) pelta_data_word "if (!pelta_within($1, INT32_MIN, UINT32_MAX)) SWIG_fail;";

%{
static PyObject *pelta_integer(long value) {
#if PY_VERSION_HEX >= 0x03000000
  return PyLong_FromLong(value);
#else
  return PyInt_FromLong(value);
#endif
}
%}

// SWIG gives a function without arguments no parse call at all; these are
// wrapped by hand so that they too parse their (empty) tuple.
%define %pelta_without_arguments(function)
%{
static PyObject *pelta_wrap_##function(PyObject *, PyObject *args) {
  if (!PyArg_ParseTuple(args, ":" #function) || !pelta_begin_call()) return NULL;
  const int result = function();
  return pelta_end_call() ? pelta_integer(result) : NULL;
}
%}
%native(function) PyObject *pelta_wrap_##function(PyObject *, PyObject *);
%enddef

// The position-file functions take their file name as open() does: under
// Python 3 a str, bytes or os.PathLike (a str encoded as file names are);
// under Python 2 a str. A name with a zero byte inside is refused.
%{
struct pelta_file_arguments {
  PyObject *encoded_name = NULL;  // owns the bytes that `name` points into
  char *name = NULL;
  int stage_count = 0;
  ~pelta_file_arguments() { Py_XDECREF(encoded_name); }
};

static bool pelta_parse_file_arguments(PyObject *args, const char *python3_format,
                                       const char *python2_format, pelta_file_arguments *parsed) {
#if PY_VERSION_HEX >= 0x03000000
  (void)python2_format;
  if (!PyArg_ParseTuple(args, python3_format, PyUnicode_FSConverter, &parsed->encoded_name,
                        &parsed->stage_count)) {
    return false;
  }
  parsed->name = PyBytes_AS_STRING(parsed->encoded_name);
#else
  (void)python3_format;
  if (!PyArg_ParseTuple(args, python2_format, &parsed->name, &parsed->stage_count)) return false;
#endif
  return true;
}
%}

%define %pelta_with_file_name(function)
%{
static PyObject *pelta_wrap_##function(PyObject *, PyObject *args) {
  pelta_file_arguments parsed;
  if (!pelta_parse_file_arguments(args, "O&i:" #function, "si:" #function, &parsed) || !pelta_begin_call()) {
    return NULL;
  }
  const int result = function(parsed.name, parsed.stage_count);
  return pelta_end_call() ? pelta_integer(result) : NULL;
}
%}
%native(function) PyObject *pelta_wrap_##function(PyObject *, PyObject *);
%enddef
