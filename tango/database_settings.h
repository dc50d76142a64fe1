// A stage's kept settings in the Tango database, where Tango keeps them for
// any server: each coordinate, and each motion setting (Backlash, Retries,
// Deadband once written, ReadbackAfterMove), as its attribute's memorized
// value (`__value`),
// the client's range in steps as Position's attribute properties `min_step`
// and `max_step`. Unit, format and label are Tango's own attribute
// properties, which Tango applies itself. The server restores them when a
// device is made, as the settings file is restored without a database, so
// that a restore is never a client's write.
#pragma once

#include "service.h"

#include <optional>

#include <tango.h>

namespace pelta_tango {

// Whether the server runs with a Tango database (not without one, nor on a file).
bool with_database();

// What the database keeps for the device's stage, or none. A range kept by
// an older server in user units (Position's min_value and max_value) is
// taken in steps through the kept coordinates. Throws DevFailed
// PELTA_BadSetting for a kept value that is no usable setting.
std::optional<kept_stage_settings> settings_in_database(Tango::DeviceImpl &device);

// Keeps the coordinates, the range and the motion settings; throws
// DevFailed when the database does not take them.
void keep_in_database(Tango::DeviceImpl &device, const coordinates &chosen, const step_range &range,
                      const motion_settings &motion);

}  // namespace pelta_tango
