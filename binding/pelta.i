// The stage library as the Python module _pelta.
%module _pelta

%begin %{
// The pointer-type registry stays this module's own.
#define SWIG_TYPE_TABLE pelta
%}

%{
#include "pelta.h"
%}

%include "messages.swg"
%include "arguments.swg"
%include "cvar.swg"

termios old_termios;
int fd;

%pelta_without_arguments(configure)
