// The control system's AccessControl service as Tango registers it, asked
// for the access rights the server holds its callers to.
#pragma once

#include "service.h"

#include <string>
#include <vector>

namespace pelta_tango {

// Asks the service that the database names (GetAccess, for every user,
// `*`); without a database, none: nobody is limited.
access_asker tango_access_service();

// This host's own addresses, as Tango's client library judges a caller on
// this host: the IPv4 addresses of its interfaces but loopback.
std::vector<std::string> this_hosts_addresses();

}  // namespace pelta_tango
