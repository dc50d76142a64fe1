/*
 * Turns the stages' settings into text, one setting to a line, and back, and keeps that text in a
 * file. load() has parse() fill a new map and takes it as kept_ only when no line was refused;
 * keep() writes a changed copy of kept_ through text_of() and takes the copy once the file holds
 * it. mutex_ is held throughout both, and of() takes it as well. A key that text_of() writes must
 * be known to parse(), or the next load refuses the file.
 */
#include "kept_settings.h"

#include "arguments.h"
#include "status_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelta_service {
namespace {

constexpr const char heading[] = "# pelta-tango's settings of each stage, written whole by the server\n";

// Seventeen significant digits bring the same double back through strtod: 0.1 is written as
// 0.10000000000000001 and reads as 0.1 again.
std::string number_text(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A string in double quotes, with its backslashes, quotes and every byte
// outside printable ASCII escaped, so that a line holds it whole.
std::string quoted(const std::string &value) {
  std::string text = "\"";
  for (const char character : value) {
    const auto byte = static_cast<unsigned char>(character);
    if (character == '"' || character == '\\') {
      text += '\\';
      text += character;
    } else if (byte < 0x20 || byte >= 0x7f) {
      append_escaped(text, byte);
    } else {
      text += character;
    }
  }
  return text + "\"";
}

// The way back from quoted(), and strict: after a backslash only a quote, a backslash or x with
// two hexadecimal digits is taken. On a refusal `value` may hold the part read so far.
bool unquoted(const std::string &text, std::string &value) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  value.clear();
  for (std::size_t at = 1; at + 1 < text.size(); ++at) {
    if (text[at] == '"') return false;
    if (text[at] != '\\') {
      value += text[at];
      continue;
    }
    ++at;
    // The backslash stood just before the last quote and so escapes it: "a\" has no closing quote.
    if (at >= text.size() - 1) return false;
    if (text[at] == '"' || text[at] == '\\') {
      // Both digits must lie before the closing quote: in "\x41" they are at 3 and 4 and the quote
      // at 5, so byte 0x41 is taken, while "\x4" is refused.
      value += text[at];
    } else if (text[at] == 'x' && at + 2 < text.size() - 1 && std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
      value += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      return false;
    }
  }
  return true;
}

// The whole text must be one number: `*end` refuses 5mm, errno refuses 1e999, and isfinite refuses
// the inf and nan that strtod accepts. strtod never clears errno, so that is done first. `value`
// is overwritten even when the answer is false.
bool number(const std::string &text, double &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && !*end && errno == 0 && std::isfinite(value);
}

// A side that is none gets no line and so is none again when read; an empty text is written as ""
// and comes back as an empty text.
void look_lines(std::ostringstream &out, int stage, const char *name, const attribute_look &look) {
  const std::string prefix = "stage " + std::to_string(stage) + " " + name + ".";
  if (look.unit) out << prefix << "unit " << quoted(*look.unit) << "\n";
  if (look.format) out << prefix << "format " << quoted(*look.format) << "\n";
  if (look.label) out << prefix << "label " << quoted(*look.label) << "\n";
}

// One setting of a look: false when the key is none of its.
bool take_look(attribute_look &look, const std::string &key, const std::string &value, std::string &why) {
  std::string text;
  if (key == "unit" || key == "format" || key == "label") {
    // True even for a bad value, since the key is known; the caller must look at `why`. The look
    // is left as it was.
    if (!unquoted(value, text)) return why = "is no quoted text", true;
    (key == "unit" ? look.unit : key == "format" ? look.format : look.label) = text;
    return true;
  }
  return false;
}

// A bound in steps: a whole number, at most just past the frame's 32 bits.
bool step_number(const std::string &text, std::int64_t &value) {
  // strtoll would pass leading blanks and a plus sign, so the characters are checked first. A
  // misplaced minus, as in 1-2, gets through here and is caught by `*end`.
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return false;
  char *end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (*end || errno || parsed < -4000000000LL || parsed > 4000000000LL) return false;
  value = parsed;
  return true;
}

}  // namespace

// path_ is declared before folder_ and so initialised first, while `folder` still holds its text;
// the two members must keep that order.
kept_settings::kept_settings(std::string folder)
    : path_(folder + "/" + kept_settings_file_name), folder_(std::move(folder)) {}

