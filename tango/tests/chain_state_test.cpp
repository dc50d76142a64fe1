// The rules behind what the devices show, and the file names clients may use.
#include "chain_state.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace pelta_tango;

struct state_case {
  int pending;
  stage_trouble trouble;
  shown_state state;
};

class StageState : public testing::TestWithParam<state_case> {};

TEST_P(StageState, MovingWhileBusyThenWhatTheLastExchangeSaid) {
  stage_view view;
  view.pending = GetParam().pending;
  view.trouble = GetParam().trouble;
  EXPECT_EQ(state_of(view), GetParam().state);
}

// Pending work outranks any trouble, so two waiting operations after a silence still show moving.
// Once idle, `refused` is only an alarm, while `silent` and `unconfigured` are faults.
INSTANTIATE_TEST_SUITE_P(Views, StageState,
                         testing::Values(state_case{0, stage_trouble::none, shown_state::on},
                                         state_case{1, stage_trouble::none, shown_state::moving},
                                         state_case{2, stage_trouble::silent, shown_state::moving},
                                         state_case{0, stage_trouble::refused, shown_state::alarm},
                                         state_case{0, stage_trouble::silent, shown_state::fault},
                                         state_case{0, stage_trouble::unconfigured, shown_state::fault}));

// The checks build on one view: it starts as on, `failed` turns it into a fault, and pending work
// then hides that failure while it lasts.
TEST(ChainState, RunningWhileBusyThenFaultAfterAFailure) {
  chain_view view;
  EXPECT_EQ(state_of(view), shown_state::on);
  view.failed = true;
  EXPECT_EQ(state_of(view), shown_state::fault);
  view.pending = 1;
  EXPECT_EQ(state_of(view), shown_state::running);
}

struct name_case {
  std::string name;
  std::string refusal_begins;  // empty: accepted
};

// The quotes keep the empty name visible when a case fails.
std::ostream &operator<<(std::ostream &out, const name_case &c) { return out << '"' << c.name << '"'; }

class FileNames : public testing::TestWithParam<name_case> {
 protected:
  // The folder is made once for the whole suite, so a case must leave it as it found it.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pelta-files-XXXXXX";
    folder_ = mkdtemp(pattern);
    mkdir((folder_ + "/sub").c_str(), 0700);
    std::ofstream(folder_ + "/kept.txt") << "1\n";
    std::ofstream(folder_ + "/sub/deep.txt") << "1\n";
    // Two links lead out of the folder: `link` is the last part of a name, `etc` a folder on the
    // way to one. Both must be refused although their targets exist.
    symlink("/etc/passwd", (folder_ + "/link").c_str());
    symlink("/etc", (folder_ + "/etc").c_str());
    mkfifo((folder_ + "/fifo").c_str(), 0600);
  }
  static void TearDownTestSuite() { (void)!std::system(("rm -rf " + folder_).c_str()); }
  static std::string folder_;
};
std::string FileNames::folder_;

TEST_P(FileNames, StayWithinTheFolderAndNameRegularFilesOrNothing) {
  const checked_name checked = check_file_name(folder_, GetParam().name);
  if (GetParam().refusal_begins.empty()) {
    EXPECT_EQ(checked.refusal, "");
    // rfind from position 0 can match only at the start, so this asks whether the path begins with
    // the folder. A name yields either a path or a refusal, not both.
    EXPECT_EQ(checked.path.rfind(folder_ + "/", 0), 0u);
  } else {
    EXPECT_EQ(checked.refusal.rfind(GetParam().refusal_begins, 0), 0u) << checked.refusal;
    EXPECT_EQ(checked.path, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, FileNames,
    testing::Values(name_case{"kept.txt", ""}, name_case{"new.txt", ""}, name_case{"sub/deep.txt", ""},
                    name_case{"./kept.txt", ""}, name_case{"", "an empty file name"},
                    name_case{"/etc/passwd", "an absolute file name"}, name_case{"../x", "a file name with '..'"},
                    name_case{"sub/../../x", "a file name with '..'"}, name_case{"sub", "'sub' is not a regular file"},
                    name_case{"link", "'link' is not a regular file"}, name_case{"fifo", "'fifo' is not a regular file"},
                    name_case{"etc/passwd", "'etc/passwd' passes through something"},
                    name_case{"kept.txt/x", "'kept.txt/x' passes through something"},
                    name_case{"none/x.txt", "'none/x.txt' lies in no folder"}, name_case{".", "a file name that names"}));

}  // namespace
