/*
 * Exercises exports and imports on real files in a temporary folder that each test has to itself.
 * The blocking functions are called directly, and their coroutine forms are run to the end on the
 * fixture's pool. Most export tests compare the names in the folder with an exact set afterwards,
 * which shows a leftover temporary file as well as a missing target. Failures are checked by kind
 * and by the text the user would see.
 */
#include "engine/pickers/file_transfer.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::engine::pickers_unit {
namespace {

namespace fs = std::filesystem;
using common::CoreErrorKind;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// Hidden names are listed too, so an export's temporary file, whose name starts with a dot, would
// show up. The listing does not go into subfolders, which need a call of their own.
std::set<std::string> names_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class FileTransferTest : public common::async::testing::AsyncTest {
 protected:
  fs::path at(std::string_view name) const { return folder.path() / name; }
  TempDir folder;
};

// Covers a target that exists, one that does not and one reached through a linked folder, then
// checks the folder once for leftovers of all three.
TEST_F(FileTransferTest, ExportsReplaceOrCreateARegularFileInOneRenameAndLeaveNoTemporaryFile) {
  write_plain(at("report.csv"), "old report");
  // 0600 differs from the 0644 of a new file, so the mode check below can tell kept permission
  // bits from default ones.
  ASSERT_EQ(::chmod(at("report.csv").c_str(), 0600), 0);
  const core::CancelHandle scope = core::new_cancel_scope();
  ASSERT_TRUE(write_export_file(at("report.csv").string(), "new report", scope));
  EXPECT_EQ(read_plain(at("report.csv")), "new report");
  EXPECT_EQ(mode_of(at("report.csv")), 0600u);  // a private file stays private

  // Empty contents still make a file: an export with nothing to write is not skipped.
  ASSERT_TRUE(write_export_file(at("empty.pdf").string(), "", scope));
  EXPECT_EQ(read_plain(at("empty.pdf")), "");
  EXPECT_EQ(mode_of(at("empty.pdf")), 0644u);

  // The folder may be reached through a link; only the target may not be one.
  fs::create_directory(at("real"));
  fs::create_directory_symlink(at("real"), at("linked"));
  ASSERT_TRUE(write_export_file((at("linked") / "a.csv").string(), "via link", scope));
  EXPECT_EQ(read_plain(at("real") / "a.csv"), "via link");
  EXPECT_EQ(names_of(folder.path()), (std::set<std::string>{"report.csv", "empty.pdf", "real", "linked"}));
}

// Each row must fail with its own text and kind and leave the folder's names as they were.
TEST_F(FileTransferTest, ExportsRefuseBadLocationsAndNonRegularTargetsWithoutTouchingAnything) {
  write_plain(at("kept.txt"), "kept");
  fs::create_directory(at("folder"));
  fs::create_symlink(at("kept.txt"), at("link"));
  // Looking through this link would find nothing and make the target seem new, so its refusal
  // shows that the link itself is examined.
  fs::create_symlink(at("missing"), at("dangling"));
  // Opening a pipe for writing can block until a reader comes, so it has to be refused by its type
  // before it is opened.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  const std::set<std::string> before = names_of(folder.path());

  struct Case {
    std::string target;
    std::string text;
    CoreErrorKind kind;
  };
  // The ending of the path decides between the two location errors: "folder/" and "folder/.." name
  // no file and are invalid locations, while "folder" names something that is there but is not a
  // regular file. A missing parent folder is left to the system, hence the Storage kind and the
  // system's text in the last row.
  const Case cases[] = {
      {"report.csv", "Choose an absolute export location.", CoreErrorKind::Invalid},
      {"", "Choose an absolute export location.", CoreErrorKind::Invalid},
      {"/", "Invalid export location.", CoreErrorKind::Invalid},
      {at("folder").string() + "/", "Invalid export location.", CoreErrorKind::Invalid},
      {at("folder").string() + "/..", "Invalid export location.", CoreErrorKind::Invalid},
      {at("folder").string(), "Choose a regular file export location.", CoreErrorKind::Invalid},
      {at("link").string(), "Choose a regular file export location.", CoreErrorKind::Invalid},
      {at("dangling").string(), "Choose a regular file export location.", CoreErrorKind::Invalid},
      {at("pipe").string(), "Choose a regular file export location.", CoreErrorKind::Invalid},
      {(at("absent") / "x.csv").string(), "No such file or directory (os error 2)", CoreErrorKind::Storage},
  };
  const core::CancelHandle scope = core::new_cancel_scope();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.target);
    auto refused = write_export_file(test.target, "new", scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), test.text);
    EXPECT_EQ(refused.error().kind(), test.kind);
    // Checked inside the loop, so a leftover is reported with the row that made it.
    EXPECT_EQ(names_of(folder.path()), before);
    // Some targets lie in or at this folder, and the listing above would not show a file left
    // inside it.
    EXPECT_TRUE(names_of(at("folder")).empty());
  }
  // The link in the table points at this file; unchanged text shows that nothing was written
  // through it.
  EXPECT_EQ(read_plain(at("kept.txt")), "kept");
}

