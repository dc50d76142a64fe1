// The settings that clients give each stage (its coordinates, and how its
// Position and DialPosition look: unit, format, label, limits), kept for a
// server without a database in one file of its own beneath the files
// folder. The file is written whole whenever a setting changes (a new file
// beside it, flushed, renamed over it, mode 0660); a missing file means the
// defaults; a damaged one is refused, never replaced by defaults in silence.
#pragma once

#include "coordinates.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pelta_tango {

// How an attribute looks to clients: a side that is none keeps Tango's own.
struct attribute_look {
  std::optional<std::string> unit, format, label;
  std::optional<double> minimum, maximum;
  bool operator==(const attribute_look &other) const {
    return unit == other.unit && format == other.format && label == other.label && minimum == other.minimum &&
           maximum == other.maximum;
  }
};

struct stage_settings {
  coordinates chosen;
  attribute_look position, dial;
};

// The file's name in the files folder; clients' file names may not take it.
constexpr const char settings_file_name[] = ".pelta-tango.settings";

class settings_file {
 public:
  explicit settings_file(std::string folder);

  // Reads the file anew: an empty text, or why it is damaged. A missing file
  // means the defaults.
  std::string load();
  // What the file keeps for the stage; none: the defaults.
  std::optional<stage_settings> of(int stage) const;
  // Keeps the stage's settings and writes the whole file anew: an empty
  // text, or why it could not be written (the old file then stays whole).
  std::string keep(int stage, const stage_settings &chosen);

  const std::string &path() const { return path_; }

  // The file's text for these settings, and back: for the file and its tests.
  static std::string text_of(const std::map<int, stage_settings> &kept);
  // Why the text is no settings file (naming the line), or an empty text.
  static std::string parse(const std::string &text, std::map<int, stage_settings> &kept);

 private:
  std::string folder_, path_;
  mutable std::mutex mutex_;
  std::map<int, stage_settings> kept_;
};

}  // namespace pelta_tango
