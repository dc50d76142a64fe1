// The audit log's words: what a client asked for, with its values, and who
// asked, as Tango identifies the client.
#pragma once

#include "caller.h"
#include "operation_queue.h"

#include <optional>
#include <string>

#include <tango.h>

namespace pelta_tango {

// "198.18.23.30 (pid 4242)", or what of it is known.
std::string client_text(const caller &who);

// "MoveRelative 40", "Command [1, 20, 777]", "SavePositions 'saved.txt'", "Init".
std::string command_text(Tango::DeviceImpl &device, const std::string &command, const CORBA::Any &in);
// "Position write 500".
std::string writes_text(const Tango::AttributeValueList_4 &values);
std::string writes_text(const Tango::AttributeValueList &values);
// The first number written, for the numbers our attributes hold.
std::optional<double> written_number(const Tango::AttrValUnion &value);
std::optional<double> written_number(const CORBA::Any &value);

// "set_attribute_config of Position".
std::string settings_text(const Tango::AttributeConfigList &settings);
std::string settings_text(const Tango::AttributeConfigList_3 &settings);

// "Position write 500", as an ended operation was asked for.
std::string operation_text(const ended_operation &ended);

}  // namespace pelta_tango
