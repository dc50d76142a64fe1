/*
 * Fires State and Status events only towards kinds of listeners that are subscribed.
 */
#include "event_pushes.h"

namespace pelta_tango {

bool listened(Tango::Attribute &attribute) {
  return attribute.change_event_subscribed() || attribute.archive_event_subscribed();
}

// Tango takes State's value from the device itself (get_state()).
void push_state(Tango::Attribute &state) {
  if (state.change_event_subscribed()) state.fire_change_event();
  if (state.archive_event_subscribed()) state.fire_archive_event();
}

void push_status(Tango::DeviceImpl &device, Tango::Attribute &status, const std::string &text, std::string &pushed) {
  if (text == pushed) return;
  // Remembered even when nobody listens: a later subscriber gets no event from here until the text
  // differs again.
  pushed = text;
  device.set_status(text);
  if (status.change_event_subscribed()) status.fire_change_event();
}

}  // namespace pelta_tango
