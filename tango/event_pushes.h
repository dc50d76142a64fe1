// An attribute's events pushed to whoever listens: the calls that a device
// makes under its monitor when it shows what changed.
#pragma once

#include <string>

#include <tango.h>

namespace pelta_tango {

// Whether anyone listens to the attribute's change or archive events.
bool listened(Tango::Attribute &attribute);

// State's change and archive events, to whoever listens, of the state that
// the device has set.
void push_state(Tango::Attribute &state);
// Status's change event, when its text is not the one pushed last: Tango
// takes the text from the device's own.
void push_status(Tango::DeviceImpl &device, Tango::Attribute &status, const std::string &text, std::string &pushed);

// An attribute's change and archive events, to whoever listens; `value`
// lives as long as the device.
template <typename Value>
void push_value(Tango::Attribute &attribute, Value &value, timeval &when, Tango::AttrQuality quality) {
  if (attribute.change_event_subscribed()) {
    attribute.set_value_date_quality(&value, when, quality);
    attribute.fire_change_event();
  }
  if (attribute.archive_event_subscribed()) {
    attribute.set_value_date_quality(&value, when, quality);
    attribute.fire_archive_event();
  }
}

// The same, whatever the thresholds say: for news that is not a reading,
// such as new coordinates, which move every value shown by less, or more,
// than any threshold a client chose in the old ones.
template <typename Value>
void push_value_past_thresholds(Tango::Attribute &attribute, Value &value, timeval &when, Tango::AttrQuality quality) {
  attribute.set_change_event(true, false);
  attribute.set_archive_event(true, false);
  push_value(attribute, value, when, quality);
  attribute.set_change_event(true, true);
  attribute.set_archive_event(true, true);
}

}  // namespace pelta_tango
