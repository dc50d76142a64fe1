// The settings that clients give each stage (its coordinates, how its
// Position and DialPosition look: unit, format, label, its range in steps,
// and how it moves: backlash, retries, deadband, readback), kept for a server without a database in one file of its own
// beneath the files folder. The file is written whole whenever a setting
// changes (a new file beside it, flushed, renamed over it, mode 0660); a
// missing file means the defaults; a damaged one is refused, never replaced
// by defaults in silence. It is read as position files are: beneath its
// folder, through no symbolic link, a regular file of bounded size, without
// blocking.
#pragma once

#include "coordinates.h"
#include "file_names.h"
#include "motion.h"
#include "stage_limits.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pelta_service {

// How an attribute looks to clients: a side that is none keeps Tango's own.
struct attribute_look {
  std::optional<std::string> unit, format, label;
  bool operator==(const attribute_look &other) const {
    return unit == other.unit && format == other.format && label == other.label;
  }
};

struct kept_stage_settings {
  coordinates chosen;
  attribute_look position, dial;
  step_range range;        // a client's, in steps
  motion_settings motion;  // older files hold none: the defaults
};

// The file's name in the files folder; clients' file names may not take it.
constexpr const char kept_settings_file_name[] = ".pelta-tango.settings";

class kept_settings {
 public:
  // The longest file that is read.
  static constexpr std::size_t longest = 1 << 20;

  explicit kept_settings(std::string folder);

  // Reads the file anew: an empty text, or why it is refused. A missing file
  // means the defaults (`found` says whether there was one).
  std::string load(bool &found);
  // What the file keeps for the stage; none: the defaults.
  std::optional<kept_stage_settings> of(int stage) const;
  // Writes the whole file anew with the stage's settings: an empty text, or
  // why it could not be written (the old file then stays whole, and nothing
  // is kept).
  std::string keep(int stage, const kept_stage_settings &chosen);

  const std::string &path() const { return path_; }

  // The file's text for these settings, and back: for the file and its tests.
  static std::string text_of(const std::map<int, kept_stage_settings> &kept);
  // Why the text is no settings file (naming the line), or an empty text.
  static std::string parse(const std::string &text, std::map<int, kept_stage_settings> &kept);

 private:
  std::string path_;
  mutable std::mutex mutex_;
  files_folder folder_;  // under mutex_
  std::map<int, kept_stage_settings> kept_;
};

}  // namespace pelta_service
