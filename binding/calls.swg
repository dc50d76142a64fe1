// One library call at a time, and a call that a signal can stop: Python's
// signal handlers run whenever a wait is cut short, and one that raises
// ends the call with its exception, as Python's own blocking calls do.

%{
#include "module_line.h"

static bool pelta_call_running = false;

// Asked by the library. Signal handlers run only in the main thread; in
// any other, PyErr_CheckSignals does nothing and the call runs to its end.
static bool pelta_should_stop(void *) {
  if (pelta_restore_kept_exception() || PyErr_Occurred()) return true;
  return PyErr_CheckSignals() != 0;
}

// A handler that calls the module while a call waits would mix two calls on
// the line: it is refused before anything goes out.
static bool pelta_begin_call() {
  if (pelta_call_running) {
    PyErr_SetString(PyExc_RuntimeError, "_pelta is already running a call");
    return false;
  }
  pelta_call_running = true;
  return true;
}

// True when the call's result stands, false when an exception ends it.
static bool pelta_end_call() {
  pelta_call_running = false;
  pelta_restore_kept_exception();
  return !PyErr_Occurred();
}
%}

%exception {
  if (!pelta_begin_call()) SWIG_fail;
  $action
  if (!pelta_end_call()) SWIG_fail;
}

%init %{
  pelta_module::the_module_line().set_interruption_check(pelta_should_stop, nullptr);
%}
