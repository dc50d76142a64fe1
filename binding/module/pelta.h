// The stage library: one RS-232 port shared by a chain of motorised stages.
//
// Every function returns an int (1 success, -1 failure, or a count or a
// position) and reports what went wrong as a message on standard output.
// The functions share one port and one call at a time per process.
#pragma once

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
