// PeltaChain: its commands, its attributes and the properties it reads.
#include "device_classes.h"

#include "chain_device.h"
#include "client_calls.h"
#include "device_members.h"
#include "refusals.h"
#include "server_process.h"
#include "service.h"

namespace pelta_tango {
namespace {

using command = device_command<ChainDevice>;

// Hands the read to the chain device, as an array of at most 4 numbers. The cast is unchecked and
// holds because this class's device_factory makes ChainDevices.
class last_reply_attribute : public Tango::SpectrumAttr {
 public:
  last_reply_attribute() : Tango::SpectrumAttr("LastReply", Tango::DEV_LONG, Tango::READ, 4) {}
  void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
    static_cast<ChainDevice *>(device)->read_last_reply(attribute);
  }
  // Readable in every state, so a client can fetch the reply whatever the chain is doing.
  bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};

// Builds one of the three position-file commands, which differ in name, use, texts and display
// level. The handler keeps name as a bare pointer and reads it at each call, so it must outlive
// the command; the string literals passed in do.
Tango::Command *file_command(const char *name, file_use use, const char *input, Tango::DispLevel level) {
  return new command(name, Tango::DEV_STRING, Tango::DEV_VOID, {input, nothing_in_or_out, level},
                     [use, name](ChainDevice &device, Tango::Command &self, const CORBA::Any &in) {
                       Tango::DevString file = nullptr;
                       self.extract(in, file);
                       device.use_checked_file(file, use, name);
                       return self.insert();
                     });
}

CORBA::Any *send_command(Tango::Command &self, const CORBA::Any &in) {
  const Tango::DevVarLong64Array *given = nullptr;
  self.extract(in, given);
  std::vector<std::int64_t> words;
  // given is checked so that a null argument becomes an empty list, which check_command then
  // judges.
  for (CORBA::ULong index = 0; given && index < given->length(); ++index) words.push_back((*given)[index]);
  // The words are checked before the chain is asked, so a refused list takes no place in the
  // queue. [1, 20, 777] is stage 1, command number 20 and data 777.
  const command_words checked = check_command(words);
  if (!checked.refusal.empty()) refuse(reasons::bad_argument, checked.refusal, "PeltaChain::Command");
  const queue_result sent = device_base::chain().command(checked.stage, checked.number, checked.data, served_client());
  refuse_unless_queued(sent, reasons::out_of_limits, "PeltaChain::Command");
  // The call returns once the command is queued, not once it is answered: the client takes this
  // number to Reply.
  return self.insert(sent.operation);
}

CORBA::Any *give_reply(Tango::Command &self, const CORBA::Any &in) {
  Tango::DevLong operation = 0;
  self.extract(in, operation);
  std::vector<std::int32_t> words;
  // The waiting and unknown cases have no break: they rely on refuse not returning, and would
  // otherwise run on into the next case.
  switch (device_base::chain().reply(operation, words)) {
    case command_replies::known::waiting:
      refuse(reasons::reply_waiting, "Command " + std::to_string(operation) + " still waits for the line",
             "PeltaChain::Reply");
    case command_replies::known::unknown:
      refuse(reasons::unknown_operation,
             "No Command " + std::to_string(operation) + " is known: never issued, or older than the last " +
                 std::to_string(command_replies::kept) + " Commands",
             "PeltaChain::Reply");
    case command_replies::known::reply:
      break;
  }
  // insert hands the array to the returned Any, which frees it, so it is not deleted here. When no
  // reply came, words holds the operation number alone and the client gets a list of one.
  auto *reply = new Tango::DevVarLongArray();
  reply->length(static_cast<CORBA::ULong>(words.size()));
  for (std::size_t index = 0; index < words.size(); ++index) (*reply)[static_cast<CORBA::ULong>(index)] = words[index];
  return self.insert(reply);
}

}  // namespace

ChainClass::ChainClass(const std::string &name) : device_class_base(name) {
  set_type("Chain of motorised stages");
  // Defaults are given as text, numbers included: "3" stages, "5" seconds. The empty default of
  // Files has a meaning of its own, the folders that its description names.
  declare("Device", "The serial device that the chain hangs on (the command line's --device wins).", PELTA_DEVICE);
  declare("Stages", "The stages served, 1 to this (the command line's --stages wins).", "3");
  declare(
      "Files",
      "The folder that clients' position-file names are taken in, relative to the server's working directory "
      "unless absolute (the command line's --files wins). Left empty: /var/lib/pelta-tango/INSTANCE for a server "
      "run as root, else the state folder of its user ($XDG_STATE_HOME, or ~/.local/state) and pelta-tango/INSTANCE.",
      "");
  declare("RefreshPeriod",
          "Seconds of an idle line after which the server asks every stage where it is (default 5); 0: never (the "
          "command line's --refresh wins).",
          "5");
}

