/*
 * Runs the transfer-file functions against a real temporary project folder and compares each
 * outcome as text, so the exact error wording is pinned too. A download goes from resolving the
 * target to staging, writing, and a finish step that scans for saved credentials before it
 * publishes. An upload goes the other way: it is copied into a snapshot with a size and hash,
 * which is later verified against the project file. Several tests stop between two of these steps
 * and change the folder, to show that a later step looks again.
 */
#include "engine/secret_actions/secret_files.h"

#include "common/crypto/crypto.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/base64.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

namespace brackmoor::engine::secret_actions_unit {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::os::testing::read_plain;
using common::os::testing::write_plain;

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the real error. The value itself is dropped.
template <class T>
std::string files_outcome(const common::Result<T>& result) {
  return result ? "ok" : result.error().display();
}
std::string files_outcome(const common::Status& result) { return result ? "ok" : result.error().display(); }

// Lists one level only, as a set because directory order is unspecified. Hidden names are
// included, so a leftover staging file would show up in a comparison.
std::set<std::string> files_names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A project with a file and a sub-folder; the vault entry of a connection
// whose password is "pw-93c1".
class SecretFilesTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with an empty "in" folder and
  // one file, "notes.txt".
  SecretFilesTest() {
    fs::create_directories(project() / "in");
    write_plain(project() / "notes.txt", "notes");
  }
  fs::path project() const { return scratch_.path() / "project"; }

