// What both device kinds share, at the door of every client's call: a host
// that Tango's access control gives read access only is refused whatever
// its client library says (SUPER_TANGO), every operation that a client
// asks for and every refusal go to the device's log with the client as
// Tango identifies it, and attribute settings are checked alike with and
// without a database and applied all or nothing.
#pragma once

#include "service.h"

#include <string>

#include <tango.h>

namespace pelta_tango {

class published_device;

// What read-only clients may ask of any device of ours; the classes put it
// into the database as AllowedAccessCmd, for Tango's own rule.
bool read_only_allowed(const std::string &command);

class device_base : public Tango::Device_4Impl {
 public:
  device_base(Tango::DeviceClass *device_class, const std::string &name, const char *description);

  CORBA::Any *command_inout_4(const char *command, const CORBA::Any &in, Tango::DevSource source,
                              const Tango::ClntIdent &client) override;
  CORBA::Any *command_inout_2(const char *command, const CORBA::Any &in, Tango::DevSource source) override;
  CORBA::Any *command_inout(const char *command, const CORBA::Any &in) override;
  void write_attributes_4(const Tango::AttributeValueList_4 &values, const Tango::ClntIdent &client) override;
  Tango::AttributeValueList_4 *write_read_attributes_4(const Tango::AttributeValueList_4 &values,
                                                       const Tango::ClntIdent &client) override;
  void write_attributes_3(const Tango::AttributeValueList &values) override;
  void write_attributes(const Tango::AttributeValueList &values) override;
  void set_attribute_config(const Tango::AttributeConfigList &settings) override;
  void set_attribute_config_3(const Tango::AttributeConfigList_3 &settings) override;
  void set_attribute_config_4(const Tango::AttributeConfigList_3 &settings, const Tango::ClntIdent &client) override;

  // The chain that the process serves, which every device shows a part of.
  static chain_service &chain();

 protected:
  // "PeltaStage::MoveRelative": where a DevFailed comes from.
  std::string origin(const std::string &operation);

  // Tango's polling answers a client's read from its own buffer, which holds
  // what the polling thread read last: what the device shows now is put
  // there before it is pushed, so that a client that reads once a State
  // event came never reads a value from before. Only where the attribute
  // (or the command State, Status) is polled; a polling taken away
  // meanwhile is let be. Under the device's monitor.
  template <typename Value>
  void fill_if_polled(const char *name, Value &value, Tango::AttrQuality quality, timeval when);
  void fill_state_and_status_if_polled(Tango::DevState state, const std::string &status, timeval when);
  // Once a client's settings took effect: a device shows what it must
  // (narrows, labels), then keeps them, refusing with DevFailed when it
  // cannot; the client's settings are then taken back.
  virtual void show_attribute_config() {}
  virtual void keep_shown_attribute_config() {}
  // Why writing `value` to the attribute is refused by the limits in force,
  // in the device's own words, or an empty text.
  virtual std::string limits_refusal(const std::string &, double) { return ""; }
  // Before a client's settings apply: the range it asks for, where a bound
  // that it sent back as it read it stays what it was, not the client's
  // choice; the texts sent back are put back as the client had asked them.
  virtual void take_client_range(const std::string &, CORBA::String_member &, CORBA::String_member &) {}
  // The client's range now, to take it back when its settings are taken back.
  virtual step_range client_range() const { return {}; }
  virtual void restore_client_range(const step_range &) {}
  // A device on its way out (its destructor) stops the line first at
  // shutdown, so that nothing more goes out once shutdown began; it shows
  // nothing from then on, once no push to it is under way.
  static void leave_for_good(const published_device &shown);

 private:
  // Runs `call` as the caller's operation `what` (described lazily): refused
  // for a read-only host, and logged, accepted or refused.
  template <typename Call, typename Describe>
  auto as_clients(const char *operation, int pid, Describe describe, Call call);
  template <typename List>
  void check_attribute_config(const List &list);
  // Tango refuses a write outside min_value and max_value in words that name
  // no limit: the refusal is said again in the device's own.
  template <typename List, typename Write>
  auto limited_write(const List &values, Write write);
  template <typename List>
  void apply_without_database(const List &list);
  template <typename List>
  List with_client_range_taken(const List &list);
  template <typename List, typename Apply>
  void apply_attribute_config(const List &settings, Apply with_database_apply);
};

template <typename Value>
void device_base::fill_if_polled(const char *name, Value &value, Tango::AttrQuality quality, timeval when) {
  std::string attribute = name;
  try {
    if (!is_attribute_polled(attribute)) return;
    Tango::AttrHistoryStack<Value> history;
    history.push(Tango::TimedAttrData<Value>(&value, quality, false, when));
    Tango::Util::instance()->fill_attr_polling_buffer(this, attribute, history);
  } catch (const Tango::DevFailed &) {}
}

}  // namespace pelta_tango
