// The two Tango classes of the server, PeltaStage and PeltaChain: their
// commands, attributes and properties, described as a GUI shows them.
#pragma once

#include <string>
#include <vector>

#include <tango.h>

namespace pelta_tango {

// What Stop and Abort say of a move already sent.
constexpr const char sent_stays_sent[] =
    " A frame already sent stays sent: the stages have no command that stops a move, so a stage that got its "
    "move still finishes it.";

// What both classes share: their devices made and exported one way.
class device_class_base : public Tango::DeviceClass {
 public:
  explicit device_class_base(const std::string &name);

 protected:
  template <typename Device>
  void make_and_export(const Tango::DevVarStringArray *names);
  void allow_read_only_commands();
  // A property that the server reads, as Jive shows it.
  void declare(const char *name, const char *description, const std::string &otherwise);
};

class StageClass : public device_class_base {
 public:
  explicit StageClass(const std::string &name);
  void command_factory() override;
  void attribute_factory(std::vector<Tango::Attr *> &attributes) override;
  void device_factory(const Tango::DevVarStringArray *names) override;
};

class ChainClass : public device_class_base {
 public:
  explicit ChainClass(const std::string &name);
  void command_factory() override;
  void attribute_factory(std::vector<Tango::Attr *> &attributes) override;
  void device_factory(const Tango::DevVarStringArray *names) override;
};

}  // namespace pelta_tango