std::string kept_settings::text_of(const std::map<int, kept_stage_settings> &kept) {
  std::ostringstream out;
  out << heading;
  for (const auto &[stage, chosen] : kept) {
    const std::string prefix = "stage " + std::to_string(stage) + " ";
    out << prefix << "offset " << number_text(chosen.chosen.offset) << "\n";
    out << prefix << "sign " << chosen.chosen.sign << "\n";
    out << prefix << "steps_per_unit " << number_text(chosen.chosen.steps_per_unit) << "\n";
    look_lines(out, stage, "position", chosen.position);
    look_lines(out, stage, "dial", chosen.dial);
    if (chosen.range.minimum) out << prefix << "limits.min_step " << *chosen.range.minimum << "\n";
    if (chosen.range.maximum) out << prefix << "limits.max_step " << *chosen.range.maximum << "\n";
    // Only what differs from the defaults, so that a file without them reads the same.
    const motion_settings &motion = chosen.motion;
    if (motion.backlash != 0) out << prefix << "backlash " << number_text(motion.backlash) << "\n";
    if (motion.retries != 0) out << prefix << "retries " << motion.retries << "\n";
    if (motion.deadband) out << prefix << "deadband " << number_text(*motion.deadband) << "\n";
    if (!motion.readback_after_move) out << prefix << "readback_after_move 0\n";
  }
  return out.str();
}

// A range that older files keep in user units is taken in steps, through
// the stage's coordinates kept beside it.
std::string kept_settings::parse(const std::string &text, std::map<int, kept_stage_settings> &kept) {
  std::istringstream lines(text);
  std::string line;
  // Converted only after the last line, because the coordinates that turn user units into steps
  // may stand further down.
  std::map<int, user_range> in_user_units;
  for (int number_of_line = 1; std::getline(lines, line); ++number_of_line) {
    const auto damaged = [&](const std::string &why) { return "line " + std::to_string(number_of_line) + " " + why; };
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string first, stage_text, key;
    // The value is all that follows the third word, so a quoted text may hold blanks: stage 1
    // position.label "Top stage" gives the value "Top stage", quotes included. With nothing after
    // the key, the value stays empty and the line is refused.
    words >> first >> stage_text >> key;
    std::string value;
    std::getline(words >> std::ws, value);
    const int stage = stage_number(stage_text);
    if (first != "stage" || !stage || key.empty() || value.empty()) return damaged("is no setting of a stage");
    // A stage's first line makes its entry with the defaults, which stay for settings that have no
    // line. Where a key comes twice, the later line wins.
    kept_stage_settings &chosen = kept[stage];
    double parsed = 0;
    std::int64_t steps = 0;
    std::string why;
    if (key == "offset") {
      if (!number(value, parsed)) return damaged("holds an offset that is no finite number");
      chosen.chosen.offset = parsed;
    } else if (key == "sign") {
      if (value != "1" && value != "-1") return damaged("holds a sign that is not 1 or -1");
      chosen.chosen.sign = value == "1" ? 1 : -1;
    } else if (key == "steps_per_unit") {
      if (!number(value, parsed) || parsed == 0) return damaged("holds a Step_per_unit that is no finite number but 0");
      chosen.chosen.steps_per_unit = parsed;
    } else if (key == "backlash") {
      if (!number(value, parsed)) return damaged("holds a backlash that is no finite number");
      chosen.motion.backlash = parsed;
    } else if (key == "retries") {
      // step_number passes values up to 4000000000, more than a 32-bit int holds, so
      // retries_refusal must come before the cast to int.
      if (!step_number(value, steps) || !retries_refusal(static_cast<long>(steps)).empty()) {
        return damaged("holds a retries that is no whole number from 0 to " + std::to_string(most_retries));
      }
      chosen.motion.retries = static_cast<int>(steps);
    } else if (key == "deadband") {
      if (!number(value, parsed) || parsed < 0) return damaged("holds a deadband that is no finite number, 0 or more");
      chosen.motion.deadband = parsed;
    } else if (key == "readback_after_move") {
      if (value != "0" && value != "1") return damaged("holds a readback_after_move that is not 0 or 1");
      chosen.motion.readback_after_move = value == "1";
    } else if (key == "limits.min_step" || key == "limits.max_step") {
      if (!step_number(value, steps)) return damaged("holds a " + key + " that is no whole number of steps");
      (key == "limits.min_step" ? chosen.range.minimum : chosen.range.maximum) = steps;
    } else if (key == "position.min_value" || key == "position.max_value") {
      if (!number(value, parsed)) return damaged("holds a " + key + " that is no finite number");
      (key == "position.min_value" ? in_user_units[stage].minimum : in_user_units[stage].maximum) = parsed;
    } else if (key.rfind("position.", 0) == 0 && take_look(chosen.position, key.substr(9), value, why)) {
      if (!why.empty()) return damaged("holds a " + key + " that " + why);
    } else if (key.rfind("dial.", 0) == 0 && take_look(chosen.dial, key.substr(5), value, why)) {
      if (!why.empty()) return damaged("holds a " + key + " that " + why);
    } else {
      return damaged("names no setting: " + printable_name(key));
    }
  }
  for (auto &[stage, chosen] : kept) {
    const std::string refusal = coordinates_refusal(chosen.chosen, "Step_per_unit");
    if (!refusal.empty()) return "stage " + std::to_string(stage) + " holds coordinates that are refused: " + refusal;
    const auto older = in_user_units.find(stage);
    // Even a single bound in steps outweighs the whole range in user units, which is then ignored.
    if (older != in_user_units.end() && !chosen.range.minimum && !chosen.range.maximum) {
      chosen.range = steps_within(chosen.chosen, older->second);
    }
  }
  return "";
}

