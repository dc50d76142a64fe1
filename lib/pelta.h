// The stage library: one RS-232 port shared by a chain of motorised stages.
//
// Every function returns an int (1 success, -1 failure, or a count or a
// position) and reports what went wrong as a message on standard output.
// The library keeps one port and one call at a time per process.
#pragma once

#include <cstddef>
#include <termios.h>

// The port descriptor: greater than 0 once the port is configured.
extern int fd;
// The settings that the last successful configure() found on the port.
extern struct termios old_termios;

int configure(void);

// The whole chain, through device 0.
int restart(void);
int renumber(void);

// Position files: line n holds the position of stage n.
int index_position(char *filename, int stage_count);
int save_position(char *filename, int stage_count);
int recall_position(char *filename, int stage_count);

// One stage, or with stage 0 all of them.
int set_position(int stage, long position);
int command(int stage, int command_number, long data);
int home(int stage);
int absolute_position(int stage);
int move_absolute(int stage, long position);
int move_relative(int stage, long distance);

// Where the library's messages go. The default sink writes to standard output
// and flushes; a binding may route them into its interpreter instead.
// Passing nullptr restores the default.
using pelta_message_sink = void (*)(const char *text, std::size_t length);
void pelta_set_message_sink(pelta_message_sink sink);

// Asked whenever a signal cuts a wait short, before each frame after a call's
// first, and after each message: true stops the call at once (no further
// frame or message, and -1), false lets every wait go on to its own deadline.
// It must cost no more than a function call. Passing nullptr removes it.
using pelta_interruption_check = bool (*)(void);
void pelta_set_interruption_check(pelta_interruption_check check);
