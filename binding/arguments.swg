// Every argument goes through the interpreter's own parser, one format letter
// per argument ("il:move_absolute"), so a wrong argument is refused in the
// parser's words before the library is reached.

%typemap(in, parse="i") int "";
%typemap(in, parse="l") long "";
%typemap(in, parse="s") char * "";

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
%define %pelta_without_arguments(name)
%{
static PyObject *pelta_wrap_##name(PyObject *, PyObject *args) {
  if (!PyArg_ParseTuple(args, ":" #name)) return NULL;
  return pelta_integer(name());
}
%}
%native(name) PyObject *pelta_wrap_##name(PyObject *, PyObject *);
%enddef