TEST_F(FileTransferTest, AStoppedExportFailsWithTheScopesReasonBeforeTouchingTheTarget) {
  write_plain(at("report.csv"), "old");
  const core::CancelHandle stopped = core::new_cancel_scope();
  core::cancel_with_reason(stopped, "Stopped by you.");
  // The blocking function and its pool form check the scope separately, so both have to refuse
  // with the same error.
  for (bool through_pool : {false, true}) {
    const auto refused = through_pool
                             ? run(run_file_export(runtime.blocking_pool(), at("report.csv").string(), "new", stopped))
                             : write_export_file(at("report.csv").string(), "new", stopped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(refused.error().display(), "Stopped by you.");
  }
  EXPECT_EQ(read_plain(at("report.csv")), "old");
  EXPECT_EQ(names_of(folder.path()), std::set<std::string>{"report.csv"});

  // The same call with a fresh scope succeeds, which shows that the refusals above came from the
  // scope and not from the target.
  ASSERT_TRUE(run(run_file_export(runtime.blocking_pool(), at("report.csv").string(), "new", core::new_cancel_scope())));
  EXPECT_EQ(read_plain(at("report.csv")), "new");
}

TEST_F(FileTransferTest, AnExportIntoAFolderWithoutWriteAccessFailsWithTheSystemsText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(at("closed"));
  // 0500 lets the folder be entered and listed but not written, so the temporary file beside the
  // target cannot be created.
  ASSERT_EQ(::chmod(at("closed").c_str(), 0500), 0);
  auto denied = write_export_file((at("closed") / "x.csv").string(), "new", core::new_cancel_scope());
  ::chmod(at("closed").c_str(), 0700);
  // The folder's mode is put back before this line because a failed ASSERT leaves the test at once
  // and would skip the restoring.
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), CoreErrorKind::Storage);
  EXPECT_EQ(denied.error().display(), "Permission denied (os error 13)");
  EXPECT_TRUE(names_of(at("closed")).empty());
}

/// Hands over `pieces` in order; after `fail_after` of them (when given) it
/// stops with `failure`, or stops `scope` and goes on.
struct ScriptedContent {
  std::vector<std::string> pieces;
  // The default is an index no list of pieces reaches, so the script hands over everything unless
  // a test sets it.
  std::size_t fail_after = SIZE_MAX;
  std::optional<common::CoreError> failure;
  // Has to be a handle to the scope the export was given, or stopping it would not reach the
  // export.
  core::CancelHandle stop;

  ExportContent content() const {
    // Captures a copy of the whole script, so the content owns its pieces and may be called after
    // the script is gone.
    return [*this](const ExportPieceWriter& write) -> common::Status {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Checked before the write: with 2, pieces 0 and 1 are written and piece 2 is not. When
        // the script stops the scope instead, it still offers the next piece and relies on the
        // writer to refuse it.
        if (i == fail_after) {
          if (failure) return std::unexpected(*failure);
          core::cancel_with_reason(stop, "Stopped by you.");
        }
        if (auto written = write(pieces[i]); !written) return written;
      }
      return {};
    };
  }
};

