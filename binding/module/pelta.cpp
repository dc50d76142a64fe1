// The twelve functions of the module: each one call on the module's line,
// with fd and old_termios kept in step with it as scripts have always seen
// them.
#include "pelta.h"

#include "descriptor.h"
#include "line.h"
#include "messages.h"
#include "module_line.h"
#include "position_files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int fd = 0;
struct termios old_termios;

namespace {

namespace commands = pelta::commands;
namespace messages = pelta::messages;
using pelta::frame;
using pelta::make_frame;
using pelta::positions_read;
using pelta::reply_kind;
using line = pelta_module::module_line;

constexpr const char *device_path = PELTA_DEVICE;

// Every public function is one call on the module's line, whose port is
// whatever fd holds now (a script may have set it), and a stopped call's -1
// whatever the steps gave.
template <typename Steps>
int as_call(Steps steps) {
  line &on = pelta_module::the_module_line();
  on.use(fd);
  const pelta::line::call call(on);
  return call.result(steps(on));
}

// A call that needs a configured port: the configured test, then the steps.
template <typename Steps>
int as_configured_call(Steps steps, const char *refusal = messages::not_configured) {
  return as_call([&](line &on) {
    if (on.configured()) return steps(on);
    on.say("%s", refusal);
    return -1;
  });
}

// Opens and sets up the port, held with other scripts but never with a
// server; fd takes what the open gave, old_termios what it found.
int configure_port(line &on) {
  const pelta::opening opened = on.open(device_path, pelta::hold::shared);
  fd = opened.descriptor;
  if (opened.descriptor >= 0) {
    old_termios = on.found_termios();
    return 1;
  }
  if (opened.error == EWOULDBLOCK) {
    on.say(messages::port_held, device_path, pelta::holders_text(opened.holders).c_str());
  } else {
    on.say(messages::open_error, opened.error, std::strerror(opened.error));
  }
  return -1;
}

// A move or a position setting succeeds on an answer; no reply and an Error
// reply are reported, the latter with the caller's whole stage number.
[[gnu::format(printf, 3, 0)]] int judge(line &on, const frame &reply, const char *out_of_range, int stage) {
  switch (pelta::classify(reply)) {
    case reply_kind::none:
      on.say("%s", messages::no_reply);
      return -1;
    case reply_kind::error:
      on.say(out_of_range, stage);
      return -1;
    case reply_kind::answer:
      break;
  }
  return 1;
}

int move(line &on, int stage, std::uint8_t command_number, long target) {
  return judge(on, on.exchange(make_frame(stage, command_number, target)), messages::move_out_of_range, stage);
}

// An Error reply's data is taken as a position too.
int position_of(line &on, int stage) {
  const frame reply = on.exchange(make_frame(stage, commands::return_position, 0));
  if (pelta::classify(reply) == reply_kind::none) {
    on.say("%s", messages::no_reply);
    return -1;
  }
  return int{pelta::data_field(reply)};
}

}  // namespace

int configure(void) { return as_call(configure_port); }

// ------------------------------------------------------ the whole chain

int restart(void) {
  return as_configured_call([](line &on) {
    on.broadcast(make_frame(0, commands::reset, 0));
    return 1;
  });
}

int renumber(void) {
  return as_configured_call([](line &on) {
    on.broadcast(make_frame(0, commands::renumber, 0));
    return on.count_stages();
  });
}

// ------------------------------------------------------------- one stage

int move_absolute(int stage, long position) {
  return as_configured_call([=](line &on) { return move(on, stage, commands::move_absolute, position); });
}

int move_relative(int stage, long distance) {
  return as_configured_call([=](line &on) { return move(on, stage, commands::move_relative, distance); });
}

int set_position(int stage, long position) {
  return as_configured_call([=](line &on) {
    on.send(make_frame(stage, commands::set_position, position));
    on.flush_input();
    // Stage 0 is refused only after its frame went out to every stage.
    if (stage == 0) {
      on.say("%s", messages::set_position_of_every_stage);
      return -1;
    }
    return judge(on, on.read_reply(), messages::setting_out_of_range, stage);
  });
}

int absolute_position(int stage) {
  return as_configured_call([=](line &on) { return position_of(on, stage); });
}

int command(int stage, int command_number, long data) {
  return as_configured_call([=](line &on) {
    const frame reply = on.exchange(make_frame(stage, command_number, data));
    if (pelta::classify(reply) == reply_kind::none) {
      on.say("%s", messages::no_reply);
      return -1;
    }
    on.say(messages::returned_signal, int{reply[0]}, int{reply[1]}, long{pelta::data_field(reply)});
    return 1;
  });
}

int home(int stage) {
  return as_configured_call([=](line &on) {
    on.send(make_frame(stage, commands::home, 0));
    on.take_one_reply();
    return 1;
  });
}

// --------------------------------------------------------- position files

