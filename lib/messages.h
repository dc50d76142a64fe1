// Every message the library prints, in one place. The first group are the
// texts that scripts have always seen, letter for letter (typos included):
// scripts and their users match on them, so not one byte of them changes.
// The second group are the library's own additions, for cases that once
// went unreported.
#pragma once

namespace pelta::messages {

// ------------------------------------------------ the texts scripts rely on
constexpr const char open_error[] = "open error %d %s\n";
constexpr const char not_configured[] = "Please configure serial port first with configure()\n";
// save_position's refusal ends with a full stop where the others' do not.
constexpr const char not_configured_for_save[] = "Please configure serial port first with configure().\n";
constexpr const char no_reply[] = "Requested actuator did not reply\n";
constexpr const char move_out_of_range[] = "Requested move of stage %i is out of range.\n";
constexpr const char setting_out_of_range[] = "Requested position setting of stage %i is out of range.\n";
constexpr const char set_position_of_every_stage[] =
    "Please use save_position(filename) to save all axes' postions to a file\n";
constexpr const char returned_signal[] = "Returned signal is: \n %i %i %li\n";
constexpr const char choose_another_file_name[] = "Please choose another file name.\n";
constexpr const char file_invalid[] = "File name invalid\n";
constexpr const char could_not_open_interface[] = "Could not open RS-232 interface.  Reset permissions on %s\n";
constexpr const char saved[] = "Kestrin positions have been saved to %s.\n";
constexpr const char recalled[] = "Kestrin stages have been moved to the positions specified by %s.\n";
constexpr const char indexed[] =
    "Kestrin stages have been renumbered and programmed \nto the positions specified by %s.\n";

// ------------------------------------------------------ the library's own
constexpr const char too_many_stages[] = "At most 255 stages can be addressed, not %i\n";
constexpr const char too_few_positions[] = "Position file %s holds %i positions, fewer than the %i stages asked for\n";
constexpr const char line_too_long[] = "Position file %s line %i is longer than 4096 characters\n";
constexpr const char not_written[] = "Could not write positions to %s: %s\n";
// With the device path and who holds it: "process 4242", or "another process".
constexpr const char port_held[] =
    "%s is held by %s (a pelta-tango server?), which shares it with nobody: ask that server to move the stages, or "
    "stop it first\n";

}  // namespace pelta::messages
