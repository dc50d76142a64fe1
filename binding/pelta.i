// The stage library as the Python module _pelta.
%module _pelta

%begin %{
// The pointer-type registry stays this module's own.
#define SWIG_TYPE_TABLE pelta
%}

%{
#include "pelta.h"
%}

// The messages come first: the interruption check of calls.swg hands the
// script an exception that writing a message kept (pelta_restore_kept_exception).
%include "messages.swg"
%include "calls.swg"
%include "arguments.swg"
%include "cvar.swg"

termios old_termios;
int fd;

%pelta_without_arguments(configure)
%pelta_without_arguments(restart)
%pelta_without_arguments(renumber)
%pelta_with_file_name(index_position)
%pelta_with_file_name(save_position)
%pelta_with_file_name(recall_position)
int set_position(int stage, long position);
int command(int stage, int command_number, pelta_data_word data);
int home(int stage);
int absolute_position(int stage);
int move_absolute(int stage, long position);
int move_relative(int stage, long distance);
