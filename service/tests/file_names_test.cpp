// Clients' file names: checked when they arrive, and resolved beneath the
// folder when used, whatever was swapped in meanwhile.
#include "file_names.h"
#include "case_names.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace pelta_service;

// One row gives the name a client sends and how the check must end. An accepted name has no
// refusal text, so a row cannot ask for a refusal that says nothing.
struct name_case {
  const char *what;
  std::string name;
  // Compared as a beginning, so a row need not repeat the whole message.
  std::string refusal_begins;  // empty: accepted
};

class FileNames : public testing::TestWithParam<name_case> {
 protected:
  // Runs once, before the first row, and the rows share what it makes. The row "new" needs new.txt
  // to be absent, so a case that created it here would change what that row tests.
  static void SetUpTestSuite() {
    // mkdtemp writes the random letters over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/pelta-files-XXXXXX";
    folder_ = mkdtemp(pattern);
    mkdir((folder_ + "/sub").c_str(), 0700);
    std::ofstream(folder_ + "/kept.txt") << "1\n";
    std::ofstream(folder_ + "/sub/deep.txt") << "1\n";
    // The target is an ordinary file, so a check that followed the link would accept "link". The
    // refusal shows that the link itself is looked at.
    symlink("/etc/passwd", (folder_ + "/link").c_str());
    // A folder behind a link: etc/passwd would be found if the way to it were followed, so the row
    // "through_a_symlink" tests the middle of a path and not its end.
    symlink("/etc", (folder_ + "/etc").c_str());
    mkfifo((folder_ + "/fifo").c_str(), 0600);
  }
  // rm removes the links themselves, not what they point to, so /etc stays untouched. The "!" uses
  // the result of system, which a cast to void alone does not do for some compilers' unused-result
  // warning.
  static void TearDownTestSuite() { (void)!std::system(("rm -rf " + folder_).c_str()); }
  static std::string folder_;
};
std::string FileNames::folder_;

TEST_P(FileNames, StayWithinTheFolderAndNameRegularFilesOrNothing) {
  const checked_name checked = check_file_name(folder_, GetParam().name);
  if (GetParam().refusal_begins.empty()) {
    EXPECT_EQ(checked.refusal, "");
    // rfind with position 0 can match only at the start, so this asks whether the name begins with
    // "./". "./kept.txt" must come back as "kept.txt", while "sub/deep.txt" comes back whole.
    EXPECT_EQ(checked.name, GetParam().name.substr(GetParam().name.rfind("./", 0) == 0 ? 2 : 0));
  } else {
    EXPECT_EQ(checked.refusal.rfind(GetParam().refusal_begins, 0), 0u) << checked.refusal;
    EXPECT_EQ(checked.name, "");
  }
}

// A missing file is accepted where its folder exists ("new"), since it may be about to be written;
// a missing folder is refused ("missing_folder"). "through_a_file" uses a regular file as if it
// were a folder.
INSTANTIATE_TEST_SUITE_P(
    Names, FileNames,
    testing::Values(name_case{"kept", "kept.txt", ""}, name_case{"new", "new.txt", ""},
                    name_case{"in_a_folder", "sub/deep.txt", ""}, name_case{"with_dot", "./kept.txt", ""},
                    name_case{"empty", "", "an empty file name"},
                    name_case{"absolute", "/etc/passwd", "an absolute file name"},
                    name_case{"up", "../x", "a file name with '..'"},
                    name_case{"up_from_a_folder", "sub/../../x", "a file name with '..'"},
                    name_case{"folder", "sub", "'sub' is not a regular file"},
                    name_case{"symlink", "link", "'link' is not a regular file"},
                    name_case{"fifo", "fifo", "'fifo' is not a regular file"},
                    name_case{"through_a_symlink", "etc/passwd", "'etc/passwd' passes through something"},
                    name_case{"through_a_file", "kept.txt/x", "'kept.txt/x' passes through something"},
                    name_case{"missing_folder", "none/x.txt", "'none/x.txt' lies in no folder"},
                    name_case{"the_folder_itself", ".", "a file name that names"}),
    named_by_what());

struct beneath_case {
  const char *what;
  std::string name;
  int error;  // 0: opened
};

// Each name is paired with both ways of resolving, so the two must agree on what opens and on the
// errno of what does not.
class OpenBeneath : public testing::TestWithParam<std::tuple<beneath_case, resolution>> {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pelta-beneath-XXXXXX";
    folder_ = mkdtemp(pattern);
    mkdir((folder_ + "/sub").c_str(), 0700);
    std::ofstream(folder_ + "/kept.txt") << "1\n";
    std::ofstream(folder_ + "/sub/deep.txt") << "1\n";
    symlink("/etc/passwd", (folder_ + "/link").c_str());
    // The target lies inside the folder, so a refusal here is for being a link and not for leading
    // outside.
    symlink((folder_ + "/sub").c_str(), (folder_ + "/sublink").c_str());
    mkfifo((folder_ + "/fifo").c_str(), 0600);
  }
  static void TearDownTestSuite() { (void)!std::system(("rm -rf " + folder_).c_str()); }
  static std::string folder_;
};
std::string OpenBeneath::folder_;

