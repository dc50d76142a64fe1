// The audit log: what a client asked for, with its values, who asked, as
// Tango identifies the client, and how it went. One line an entry, always:
// every name and text that a client chose is escaped (as Status shows file
// names), so that no client can write a line of its choosing.
#pragma once

#include "plain_audit.h"
#include "service.h"

#include <optional>
#include <string>

#include <tango.h>

namespace pelta_tango {

// "198.18.23.30 (pid 4242)", or what of it is known.
std::string client_text(const client &who);

// "MoveRelative 40", "Command [1, 20, 777]", "SavePositions 'saved.txt'", "Init".
std::string command_text(Tango::DeviceImpl &device, const std::string &command, const CORBA::Any &in);
// "Position write 500".
std::string writes_text(const Tango::AttributeValueList_4 &values);
std::string writes_text(const Tango::AttributeValueList &values);
// The first number written, for the numbers our attributes hold.
std::optional<double> written_number(const Tango::AttrValUnion &value);
std::optional<double> written_number(const CORBA::Any &value);

// "set_attribute_config of Position".
std::string attribute_config_text(const Tango::AttributeConfigList &settings);
std::string attribute_config_text(const Tango::AttributeConfigList_3 &settings);

// "Position write 500", as an ended operation was asked for.
std::string operation_text(const ended_operation &ended);

// Why a call was refused, from the first error: our own texts as they are
// (they escape what clients chose), Tango's escaped, since they quote it.
std::string refusal_text(const Tango::DevErrorList &errors);

// An entry as one line of printable ASCII: whatever is left that is not is escaped.
std::string one_line(const std::string &entry);

// Whether the device's Tango log takes entries of that level now.
bool logs_at(Tango::DeviceImpl &device, audit_level level);
// Whether every entry is logged, whatever Tango's level: a plain audit log is kept.
bool plain_audit_kept();
// Logs one entry in the plain audit log, if one is kept, and in the device's
// Tango log if its level takes it.
void audit(Tango::DeviceImpl &device, audit_level level, const std::string &entry);

// How an operation ended, as the audit log tells it: "... from CLIENT: done,
// ON, at 12.5", "...: not done, Stage 3 refused to home.".
std::string outcome_text(const ended_operation &ended);
// Whether the worker writes outcomes' lines itself: the plain log is a file,
// whose write waits for neither Tango nor a daemon, and no thread is woken
// for an outcome that only it takes (syslog(3) may wait for its daemon).
bool plain_outcomes_at_once();
// On the worker: the outcome's line in the plain log's file, for `device`.
void audit_outcome_at_once(const std::string &device, const ended_operation &ended);
// On the event thread: the outcome in the device's Tango log, if its level
// takes it, and in the plain log unless the worker wrote it there.
void audit_outcome(Tango::DeviceImpl &device, const ended_operation &ended);

}  // namespace pelta_tango
