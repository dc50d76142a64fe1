// Commands and attributes that call a device's member: what the two Tango
// classes are made of.
#pragma once

#include <functional>

#include <tango.h>

namespace pelta_tango {

// What a GUI shows of a command: its input and output, and who sees it.
struct described {
  const char *input;
  const char *output;
  Tango::DispLevel level = Tango::OPERATOR;
};

constexpr const char nothing_in_or_out[] = "none";

template <typename Device>
class device_command : public Tango::Command {
 public:
  using action = std::function<CORBA::Any *(Device &, Tango::Command &, const CORBA::Any &)>;
  device_command(const char *name, Tango::CmdArgType in, Tango::CmdArgType out, const described &text, action act)
      : Tango::Command(name, in, out, text.input, text.output, text.level), act_(std::move(act)) {}
  CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &in) override {
    return act_(*static_cast<Device *>(device), *this, in);
  }
  bool is_allowed(Tango::DeviceImpl *, const CORBA::Any &) override { return true; }

 private:
  action act_;
};

// A command without input or output.
template <typename Device>
Tango::Command *plain_command(const char *name, const char *does, std::function<void(Device &)> act,
                              Tango::DispLevel level = Tango::OPERATOR) {
  return new device_command<Device>(name, Tango::DEV_VOID, Tango::DEV_VOID, {does, nothing_in_or_out, level},
                                    [act](Device &device, Tango::Command &self, const CORBA::Any &) {
                                      act(device);
                                      return self.insert();
                                    });
}

// An attribute that device members read, and write where one is given.
template <typename Device>
class device_attribute : public Tango::Attr {
 public:
  using reader = void (Device::*)(Tango::Attribute &);
  using writer = void (Device::*)(Tango::WAttribute &);
  device_attribute(const char *name, long type, reader read, writer write = nullptr)
      : Tango::Attr(name, type, write ? Tango::READ_WRITE : Tango::READ), read_(read), write_(write) {}
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    (static_cast<Device *>(device)->*read_)(attribute);
  }
  void write(Tango::DeviceImpl *device, Tango::WAttribute &attribute) override {
    (static_cast<Device *>(device)->*write_)(attribute);
  }
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }

 private:
  reader read_;
  writer write_;
};

}  // namespace pelta_tango