TEST_P(OpenBeneath, FollowsNoLinkAndWaitsForNoFifo) {
  const auto &[c, how] = GetParam();
  const descriptor folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Cleared so that an error left by an earlier call cannot pass for the one expected below.
  errno = 0;
  // Opening a fifo to read blocks until a writer comes, and none does here. O_NONBLOCK makes the
  // open return at once, which is why the row "fifo" expects success.
  const descriptor opened = open_beneath(folder.get(), c.name, O_RDONLY | O_NONBLOCK, how);
  EXPECT_EQ(static_cast<bool>(opened), c.error == 0);
  if (c.error) {
    EXPECT_EQ(errno, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenBeneath,
    testing::Combine(testing::Values(beneath_case{"file", "kept.txt", 0}, beneath_case{"deep", "sub/deep.txt", 0},
                                     beneath_case{"fifo", "fifo", 0}, beneath_case{"missing", "none.txt", ENOENT},
                                     beneath_case{"symlink", "link", ELOOP}),
                     testing::Values(resolution::best, resolution::part_by_part)),
    [](const auto &info) {
      // gtest needs a different name for each test, so the way of resolving is added: "file_best",
      // "file_part_by_part".
      return std::string(std::get<0>(info.param).what) +
             (std::get<1>(info.param) == resolution::best ? "_best" : "_part_by_part");
    });

// A folder on the way that is a link: refused either way, with the error of each.
TEST_F(OpenBeneath, RefusesAFolderThatIsALink) {
  const descriptor folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(open_beneath(folder.get(), "sublink/deep.txt", O_RDONLY, resolution::best));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(open_beneath(folder.get(), "sublink/deep.txt", O_RDONLY, resolution::part_by_part));
  EXPECT_EQ(errno, ENOTDIR);
}

// The steps build on each other: the first replace makes the file, the failed one must leave it,
// and the hard link is then made to it.
TEST(FilesFolder, ReplacesAFileWholeAndRefusesHardLinks) {
  char pattern[] = "/tmp/pelta-folder-XXXXXX";
  const std::string root = mkdtemp(pattern);
  files_folder folder(root + "/made");  // made by the first save
  EXPECT_EQ(folder.check_replaceable("p.txt"), "");
  // The callback gets the descriptor to write to and returns 0 or an errno value. A short write
  // counts as EIO.
  EXPECT_EQ(folder.replace("p.txt", [](int file) { return write(file, "1\n", 2) == 2 ? 0 : EIO; }), "");
  std::ifstream written(root + "/made/p.txt");
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, "1");
  EXPECT_EQ(folder.replace("p.txt", [](int) { return ENOSPC; }),
            "Could not write positions to 'p.txt': No space left on device");
  // Opened anew because the first stream stays with the file it opened; looking the name up again
  // shows what stands there after the failed replace.
  std::ifstream kept(root + "/made/p.txt");
  std::getline(kept, line);
  EXPECT_EQ(line, "1");
  ASSERT_EQ(link((root + "/made/p.txt").c_str(), (root + "/other.txt").c_str()), 0);
  EXPECT_EQ(folder.check_replaceable("p.txt"),
            "Refused 'p.txt': it has other hard links, which may lie outside the folder");
  EXPECT_EQ(folder.open_to_read("p.txt").refusal,
            "Refused 'p.txt': it has other hard links, which may lie outside the folder");
  EXPECT_EQ(folder.open_to_read("none.txt").refusal, "File name invalid");
  (void)!std::system(("rm -rf " + root).c_str());
}

}  // namespace

namespace {

struct default_case {
  const char *what;
  unsigned user;
  // Null stands for a variable that is not set.
  const char *state_home, *home;
  const char *folder;
};

class DefaultFolder : public testing::TestWithParam<default_case> {};

TEST_P(DefaultFolder, IsTheStateFolderOfTheServersUser) {
  EXPECT_EQ(pelta_service::default_files_folder("bl1", GetParam().user, GetParam().state_home, GetParam().home),
            GetParam().folder);
}

// User 0 gets the system folder even with a state home given. For others an absolute state home
// wins, a relative one is passed over for the home folder, and with neither the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Names, DefaultFolder,
    testing::Values(default_case{"root", 0, "/home/x/.state", "/root", "/var/lib/pelta-tango/bl1"},
                    default_case{"xdg", 1000, "/home/x/.state", "/home/x", "/home/x/.state/pelta-tango/bl1"},
                    default_case{"home", 1000, nullptr, "/home/x", "/home/x/.local/state/pelta-tango/bl1"},
                    default_case{"relative_xdg", 1000, "state", "/home/x", "/home/x/.local/state/pelta-tango/bl1"},
                    default_case{"nowhere", 1000, nullptr, nullptr, ""}),
    named_by_what());

}  // namespace
