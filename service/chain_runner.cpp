// What the worker does around every operation: the call on the line, the
// port, the end of each operation, and what an owed reply tells.
#include "chain_runner.h"

#include "messages.h"
#include "status_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace pelta_service {

chain_runner::chain_runner(const chain_configuration &chosen, chain_state &state, const chain_checks &checks,
                           const stage_coordinates &coordinates, const stage_motion &motion, command_replies &replies,
                           own_questions &questions)
    : state_(state),
      checks_(checks),
      coordinates_(coordinates),
      motion_(motion),
      replies_(replies),
      questions_(questions),
      reply_wait_(chosen.timings.reply),
      folder_(chosen.files) {
  line_.set_timings(chosen.timings);
  exchange_.set_stages(chosen.stages);
  exchange_.on_paid(&chain_runner::owed_reply_came, this);
}

// Every operation on the worker is one call on the line, so that an Abort
// stops the rest of it too.
void chain_runner::run(const operation &work) {
  {
    const pelta::line::call call(line_);
    switch (work.kind) {
      case operation_kind::open_port:
        state_.port_tried(open_port());
        break;
      case operation_kind::reconfigure:
        apply_configuration(work);
        break;
      case operation_kind::move_absolute:
      case operation_kind::move_relative:
      case operation_kind::define_position:
      case operation_kind::home:
        change_stage(work);
        break;
      case operation_kind::refresh:
        ask_position(work.stage);
        break;
      case operation_kind::ask_position:
        // Cut (for a client's operation, or by Abort): asked again.
        if (ask_position(work.stage, true).status == pelta::exchange_status::stopped) questions_.ask(work.stage);
        break;
      case operation_kind::restart:
        restart_chain();
        break;
      case operation_kind::renumber:
        renumber_chain(work.ticket);
        break;
      case operation_kind::save_positions:
        save_positions(work.name);
        break;
      case operation_kind::recall_positions:
        apply_positions(file_use::recall, work.name);
        break;
      case operation_kind::index_positions:
        apply_positions(file_use::index, work.name);
        break;
      case operation_kind::command:
        run_command(work);
        break;
    }
  }
  state_.busy(work, -1);
  state_.tell_changes();
  state_.tell_ended(work, std::nullopt, coordinates_);
}

// On the thread that took it off the queue: only what is locked is touched.
void chain_runner::dropped(const operation &work) {
  if (work.kind == operation_kind::command) {
    replies_.record(work.ticket, {work.ticket});
    state_.update_chain([&](chain_view &view) { view.last_reply = {work.ticket}; });
  }
  state_.busy(work, -1);
  state_.tell_changes();
  state_.tell_ended(work, false, coordinates_);
}

// The idle line asks every stage again, a stage that did not answer less
// often each time.
void chain_runner::idle() {
  const auto now = std::chrono::steady_clock::now();
  for (int stage = 1; stage <= state_.stages(); ++stage) {
    if (now >= next_idle_question_[static_cast<std::size_t>(stage)]) questions_.ask(stage);
  }
}

// Whether the operation's first exchange would wait for a reply owed: its
// first frame as it will go out. Under the worker's lock: it reads only what
// the worker owns, the exchange, and takes no lock.
bool chain_runner::would_wait_for_an_owed_reply(const operation &work) {
  namespace commands = pelta::commands;
  const auto first = [&](std::uint8_t command, std::int32_t data) {
    return pelta::make_frame(work.stage, command, data);
  };
  switch (work.kind) {
    case operation_kind::move_absolute:
      return exchange_.must_wait(first(commands::move_absolute, work.value), pelta::reply_match::same_command);
    case operation_kind::move_relative:  // its distance is known when it runs
      return exchange_.must_wait(first(commands::move_relative, 0), pelta::reply_match::same_command, false);
    case operation_kind::define_position:
      return exchange_.must_wait(first(commands::set_position, work.value), pelta::reply_match::same_command);
    case operation_kind::home:
      return exchange_.must_wait(first(commands::home, 0), pelta::reply_match::same_command);
    case operation_kind::refresh:
      return exchange_.must_wait(first(commands::return_position, 0), pelta::reply_match::same_command);
    case operation_kind::ask_position:
      // The server's own question asks a stage that owes a reply once that
      // reply came: such a stage may be silent, and the line is better spent
      // on the stages that answer.
      return exchange_.owes(work.stage);
    case operation_kind::command:
      return exchange_.must_wait(
          pelta::make_frame(work.stage, work.number, work.value),
          (work.stage & 0xFF) == 0 ? pelta::reply_match::any_device : pelta::reply_match::any_command);
    case operation_kind::save_positions:
    case operation_kind::recall_positions:
    case operation_kind::index_positions:
      return exchange_.owes_any();  // each stage in turn
    case operation_kind::open_port:
    case operation_kind::reconfigure:
    case operation_kind::restart:
    case operation_kind::renumber:
      break;
  }
  return false;
}

void chain_runner::wait_for_owed_replies() {
  exchange_.wait_for_a_debt();
  state_.tell_changes();  // a late answer may have shown where a stage is
}