// Restart, Renumber and Command return to the client once their operation is queued, or with a
// refusal if it was not; the stages may still be at work then. Renumber and Command give a number
// to follow the operation by, Restart gives none.
void ChainClass::command_factory() {
  command_list.push_back(plain_command<ChainDevice>(
      "Restart", "none: resets every stage (device 0), then asks each where it is",
      [](ChainDevice &) {
        refuse_unless_queued(device_base::chain().restart(served_client()).how, "PeltaChain::Restart");
      },
      Tango::EXPERT));
  command_list.push_back(
      new command("Renumber", Tango::DEV_VOID, Tango::DEV_LONG,
                  {"none: renumbers the chain 1, 2, 3, ... and counts its stages (StageCount)",
                   "the operation's number, which LastOperation shows once it is done", Tango::EXPERT},
                  [](ChainDevice &, Tango::Command &self, const CORBA::Any &) {
                    const queue_result renumber = device_base::chain().renumber(served_client());
                    refuse_unless_queued(renumber.how, "PeltaChain::Renumber");
                    return self.insert(renumber.operation);
                  }));
  command_list.push_back(file_command(
      "SavePositions", file_use::save,
      "a file name within the server's files folder: every stage's position, one line each, replacing the file "
      "only once every stage answered",
      Tango::OPERATOR));
  command_list.push_back(file_command(
      "RecallPositions", file_use::recall,
      "a file name within the server's files folder: each stage moves to the position on its line", Tango::OPERATOR));
  command_list.push_back(file_command("IndexPositions", file_use::index,
                                      "a file name within the server's files folder: each stage's current position "
                                      "is set to its line (nothing moves)",
                                      Tango::EXPERT));
  // The input is 64 bits wide because the data word may be given signed or unsigned: 4294967295
  // does not fit a DevLong.
  command_list.push_back(new command(
      "Command", Tango::DEVVAR_LONG64ARRAY, Tango::DEV_LONG,
      {"[stage (0: every stage), command number 0 to 255, data (a 32-bit word, signed or unsigned)]: sent as it "
       "is",
       "the operation's number: Reply gives its reply", Tango::EXPERT},
      [](ChainDevice &, Tango::Command &self, const CORBA::Any &in) { return send_command(self, in); }));
  command_list.push_back(
      new command("Reply", Tango::DEV_LONG, Tango::DEVVAR_LONGARRAY,
                  {"the operation number that Command gave",
                   "[operation, device, command, data] of its reply, or [operation] when none came"},
                  [](ChainDevice &, Tango::Command &self, const CORBA::Any &in) { return give_reply(self, in); }));
  // Static, so that the text behind c_str() outlives this method, whatever the command keeps of
  // the pointer.
  static const std::string stop =
      std::string("none: drops every waiting operation, of the chain and of every stage.") + sent_stays_sent;
  static const std::string abort = std::string(
                                       "none: drops every waiting operation and ends the wait of the "
                                       "operation on the line, whoever's it is.") +
                                   sent_stays_sent;
  // Stop and Abort have no queue result to check, since they empty the queue instead of joining
  // it. Abort also ends the wait of the operation on the line, which Stop leaves alone.
  command_list.push_back(
      plain_command<ChainDevice>("Stop", stop.c_str(), [](ChainDevice &) { device_base::chain().stop_chain(); }));
  command_list.push_back(
      plain_command<ChainDevice>("Abort", abort.c_str(), [](ChainDevice &) { device_base::chain().abort_chain(); }));
}

void ChainClass::attribute_factory(std::vector<Tango::Attr *> &attributes) {
  attributes.push_back(
      new device_attribute<ChainDevice>("StageCount", Tango::DEV_LONG, &ChainDevice::read_stage_count));
  attributes.push_back(new last_reply_attribute());
  attributes.push_back(
      new device_attribute<ChainDevice>("LastOperation", Tango::DEV_LONG, &ChainDevice::read_last_operation));
  // The property's name: what it, --refresh or the default put in force, in seconds.
  attributes.push_back(
      new device_attribute<ChainDevice>("RefreshPeriod", Tango::DEV_LONG, &ChainDevice::read_refresh_period));
}

// names lists the devices of this class to serve; each is made a ChainDevice, the type that the
// attributes and commands above work on.
void ChainClass::device_factory(const Tango::DevVarStringArray *names) { make_and_export<ChainDevice>(names); }

}  // namespace pelta_tango