TEST_F(FileTransferTest, PieceWiseExportsWriteThePiecesInOrderOrLeaveTheOldFileWhenStoppedMidWay) {
  // The empty second piece must not be taken for the end of the content. Together the pieces make
  // 4 + 0 + 300,000 + 7 = 300,011 bytes.
  const std::vector<std::string> pieces = {"%PDF", "", std::string(300'000, 'x'), "\n%%EOF\n"};
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  struct Case {
    const char* name;
    std::size_t fail_after;
    bool fails_with_content_error;
    std::string text;  ///< the error's text; empty: written
    CoreErrorKind kind;
  };
  // The stopped row has already handed over three pieces, 300,004 bytes, when the stop comes, so
  // the old file survives only if the target is not touched before the rename. `kind` is not
  // looked at in the "whole" row.
  const Case cases[] = {
      {"whole", SIZE_MAX, false, "", CoreErrorKind::Invalid},
      {"content fails after two pieces", 2, true, "Invalid PDF image.", CoreErrorKind::Invalid},
      {"content fails before any piece", 0, true, "Invalid PDF image.", CoreErrorKind::Invalid},
      {"stopped between pieces", 3, false, "Stopped by you.", CoreErrorKind::Cancelled},
  };
  for (const Case& test : cases) {
    for (bool through_pool : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (through_pool ? " through the pool" : ""));
      // Written again in each round because the "whole" case replaces it, and the later cases must
      // find the old text.
      write_plain(at("usage.pdf"), "old file");
      const core::CancelHandle scope = core::new_cancel_scope();
      ScriptedContent script{pieces, test.fail_after, std::nullopt, scope};
      if (test.fails_with_content_error) script.failure = common::CoreError::invalid("Invalid PDF image.");
      const std::string target = at("usage.pdf").string();
      const auto written =
          through_pool ? run(run_file_export_in_pieces(runtime.blocking_pool(), target, script.content(), scope))
                       : write_export_file_in_pieces(target, script.content(), scope);
      if (test.text.empty()) {
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(read_plain(at("usage.pdf")), whole);
      } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), test.text);
        EXPECT_EQ(written.error().kind(), test.kind);
        EXPECT_EQ(read_plain(at("usage.pdf")), "old file");
      }
      EXPECT_EQ(names_of(folder.path()), std::set<std::string>{"usage.pdf"});
    }
  }
}

// Checks that the export itself remembers a failed write, whatever the content reports.
TEST_F(FileTransferTest, APieceThatTheSystemCannotWriteEndsTheExportWithItsTextEvenWhenTheContentGoesOn) {
  write_plain(at("usage.pdf"), "old file");
  // The file size limit makes the second piece's write fail part of the way in.
  std::optional<common::os::testing::ScopedFileSizeLimit> limit(std::in_place, 100'000);
  std::size_t pieces_after_failure = 0;
  bool failed = false;
  // The references stay valid because the export runs in this call and ends before the variables
  // do. Each piece is 60,000 bytes: the first fits under 100,000, and the second would reach
  // 120,000.
  const ExportContent stubborn = [&](const ExportPieceWriter& write) -> common::Status {
    for (int i = 0; i < 4; ++i) {
      if (failed) ++pieces_after_failure;
      if (!write(std::string(60'000, 'x'))) failed = true;
    }
    // Reports success although a write failed, so the error asserted below can come only from the
    // export's own record of it.
    return {};
  };
  const auto written = write_export_file_in_pieces(at("usage.pdf").string(), stubborn, core::new_cancel_scope());
  // The limit is lifted before the first assertion, so that nothing written later in the test runs
  // under it.
  limit.reset();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreErrorKind::Storage);
  EXPECT_EQ(written.error().display(), "File too large (os error 27)");
  // Confirms that the content really went on. If the second write reports the failure, the third
  // and fourth raise the count to 2.
  EXPECT_GT(pieces_after_failure, 0U);
  EXPECT_EQ(read_plain(at("usage.pdf")), "old file");
  EXPECT_EQ(names_of(folder.path()), std::set<std::string>{"usage.pdf"});
}

TEST_F(FileTransferTest, ImportsReadRegularFilesWithinTheLimitAndSayWhenTheFileIsGone) {
  write_plain(at("ten.txt"), "0123456789");
  fs::create_symlink(at("ten.txt"), at("link.txt"));
  fs::create_directory(at("folder"));
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string expected;  // the bytes, or the error text
    bool ok;
  };
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. The link is refused although
  // its target would fit, and a path that runs through a regular file counts as gone, like one
  // that does not exist.
  const Case cases[] = {
      {at("ten.txt").string(), 10, "0123456789", true},
      {at("ten.txt").string(), 9, "Private storage file exceeds its limit.", false},
      {at("link.txt").string(), 100, "Invalid private storage file.", false},
      {at("folder").string(), 100, "Invalid private storage file.", false},
      {at("gone.txt").string(), 100, "The selected file is no longer available.", false},
      {(at("ten.txt") / "inner.txt").string(), 100, "The selected file is no longer available.", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.path + " " + std::to_string(test.limit));
    auto read = run(run_file_import(runtime.blocking_pool(), test.path, core::new_cancel_scope(), test.limit));
    if (test.ok) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, test.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), test.expected);
    }
  }

  // The file exists and fits the limit of 10, so only the stopped scope can make this import fail.
  const core::CancelHandle stopped = core::new_cancel_scope();
  core::cancel_with_reason(stopped, "Stopped by you.");
  auto cancelled = run(run_file_import(runtime.blocking_pool(), at("ten.txt").string(), stopped, 10));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "Stopped by you.");
}

}  // namespace
}  // namespace brackmoor::engine::pickers_unit
