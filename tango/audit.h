// The audit log: what a client asked for, with its values, who asked, as
// Tango identifies the client, and how it went. One line an entry, always:
// every name and text that a client chose is escaped (as Status shows file
// names), so that no client can write a line of its choosing.
#pragma once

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

enum class audit_level { info, warn };

// Whether the device's log takes entries of that level now.
bool logs_at(Tango::DeviceImpl &device, audit_level level);
// Logs one entry in the device's log.
void audit(Tango::DeviceImpl &device, audit_level level, const std::string &entry);

}  // namespace pelta_tango