  // A download of `bytes` into `relative`: the outcome, "ok <length>" when published.
  std::string download(const std::string& relative, const std::string& bytes) {
    auto target = resolve_transfer_target(project(), relative);
    if (!target) return target.error().display();
    auto staging = create_download_staging(std::move(*target));
    if (!staging) return staging.error().display();
    auto writer = staging_write_handle(*staging);
    if (!writer) return writer.error().display();
    if (::write(writer->get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "short";
    // The write handle is closed before the staging is handed on to be finished.
    writer->reset();
    auto finished = finish_download(std::move(*staging), entry_, CancellationToken());
    return finished ? "ok " + std::to_string(*finished) : finished.error().display();
  }

  common::os::testing::TempDir scratch_;
  boost::json::value entry_ = boost::json::parse(R"({"tag":"box","username":"ann","password":"pw-93c1"})");
  struct stat published_mode_ {};
};

TEST_F(SecretFilesTest, RelativePathsStayInsideTheProject) {
  struct Case {
    const char* relative;
    const char* outcome;
  };
  // A backslash counts as a separator: "in\new.txt" lands in "in", and "\x" is refused like an
  // absolute path. A "." is dropped in the middle of a path but refused at its start.
  const Case cases[] = {
      {"", "Choose a relative project file path."},
      {"a\nb", "Choose a relative project file path."},
      {"../x", "Project file path cannot escape its folder."},
      {"in/../../x", "Project file path cannot escape its folder."},
      {"/etc/passwd", "Project file path cannot escape its folder."},
      {"\\x", "Project file path cannot escape its folder."},
      {".", "Project file path cannot escape its folder."},
      {"./x", "Project file path cannot escape its folder."},
      {"in/", "Choose a regular project file."},
      {"in/./new.txt", "ok"},
      {"in\\new.txt", "ok"},
      {"missing/new.txt", "Project transfer file: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto target = resolve_transfer_target(project(), c.relative);
    EXPECT_EQ(files_outcome(target), c.outcome);
    if (target) {
      // The temporary folder may itself be reached through a link, so the expected path is built
      // from the canonical project path.
      EXPECT_EQ(target->path, fs::canonical(project()) / "in" / "new.txt");
      EXPECT_EQ(target->name, "new.txt");
    }
  }
  EXPECT_FALSE(fs::exists(project() / "missing")) << "no folder is made";
}

TEST_F(SecretFilesTest, LinksInsideTheProjectAreRefusedAndALinkedProjectIsFollowed) {
  fs::create_directory(scratch_.path() / "outside");
  // The link leads to a folder that exists, so the refusal cannot come from a dangling link.
  fs::create_directory_symlink(scratch_.path() / "outside", project() / "away");
  auto through = resolve_transfer_target(project(), "away/x.txt");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().display().starts_with("Project transfer file: ")) << through.error().display();

  // Here the link is the project folder itself, not something inside it. It is followed, and the
  // resulting path names the real folder.
  fs::create_directory_symlink(project(), scratch_.path() / "linked-project");
  auto linked = resolve_transfer_target(scratch_.path() / "linked-project", "in/x.txt");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(linked->path, fs::canonical(project()) / "in" / "x.txt");
}

TEST_F(SecretFilesTest, ADownloadIsPublishedOnlyUnderAFreeNameAndWithoutTheSecret) {
  EXPECT_EQ(download("in/r.txt", "remote bytes"), "ok 12");
  EXPECT_EQ(read_plain(project() / "in" / "r.txt"), "remote bytes");
  EXPECT_EQ(download("in/r.txt", "again"), "Downloads cannot overwrite existing project files or links.");
  EXPECT_EQ(read_plain(project() / "in" / "r.txt"), "remote bytes");

  // Together with the plain file "notes.txt", these cover three ways a name can be taken. The link
  // points to an existing file, and the link's own name is what blocks the download.
  fs::create_symlink(project() / "notes.txt", project() / "in" / "ln");
  fs::create_directory(project() / "in" / "folder");
  for (const char* taken : {"in/ln", "in/folder", "notes.txt"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(download(taken, "x"), "Downloads cannot overwrite existing project files or links.");
  }

  // The password, its Base64 form and "user:password", one of them split
  // across two reads of the scan, one among bytes that are no UTF-8.
  const std::string echoed = "Downloaded content echoed saved credentials and was not exposed to the project.";
  // The filler is three bytes shorter than a scan piece, so the first piece ends in "pw-" and the
  // next begins with "93c1". A scan that forgot the end of the previous piece would miss it.
  const std::string split = std::string(kScanPieceBytes - 3, 'a') + "pw-93c1" + "tail";
  for (const std::string& bytes : {std::string("see pw-93c1"), "x" + common::text::base64_encode("pw-93c1"),
                                   std::string("ann:pw-93c1"), split, std::string("\xff\xc3pw-93c1\xe2\x82")}) {
    // The same name serves every round: if one refused download left its file behind, the next
    // would report an overwrite instead of the echo.
    EXPECT_EQ(download("in/echo.txt", bytes), echoed);
  }
  EXPECT_EQ(files_names_in(project() / "in"), (std::set<std::string>{"r.txt", "ln", "folder"}))
      << "no staging file and no refused download are left";
  EXPECT_EQ(::stat((project() / "in" / "r.txt").c_str(), &published_mode_), 0);
  // The mode also carries the file type, so it is masked down to the nine permission bits.
  EXPECT_EQ(published_mode_.st_mode & 0777, 0644u);
}

TEST_F(SecretFilesTest, ANameTakenDuringTheDownloadStopsThePublication) {
  auto target = resolve_transfer_target(project(), "in/late.txt");
  ASSERT_TRUE(target);
  auto staging = create_download_staging(std::move(*target));
  ASSERT_TRUE(staging);
  // The name was free when the target was resolved and staged, so only the finishing step can
  // notice this file. It must neither replace it nor leave its staging file behind.
  write_plain(project() / "in" / "late.txt", "someone else's");
  auto finished = finish_download(std::move(*staging), entry_, CancellationToken());
  EXPECT_EQ(files_outcome(finished), "Downloads cannot overwrite existing project files or links.");
  EXPECT_EQ(read_plain(project() / "in" / "late.txt"), "someone else's");
  EXPECT_EQ(files_names_in(project() / "in"), (std::set<std::string>{"late.txt"}));
}

TEST_F(SecretFilesTest, AFolderReplacedBetweenTheStepsIsNoticed) {
  auto target = resolve_transfer_target(project(), "in/x.txt");
  ASSERT_TRUE(target);
  // The path stays valid but now leads to a different directory, so comparing paths alone would
  // not reveal the swap.
  fs::rename(project() / "in", project() / "in-old");
  fs::create_directory(project() / "in");
  // This check comes first because the next call moves the target away.
  EXPECT_EQ(files_outcome(check_project_folder_unchanged(*target)), "The project folder changed during this transfer.");
  EXPECT_EQ(files_outcome(create_download_staging(std::move(*target))),
            "The project folder changed during this transfer.");
}

TEST_F(SecretFilesTest, AnUploadIsACheckedCopyWithinItsLimit) {
  write_plain(project() / "in" / "u.bin", std::string(100, 'u'));
  // The limit is inclusive: 100 bytes pass a limit of 100, and the same file is refused below at
  // 99.
  auto exact = prepare_transfer_file(project(), "in/u.bin", true, 100, CancellationToken());
  ASSERT_TRUE(exact) << exact.error().display();
  // A reference into the result, so "exact" has to stay alive for as long as the snapshot is used.
  auto& snapshot = std::get<UploadSnapshot>(*exact);
  EXPECT_EQ(snapshot.bytes, 100u);
  EXPECT_EQ(snapshot.sha256, common::crypto::sha256_hex(std::string(100, 'u')));
  auto reader = open_snapshot_for_reading(snapshot);
  ASSERT_TRUE(reader);
  // Larger than the file, so a snapshot with extra bytes would return more than 100 here.
  char copied[200];
  EXPECT_EQ(::read(reader->get(), copied, sizeof copied), 100);
  EXPECT_EQ(files_outcome(verify_upload_snapshot(snapshot, CancellationToken())), "ok");

  EXPECT_EQ(files_outcome(prepare_transfer_file(project(), "in/u.bin", true, 99, CancellationToken())),
            "Upload exceeds its approved byte limit.");
  // Same length, other contents: the size alone cannot tell the two apart.
  write_plain(project() / "in" / "u.bin", std::string(100, 'v'));
  EXPECT_EQ(files_outcome(verify_upload_snapshot(snapshot, CancellationToken())),
            "Upload changed after review. Approve its new contents.");
  // The first 100 bytes equal the approved ones again, so a check that stopped reading at the
  // recorded length would accept this file.
  write_plain(project() / "in" / "u.bin", std::string(101, 'u'));
  EXPECT_EQ(files_outcome(verify_upload_snapshot(snapshot, CancellationToken())),
            "Upload changed after review. Approve its new contents.");

  const CancellationToken stopped;
  // Cancelled before the call, on a file that would otherwise be accepted.
  stopped.cancel();
  EXPECT_EQ(files_outcome(prepare_transfer_file(project(), "notes.txt", true, 100, stopped)), "Cancelled.");
  EXPECT_EQ(files_outcome(prepare_transfer_file(project(), "in", true, 100, CancellationToken())),
            "Project transfer file: Invalid argument (os error 22)");
  // With false the call prepares a download, so the existing file that suits an upload is now a
  // taken name.
  EXPECT_EQ(files_outcome(prepare_transfer_file(project(), "notes.txt", false, 100, CancellationToken())),
            "Downloads cannot overwrite existing project files or links.");
}

}  // namespace
}  // namespace brackmoor::engine::secret_actions_unit