namespace {

using pelta::owned_stream;

// No chain holds more stages than there are device numbers: a count beyond
// them would reach device 0, every stage at once.
bool within_addressable(line &on, int stage_count) {
  if (stage_count <= pelta::most_stages) return true;
  on.say(messages::too_many_stages, stage_count);
  return false;
}

struct file_for_saving {
  pelta::descriptor file;
  bool created = false;  // by this call: a stopped save takes it away again
};

// Not truncated here: the file changes only once every stage has answered.
// Opening a FIFO waits for its other end: a signal asks the check.
file_for_saving open_for_saving(line &on, const char *filename) {
  for (;;) {
    int file = open(filename, O_WRONLY);
    if (file >= 0) return {pelta::descriptor(pelta::off_standard_streams(file)), false};
    if (errno == ENOENT) {
      file = open(filename, O_WRONLY | O_CREAT | O_EXCL, 0660);
      if (file >= 0) return {pelta::descriptor(pelta::off_standard_streams(file)), true};
      // Made meanwhile, or a link to nothing yet: opened as before.
      if (errno == EEXIST) file = open(filename, O_WRONLY | O_CREAT, 0660);
      if (file >= 0) return {pelta::descriptor(pelta::off_standard_streams(file)), false};
    }
    if (!on.again_after_signal()) return {};
  }
}

// Removes the file this call created, while the name still leads to it.
void remove_created(const char *filename, int file) {
  struct stat opened, named;
  if (fstat(file, &opened) == 0 && stat(filename, &named) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino) {
    unlink(filename);
  }
}

owned_stream open_for_reading(line &on, const char *filename) {
  for (;;) {
    std::FILE *file = std::fopen(filename, "r");
    if (file || !on.again_after_signal()) return owned_stream(file);
  }
}

// Only a regular file is emptied and given the mode of a position file: a
// device or a FIFO named as the file keeps its own.
int prepare_for_positions(int file) {
  struct stat found;
  if (fstat(file, &found) != 0 || !S_ISREG(found.st_mode)) return 0;
  if (ftruncate(file, 0) != 0) return errno;
  fchmod(file, 0660);
  return 0;
}

int report_unwritten(line &on, const char *filename, int error) {
  on.say(messages::not_written, filename, std::strerror(error));
  return -1;
}

// recall_position and index_position set the port up anew, then read every
// line that they need before the first frame goes out, so that a file that
// falls short leaves no stage of the chain half done.
bool configure_and_read(line &on, const char *filename, int stage_count, std::vector<std::int32_t> &positions) {
  if (!within_addressable(on, stage_count)) return false;  // before the port is touched
  if (configure_port(on) < 0) {
    on.say(messages::could_not_open_interface, device_path);
    return false;
  }
  const owned_stream file = open_for_reading(on, filename);
  if (!file) {
    on.say("%s", messages::file_invalid);
    return false;
  }
  switch (pelta::read_positions(on, file.get(), stage_count, positions)) {
    case positions_read::complete:
      return true;
    case positions_read::too_few:
      on.say(messages::too_few_positions, filename, static_cast<int>(positions.size()), stage_count);
      return false;
    case positions_read::too_long:
      static_assert(pelta::longest_position_line == 4096);
      on.say(messages::line_too_long, filename, static_cast<int>(positions.size()) + 1);
      return false;
    case positions_read::not_a_number:  // a reading that scripts never use
    case positions_read::failure:
      on.say("%s", messages::file_invalid);
      return false;
  }
  return false;
}

}  // namespace

// A stopped call's later steps cost nothing: no frame goes out and no wait is
// made, so the loops below need no test of their own.
int save_position(char *filename, int stage_count) {
  return as_configured_call(
      [=](line &on) {
        if (!within_addressable(on, stage_count)) return -1;
        file_for_saving opened = open_for_saving(on, filename);
        if (!opened.file) {
          on.say("%s", messages::choose_another_file_name);
          return -1;
        }
        // Every stage is asked before the file changes at all, so a save that
        // does not get that far leaves the old positions in place.
        std::array<std::int32_t, pelta::most_stages> positions{};
        for (int stage = 1; stage <= stage_count; ++stage) {
          positions[static_cast<std::size_t>(stage) - 1] = position_of(on, stage);
        }
        if (on.stopped()) {
          if (opened.created) remove_created(filename, opened.file.get());
          return -1;
        }
        const int file = opened.file.get();
        if (const int error = prepare_for_positions(file)) return report_unwritten(on, filename, error);
        if (const int error = pelta::write_positions_to(on, file, positions.data(), stage_count)) {
          return report_unwritten(on, filename, error);
        }
        if (opened.file.close() != 0) return report_unwritten(on, filename, errno);
        on.say(messages::saved, filename);
        return 1;
      },
      messages::not_configured_for_save);
}

int recall_position(char *filename, int stage_count) {
  return as_call([=](line &on) {
    std::vector<std::int32_t> positions;
    if (!configure_and_read(on, filename, stage_count, positions)) return -1;
    // A stage that does not answer, or refuses, has had its message; the others still move.
    for (int stage = 1; stage <= stage_count; ++stage) {
      move(on, stage, commands::move_absolute, positions[static_cast<std::size_t>(stage) - 1]);
    }
    on.say(messages::recalled, filename);
    return 1;
  });
}

int index_position(char *filename, int stage_count) {
  return as_call([=](line &on) {
    std::vector<std::int32_t> positions;
    if (!configure_and_read(on, filename, stage_count, positions)) return -1;
    // Back to back: no flush, no read, no pause.
    for (int stage = 1; stage <= stage_count; ++stage) {
      on.send(make_frame(stage, commands::set_position, positions[static_cast<std::size_t>(stage) - 1]));
    }
    on.say(messages::indexed, filename);
    return 1;
  });
}