// Where the stage stood when it answered.
void chain_runner::owed_reply_came(void *context, const pelta::frame &request, const pelta::frame &reply) {
  auto &runner = *static_cast<chain_runner *>(context);
  const int stage = request[0];
  if (request[1] != pelta::commands::return_position || pelta::classify(reply) != pelta::reply_kind::answer ||
      stage < 1 || stage > runner.state_.stages()) {
    return;
  }
  runner.state_.update_stage(stage, [&](stage_view &view) {
    const pelta::exchange_outcome outcome{pelta::exchange_status::done, pelta::reply_kind::answer, reply, true};
    const bool judged = record_own_question(view, stage, outcome, runner.reply_wait_);
    return runner.answered_at(view, stage, pelta::data_field(reply)) || judged;
  });
  runner.silences_[static_cast<std::size_t>(stage)] = 0;
  runner.next_idle_question_[static_cast<std::size_t>(stage)] = {};
}

// ------------------------------------------------------------------ line

// Every exchange of the server's: the changes so far told first, as the
// wait may be long.
pelta::exchange_outcome chain_runner::exchange(const pelta::frame &request, pelta::reply_match rule) {
  state_.tell_changes();
  return exchange_.exchange(request, rule);
}

namespace {

// What the file open on `descriptor` is, when it is no terminal; else an empty text.
std::string what_is_no_terminal(int descriptor) {
  if (isatty(descriptor)) return "";
  struct stat found;
  if (fstat(descriptor, &found) != 0) return "something that cannot be told";
  if (S_ISREG(found.st_mode)) return "a regular file";
  if (S_ISFIFO(found.st_mode)) return "a FIFO";
  if (S_ISSOCK(found.st_mode)) return "a socket";
  if (S_ISCHR(found.st_mode)) return "a device that is no serial port";
  return "no device";
}

}  // namespace

// Held alone, so that no other server or script mixes its frames into ours.
port_opening chain_runner::open_port() {
  const std::string path = state_.device();
  const pelta::opening opened = line_.open(path.c_str(), pelta::hold::alone);
  exchange_.forget();
  // Frames written into a file or /dev/null would be lost, and every stage
  // taken for silent.
  const std::string no_terminal = opened.descriptor >= 0 ? what_is_no_terminal(opened.descriptor) : "";
  if (!no_terminal.empty()) line_.close();
  const bool open = opened.descriptor >= 0 && no_terminal.empty();
  std::string trouble;
  if (!no_terminal.empty()) {
    trouble = "The serial port " + printable_name(path) + " is no terminal but " + no_terminal +
              ": check the serial device (--device, or the chain's property Device), then Restart the chain.";
  } else if (opened.error == EWOULDBLOCK) {
    trouble = "The serial port " + printable_name(path) + " is held by " + pelta::holders_text(opened.holders) +
              " (another pelta-tango, or a script): stop it, then Restart the chain.";
  } else if (!open) {
    trouble = "The serial port " + printable_name(path) + " could not be opened: " +
              formatted(pelta::messages::open_error, opened.error, std::strerror(opened.error)) +
              ": check the serial device and its permissions, then Restart the chain.";
  }
  for (int stage = 1; stage <= 255; ++stage) {
    state_.update_stage(stage, [&](stage_view &view) {
      if (!open) {
        return set_trouble(view, stage_trouble::unconfigured,
                           "Stage " + std::to_string(stage) + " has no port. " + trouble);
      }
      return view.trouble == stage_trouble::unconfigured &&
             set_trouble(view, stage_trouble::not_asked, not_asked_status(stage));
    });
  }
  finish_chain(open ? chain_outcome::done : chain_outcome::failed, trouble);
  return {opened.error == EWOULDBLOCK, opened.holders, path, trouble};
}

bool chain_runner::ensure_port() { return line_.configured() || open_port().trouble.empty(); }

// What the configuration read anew changes on the worker, between two
// operations: the folder, the stages served, the port.
void chain_runner::apply_configuration(const operation &work) {
  const int stages = std::clamp(static_cast<int>(work.value), 0, 255);
  const bool more = stages > state_.stages();
  if (work.name != state_.files()) {
    state_.set_files(work.name);
    folder_ = files_folder(work.name);
  }
  state_.set_stages(stages);
  exchange_.set_stages(stages);
  if (work.number) {
    line_.close();
    open_port();
    questions_.ask_every_stage();
  } else if (more) {
    questions_.ask_every_stage();
  }
}

void chain_runner::finish_chain(chain_outcome outcome, std::string message) {
  state_.update_chain([&](chain_view &view) {
    view.outcome = outcome;
    view.message = std::move(message);
  });
}

// Its position is unknown until it answers the server's own question, which
// waits for the reply it still owes.
void chain_runner::after_cut(int stage) {
  if (stage < 1 || stage > state_.stages()) return;
  moved_by_us(stage);
  state_.update_stage(stage, [stage](stage_view &view) {
    const bool unknown = set_position(view, std::nullopt);
    return set_trouble(view, stage_trouble::uncertain,
                       "Stage " + std::to_string(stage) +
                           " may have acted on a frame whose exchange was cut short (Abort): it is being asked "
                           "where it is.") ||
           unknown;
  });
  questions_.ask(stage);
}

chain_runner::stages_busy::stages_busy(chain_runner &runner, int device)
    : runner_(runner), first_(device == 0 ? 1 : device), last_(device == 0 ? runner.state_.stages() : device) {
  if (first_ < 1 || last_ > runner.state_.stages()) first_ = 1, last_ = 0;  // no stage served
  mark(+1);
  runner_.state_.tell_changes();
}

chain_runner::stages_busy::~stages_busy() { mark(-1); }

void chain_runner::stages_busy::mark(int step) {
  for (int stage = first_; stage <= last_; ++stage) {
    runner_.state_.update_stage(stage, [step](stage_view &view) {
      view.pending += step;
      if (step > 0) view.note.clear();
      return true;
    });
  }
}

}  // namespace pelta_service
