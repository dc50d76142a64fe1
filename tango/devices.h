// The Tango face of the chain server: a PeltaStage device per stage (the
// motor convention: Position, Home, MoveRelative, DefinePosition, Refresh,
// Stop, Abort; ON, MOVING, ALARM, FAULT) and one PeltaChain device for the
// whole chain.
#pragma once

#include "chain_server.h"

#include <optional>

#include <tango.h>

namespace pelta_tango {

// What both devices share: attribute settings that take effect without a
// database too (libtango alone would write them to a database that is not
// there, and die).
class device_base : public Tango::Device_4Impl {
 public:
  device_base(Tango::DeviceClass *device_class, const std::string &name, const char *description);
  void set_attribute_config(const Tango::AttributeConfigList &settings) override;
  void set_attribute_config_3(const Tango::AttributeConfigList_3 &settings) override;
  void set_attribute_config_4(const Tango::AttributeConfigList_3 &settings, const Tango::ClntIdent &client) override;

 protected:
  template <typename Settings>
  void apply_settings(Tango::Attribute &attribute, const Settings &settings);

 private:
  template <typename Settings>
  void apply_settings_list(const Settings &list);
};

class StageDevice : public device_base {
 public:
  StageDevice(Tango::DeviceClass *device_class, const std::string &name);
  ~StageDevice() override;
  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;

  // The stage this device shows; refuses with DevFailed when it has none.
  int stage() const;
  void read_position(Tango::Attribute &attribute);
  void write_position(Tango::WAttribute &attribute);
  // Pushes the events of what changed since the last push.
  void publish();

 private:
  stage_view view() const;
  void describe_position();
  int stage_ = 0;            // 0: none, for the reason in problem_
  std::string problem_;
  Tango::DevLong position_ = 0;
  std::string status_;
  std::optional<stage_shown> pushed_;
};

class ChainDevice : public device_base {
 public:
  ChainDevice(Tango::DeviceClass *device_class, const std::string &name);
  ~ChainDevice() override;
  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;

  void read_stage_count(Tango::Attribute &attribute);
  void read_last_reply(Tango::Attribute &attribute);
  void read_last_operation(Tango::Attribute &attribute);
  void publish();

  // Refuses a name outside the files folder with DevFailed, else queues its use.
  void use_checked_file(const Tango::DevString name, chain_server::file_use use);

 private:
  Tango::DevLong stage_count_ = 0;
  Tango::DevLong last_operation_ = 0;
  std::vector<Tango::DevLong> last_reply_;
  std::string status_;
  std::optional<chain_shown> pushed_;
};

// What both classes share: their devices made and exported one way.
class device_class_base : public Tango::DeviceClass {
 public:
  explicit device_class_base(const std::string &name);

 protected:
  template <typename Device>
  void make_and_export(const Tango::DevVarStringArray *names);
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
