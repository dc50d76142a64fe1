// What the worker does with position files: a save that replaces the file
// only when every stage answered, and a recall or an index that reads every
// line, as a whole number within 32 bits and within the stage's limits,
// before the first frame.
#include "chain_control.h"

#include "messages.h"
#include "position_files.h"
#include "status_text.h"

namespace pelta_tango {
namespace {

namespace commands = pelta::commands;
namespace messages = pelta::messages;
using pelta::exchange_status;
using pelta::reply_kind;

// A library message that names a client's file, as Status shows it.
[[gnu::format(printf, 1, 0)]] std::string with_name(const char *message, const std::string &name) {
  return formatted(message, printable_name(name).c_str());
}

operation_kind kind_of(chain_control::file_use use) {
  switch (use) {
    case chain_control::file_use::save:
      return operation_kind::save_positions;
    case chain_control::file_use::recall:
      return operation_kind::recall_positions;
    case chain_control::file_use::index:
      break;
  }
  return operation_kind::index_positions;
}

// Reads every line that the stages served need from the file open on
// `file`: the refusal, or an empty text.
std::string read_lines(pelta::line &on, int file, const std::string &name, int stages,
                       std::vector<std::int32_t> &positions) {
  const std::string shown = printable_name(name);
  switch (pelta::read_positions_from(on, file, stages, positions, pelta::position_reading::whole_number)) {
    case pelta::positions_read::complete:
      return "";
    case pelta::positions_read::too_few:
      return formatted(messages::too_few_positions, shown.c_str(), static_cast<int>(positions.size()), stages);
    case pelta::positions_read::too_long:
      return formatted(messages::line_too_long, shown.c_str(), static_cast<int>(positions.size()) + 1);
    case pelta::positions_read::not_a_number:
      return "Position file " + shown + " line " + std::to_string(positions.size() + 1) +
             " is not a whole number within 32 bits: nothing was sent.";
    case pelta::positions_read::failure:
      break;
  }
  return as_status(messages::file_invalid);
}

// Opens `name` beneath the folder and reads its lines as read_lines does.
std::string read_file(files_folder &folder, pelta::line &on, const std::string &name, int stages,
                      std::vector<std::int32_t> &positions) {
  files_folder::opened opened = folder.open_to_read(name);
  if (!opened.file) return opened.refusal;
  return read_lines(on, opened.file.get(), name, stages, positions);
}

}  // namespace

// A recall or an index is read when it comes, so that a file that no stage
// may follow is refused at once; it is read again when it is used.
request chain_control::use_file(file_use use, const std::string &name) {
  if (use != file_use::save) {
    files_folder folder(files());  // the worker's own folder and line are the worker's alone
    pelta::line reader;
    std::vector<std::int32_t> positions;
    std::string refusal = read_file(folder, reader, name, stages(), positions);
    if (refusal.empty()) refusal = positions_refusal(use, name, positions);
    if (!refusal.empty()) return {posted::queued, refusal};
  }
  operation work;
  work.kind = kind_of(use);
  work.owner = chain_owner;
  work.name = name;
  return queue(std::move(work));
}

// Every line within its stage's limits, or the first that is not.
std::string chain_control::positions_refusal(file_use use, const std::string &name,
                                             const std::vector<std::int32_t> &positions) const {
  const operation_kind kind = use == file_use::recall ? operation_kind::move_absolute : operation_kind::define_position;
  for (std::size_t line = 0; line < positions.size(); ++line) {
    const int stage = static_cast<int>(line) + 1;
    const std::string refusal = target_refusal(stage, kind, positions[line]);
    if (!refusal.empty()) {
      return "Position file " + printable_name(name) + " line " + std::to_string(stage) + " refused. " + refusal +
             " Nothing was sent.";
    }
  }
  return "";
}

// Every stage served is asked first; only when all of them answered is the
// file replaced, as a whole, so that it never holds fewer or made-up positions.
void chain_control::save_positions(const std::string &name) {
  const std::string refusal = folder_.check_replaceable(name);
  if (!refusal.empty()) return finish_chain(chain_outcome::failed, refusal);
  std::vector<std::int32_t> positions;
  std::vector<std::string> failed;
  for (int stage = 1; stage <= stages(); ++stage) {
    const auto answer = ask_position(stage);
    if (answer.status == exchange_status::stopped) return;
    if (answer.status == exchange_status::not_configured) {
      return finish_chain(chain_outcome::failed, as_status(messages::not_configured));
    }
    if (answer.kind == reply_kind::none) failed.push_back("stage " + std::to_string(stage) + " did not answer");
    if (answer.kind == reply_kind::error) failed.push_back("stage " + std::to_string(stage) + " gave an Error reply");
    positions.push_back(pelta::data_field(answer.reply));
  }
  if (!failed.empty()) {
    return finish_chain(chain_outcome::failed,
                        "Positions not saved: " + listed(failed) + "; " + quoted_name(name) + " keeps what it held.");
  }
  const std::string trouble = folder_.replace(name, [&](int file) {
    return pelta::write_positions_to(line_, file, positions.data(), static_cast<int>(positions.size()));
  });
  if (!trouble.empty()) return finish_chain(chain_outcome::failed, trouble + "; the file keeps what it held.");
  finish_chain(chain_outcome::done, with_name(messages::saved, name));
}

// Recall moves each stage to its line, index sets each stage's position to
// it; every line is read and checked before the first frame, and each stage
// that answered is asked where it is now.
void chain_control::apply_positions(file_use use, const std::string &name) {
  std::vector<std::int32_t> positions;
  std::string refusal = read_file(folder_, line_, name, stages(), positions);
  if (refusal.empty()) refusal = positions_refusal(use, name, positions);
  if (!refusal.empty()) return finish_chain(chain_outcome::failed, refusal);

  const bool recall = use == file_use::recall;
  const stages_busy moving(*this, 0);
  std::vector<int> answered;
  std::vector<std::string> failed;
  for (int stage = 1; stage <= stages(); ++stage) {
    const std::int32_t value = positions[static_cast<std::size_t>(stage) - 1];
    const pelta::frame request = pelta::make_frame(stage, recall ? commands::move_absolute : commands::set_position, value);
    if (exchange_with_stage(stage, request, recall ? messages::move_out_of_range : messages::setting_out_of_range)) {
      answered.push_back(stage);
    } else if (line_.stopped()) {
      for (const int done : answered) after_cut(done);  // moved, or set, but not asked since
      return;
    } else {
      failed.push_back("stage " + std::to_string(stage));
    }
  }
  for (std::size_t at = 0; at < answered.size(); ++at) {
    if (ask_position(answered[at]).status != exchange_status::stopped) continue;
    for (std::size_t left = at; left < answered.size(); ++left) after_cut(answered[left]);
    return;
  }
  const std::string message = with_name(recall ? messages::recalled : messages::indexed, name);
  if (failed.empty()) return finish_chain(chain_outcome::done, message);
  finish_chain(chain_outcome::partial, message + " Not done for " + listed(failed) + ": see their Status.");
}

}  // namespace pelta_tango