// On a failure kept_ stays as it was. `found` turns true once the file is open, so it is also true
// for one that is then found damaged.
std::string kept_settings::load(bool &found) {
  const std::lock_guard<std::mutex> lock(mutex_);
  found = false;
  const std::string named = "The settings file " + printable_name(path_);
  files_folder::opened opened = folder_.open_to_read(kept_settings_file_name);
  if (!opened.file) {
    if (opened.missing) return "";
    return named + " is refused: " + opened.refusal;
  }
  found = true;
  std::string text;
  char piece[4096];
  for (;;) {
    const ssize_t count = read(opened.file.get(), piece, sizeof piece);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return named + " cannot be read: " + std::strerror(errno);
    if (count == 0) break;
    text.append(piece, static_cast<std::size_t>(count));
    // Checked after each piece, so at most 4096 bytes past the limit are held; a file of exactly
    // 1048576 bytes is still read.
    if (text.size() > longest) return named + " is refused: it is longer than " + std::to_string(longest) + " bytes";
  }
  std::map<int, kept_stage_settings> kept;
  const std::string damaged = parse(text, kept);
  if (!damaged.empty()) return named + " is damaged: " + damaged;
  kept_ = std::move(kept);
  return "";
}

// Gives a copy, which stays valid when a later keep() replaces the map.
std::optional<kept_stage_settings> kept_settings::of(int stage) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = kept_.find(stage);
  if (found == kept_.end()) return std::nullopt;
  return found->second;
}

// Written whole, beside the old file and renamed over it (replace_whole);
// kept only once the file holds it.
std::string kept_settings::keep(int stage, const kept_stage_settings &chosen) {
  // Held through the write too: two callers that each started from the same kept_ would otherwise
  // lose one of the two changes.
  const std::lock_guard<std::mutex> lock(mutex_);
  std::map<int, kept_stage_settings> kept = kept_;
  kept[stage] = chosen;
  const std::string text = text_of(kept);
  const int error =
      folder_.replace_own(kept_settings_file_name, std::string(kept_settings_file_name) + ".", [&](int file) {
        // One write may take only part of the text, so the rest is offered again from `done`.
        // EINTR is tried again; a write of 0 bytes ends as EIO, since repeating it might never
        // finish.
        for (std::size_t done = 0; done < text.size();) {
          const ssize_t written = write(file, text.data() + done, text.size() - done);
          if (written > 0) {
            done += static_cast<std::size_t>(written);
          } else if (written == 0) {
            return EIO;
          } else if (errno != EINTR) {
            return errno;
          }
        }
        return 0;
      });
  if (error) return "The settings file " + printable_name(path_) + " was not written: " + std::strerror(error);
  kept_ = std::move(kept);
  return "";
}

}  // namespace pelta_service
