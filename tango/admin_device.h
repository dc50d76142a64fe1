// The admin device (dserver/pelta-tango/INSTANCE) held to the same rules as
// the stages: every command of its that acts (Kill, DevRestart,
// RestartServer, Init, logging, polling, locking) is refused for a caller
// that Tango's access control gives read access only, to the admin device or
// to a device the command names, and logged; what only reads stays open to
// all. Tango's own check is the client library's alone, so a client that
// skips it (SUPER_TANGO=true) would otherwise stop the server, silence its
// audit log, or have it home a stage with the server's own rights.
#pragma once

#include <string>
#include <vector>

#include <tango.h>

namespace pelta_tango {

// Wraps each command of the admin device's class in the server's own check;
// a command wrapped already stays as it is.
void guard_admin_commands(Tango::DeviceClass &admin_class);

// Whether the admin device's command only reads (a subscription included).
bool admin_command_only_reads(const std::string &command);

// The devices that an admin command names in its argument (a name with '*'
// stands for all of `served`), besides the admin device itself.
std::vector<std::string> devices_named(const std::string &command, const CORBA::Any &in,
                                       const std::vector<std::string> &served);

}  // namespace pelta_tango
