// The file dialogs as the host actions ask for them: each action's options
// byte for byte in their member order, and how each kind of action reads
// the shell's answer, including when the app locked or the request was
// stopped while the dialog was open.
#include "engine/pickers/file_dialogs.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "services/lock/app_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace brackmoor::engine::pickers_unit {
namespace {

// `action` only labels a failure; the method and the options of `request` are what is compared.
struct OptionsCase {
  const char* action;
  DialogRequest request;
  const char* method;
  const char* options;
};

TEST(FileDialogOptions, EachActionSendsItsOptionsInOrder) {
  // The two report rows also fix how the default path is joined: a folder with or without a
  // trailing slash gives exactly one slash before the file name, and a missing ref puts "project"
  // where "PR-12" would stand.
  const OptionsCase cases[] = {
      {"pick-files", pick_files_dialog(), "dialog-open", R"({"properties":["openFile","multiSelections"]})"},
      {"pick-images", pick_images_dialog(), "dialog-open",
       R"({"properties":["openFile","multiSelections"],"filters":[{"name":"Images","extensions":["png","jpg","jpeg","webp"]}]})"},
      {"pick-avatar", pick_avatar_dialog(), "dialog-open",
       R"({"properties":["openFile"],"filters":[{"name":"Profile picture","extensions":["png","jpg","jpeg","webp"]}]})"},
      {"pick-markdown", pick_markdown_dialog(), "dialog-open",
       R"({"properties":["openFile"],"filters":[{"name":"Markdown","extensions":["md","markdown","txt"]}]})"},
      {"pick-directory", pick_directory_dialog(), "dialog-open",
       R"({"properties":["openDirectory","createDirectory"]})"},
      {"usage-export-csv", usage_csv_dialog(), "dialog-save",
       R"({"title":"Export project usage as CSV","defaultPath":"Wrenhollow-usage.csv","filters":[{"name":"CSV","extensions":["csv"]}]})"},
      {"usage-export-pdf", usage_pdf_dialog(), "dialog-save",
       R"({"title":"Save project usage as PDF","defaultPath":"Wrenhollow-usage.pdf","filters":[{"name":"PDF","extensions":["pdf"]}]})"},
      {"project-work-export with a ref", review_report_dialog("/home/ada/shop", "PR-12"), "dialog-save",
       R"({"title":"Export review report","defaultPath":"/home/ada/shop/PR-12-review.md","filters":[{"name":"Markdown report","extensions":["md"]}]})"},
      {"project-work-export without a ref", review_report_dialog("/home/ada/shop/", std::nullopt), "dialog-save",
       R"({"title":"Export review report","defaultPath":"/home/ada/shop/project-review.md","filters":[{"name":"Markdown report","extensions":["md"]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(c.request.method, c.method);
    // Comparing the serialized text rather than the parsed values makes the order of the members
    // count, so swapping "properties" and "filters" fails here.
    EXPECT_EQ(common::json::to_string(c.request.options), c.options);
  }
}

/// What one row made of an answer, written out: "reply <json>", "path <text>",
/// "paths <json>" or "error <kind> <text>".
template <class Chosen>
std::string outcome_text(const DialogReading<Chosen>& reading) {
  if (const auto* reply = std::get_if<DialogReply>(&reading)) return "reply " + common::json::to_string(reply->value);
  // The choice is made at compile time because a reading holds either a string or an array, and
  // std::get for the type it does not hold would not compile.
  if constexpr (std::is_same_v<Chosen, std::string>) {
    return "path " + std::get<std::string>(reading);
  } else {
    return "paths " + common::json::to_string(bj::value(std::get<bj::array>(reading)));
  }
}

// The kind is written before the text, so an error with the right words but the wrong kind still
// fails a row. Kinds that no row expects fold into "other".
std::string error_text(const CoreError& error) {
  const char* kind = error.kind() == common::CoreErrorKind::Invalid     ? "invalid"
                     : error.kind() == common::CoreErrorKind::Service   ? "service"
                     : error.kind() == common::CoreErrorKind::Cancelled ? "cancelled"
                                                                         : "other";
  return std::string("error ") + kind + " " + error.text();
}

// Takes the readers that can fail, so that readings and errors are compared with the same one
// string per table cell.
template <class Chosen>
std::string outcome_text(const Result<DialogReading<Chosen>>& reading) {
  return reading ? outcome_text(*reading) : error_text(reading.error());
}

// Gives the answer tests a privacy lock in whatever state a row asks for, built on the async
// fixture because the lock needs a blocking pool.
class FileDialogAnswers : public common::async::testing::AsyncTest {
 protected:
  // The epoch passed in decides whether the lock starts locked. The clock stands still at 0, so no
  // time passes for the lock during a test.
  std::shared_ptr<services::PrivacyLock> lock_at(std::uint64_t epoch) {
    return std::make_shared<services::PrivacyLock>(data.path() / "app-lock.json", [] { return std::int64_t{0}; },
                                                   runtime.blocking_pool(), std::nullopt, epoch);
  }

  common::os::testing::TempDir data;
};

// One answer of the shell and what each kind of action makes of it. Actions that share a column
// share a reader: "pick-avatar" and "pick-markdown" both go through read_open_file_answer.
struct AnswerCase {
  const char* answer;
  const char* files;      ///< "pick-files", "pick-images"
  const char* one_file;   ///< "pick-avatar", "pick-markdown"
  const char* directory;  ///< "pick-directory"
  const char* csv;        ///< "usage-export-csv"
  const char* pdf;        ///< "usage-export-pdf"
  const char* report;     ///< "project-work-export"
};

// Puts each answer through all six readers, because they differ in which member they read, whether
// they heed "canceled" and what a missing choice means. With "canceled" true and "/r.md" still
// named, the open-file readers and the report reader cancel, while the directory, CSV and PDF
// readers give the path. With only "paths":["/p.csv","/q.csv"] usable as a save location, CSV
// takes "/p.csv" and PDF reports a cancellation. In [7,"/b"] the first entry decides for one file,
// so "/b" is not tried.
TEST_F(FileDialogAnswers, EachRowReadsTheAnswerByItsOwnRules) {
  const AnswerCase cases[] = {
      {R"({"canceled":true,"filePath":null,"filePaths":[]})", "reply []", "reply null", "reply null",
       R"(reply {"cancelled":true})", R"(reply {"cancelled":true})", R"(reply {"cancelled":true})"},
      // Only the JSON value true cancels.
      {R"({"canceled":"true","filePath":"/a.md","filePaths":["/a.md","/b.md"]})", R"(paths ["/a.md","/b.md"])",
       "path /a.md", R"(reply "/a.md")", "path /a.md", "path /a.md", "path /a.md"},
      {R"({"canceled":1,"filePaths":["/x"]})", R"(paths ["/x"])", "path /x", R"(reply "/x")",
       R"(reply {"cancelled":true})", R"(reply {"cancelled":true})", "error invalid No export location was selected."},
      // A cancelled answer that still names a file is a cancellation where the row reads it.
      {R"({"canceled":true,"filePath":"/r.md","filePaths":["/r.md"]})", "reply []", "reply null", R"(reply "/r.md")",
       "path /r.md", "path /r.md", R"(reply {"cancelled":true})"},
      {R"({"canceled":false,"filePaths":[7,"/b"]})", R"(paths [7,"/b"])", "error invalid No file was selected.",
       "reply 7", R"(reply {"cancelled":true})", R"(reply {"cancelled":true})",
       "error invalid No export location was selected."},
      {R"({"canceled":false})", "error invalid No files were selected.", "error invalid No file was selected.",
       "reply null", R"(reply {"cancelled":true})", R"(reply {"cancelled":true})",
       "error invalid No export location was selected."},
      {R"({"filePaths":"/a"})", "error invalid No files were selected.", "error invalid No file was selected.",
       "reply null", R"(reply {"cancelled":true})", R"(reply {"cancelled":true})",
       "error invalid No export location was selected."},
      {R"({"filePaths":[{"p":1}],"paths":["/p.csv","/q.csv"],"filePath":5})", R"(paths [{"p":1}])",
       "error invalid No file was selected.", R"(reply {"p":1})", "path /p.csv", R"(reply {"cancelled":true})",
       "error invalid No export location was selected."},
      {R"({"paths":[3,"/q.csv"]})", "error invalid No files were selected.", "error invalid No file was selected.",
       "reply null", R"(reply {"cancelled":true})", R"(reply {"cancelled":true})",
       "error invalid No export location was selected."},
      // The shell answered with something that is no object at all.
      {"null", "error invalid No files were selected.", "error invalid No file was selected.", "reply null",
       R"(reply {"cancelled":true})", R"(reply {"cancelled":true})", "error invalid No export location was selected."},
      {R"(["/a"])", "error invalid No files were selected.", "error invalid No file was selected.", "reply null",
       R"(reply {"cancelled":true})", R"(reply {"cancelled":true})", "error invalid No export location was selected."},
  };
  // An unlocked lock and a scope that is not stopped let the re-checks pass, so each result below
  // depends on the answer alone.
  auto unlocked = lock_at(0);
  const core::CancelHandle live = core::new_cancel_scope();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const bj::value answer = common::json::parse(c.answer).value();
    EXPECT_EQ(outcome_text(read_open_files_answer(answer, *unlocked, live)), c.files);
    EXPECT_EQ(outcome_text(read_open_file_answer(answer, *unlocked, live)), c.one_file);
    // This reader returns a bare JSON value and cannot fail; the "reply " prefix only brings it
    // into the form of the other columns.
    EXPECT_EQ("reply " + common::json::to_string(read_directory_answer(answer)), c.directory);
    EXPECT_EQ(outcome_text(read_usage_csv_answer(answer)), c.csv);
    EXPECT_EQ(outcome_text(read_usage_pdf_answer(answer)), c.pdf);
    EXPECT_EQ(outcome_text(read_review_report_answer(answer, *unlocked, live)), c.report);
  }
}

// What happened while the dialog was open: the lock's state, whether the request was stopped and
// with which reason. `expected` is the same for each reader that re-checks.
struct RecheckCase {
  const char* name;
  std::uint64_t epoch;
  bool stop;
  // Without a reason the error falls back to the text "Cancelled.", as the third row shows.
  std::optional<std::string> reason;
  const char* expected;
};

// Runs four states against three answers, twelve rounds in all. In each of them the re-checking
// readers must give the state's error, even for an answer that by itself would be a cancellation
// or a missing choice.
TEST_F(FileDialogAnswers, RereadingRowsCheckTheLockThenTheScopeBeforeLookingAtTheAnswer) {
  // The second row's reason speaks of a lock while its epoch is not locked, so that error can come
  // only from the scope. The last row is both locked and stopped, and expecting the lock's text
  // there fixes the order of the two checks.
  const RecheckCase cases[] = {
      {"locked", services::kEpochLocked | services::kEpochConfigured, false, std::nullopt,
       "error service Wrenhollow is locked. Unlock it to continue."},
      {"stopped", services::kEpochConfigured, true, "Stopped because Wrenhollow was locked.",
       "error cancelled Stopped because Wrenhollow was locked."},
      {"stopped without a reason", 0, true, std::nullopt, "error cancelled Cancelled."},
      {"locked and stopped: the lock first", services::kEpochLocked | services::kEpochConfigured, true,
       "Stopped by you.", "error service Wrenhollow is locked. Unlock it to continue."},
  };
  // `directory` and `pdf` hold one expectation per answer and none per state, because those two
  // readers take neither the lock nor the scope.
  struct Answer {
    const char* text;
    const char* directory;
    const char* pdf;
  };
  // Every kind of answer, so that no reading of it comes before the checks;
  // the rows without re-checks read it whatever happened meanwhile.
  const Answer answers[] = {
      {R"({"canceled":true,"filePath":null,"filePaths":[]})", "null", R"(reply {"cancelled":true})"},
      {R"({"canceled":false,"filePath":"/a","filePaths":["/a"]})", R"("/a")", "path /a"},
      {"{}", "null", R"(reply {"cancelled":true})"},
  };
  for (const auto& a : answers) {
    const bj::value answer = common::json::parse(a.text).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + a.text);
      // The lock and the scope are made anew in each round, so that a stop from one row cannot
      // reach the next.
      auto lock = lock_at(c.epoch);
      core::CancelHandle scope = core::new_cancel_scope();
      if (c.stop) scope.cancel(c.reason);
      EXPECT_EQ(outcome_text(read_open_files_answer(answer, *lock, scope)), c.expected);
      EXPECT_EQ(outcome_text(read_open_file_answer(answer, *lock, scope)), c.expected);
      EXPECT_EQ(outcome_text(read_review_report_answer(answer, *lock, scope)), c.expected);
      // The stopped or locked state must leave no trace here: "/a" is still answered as a path
      // while the three readers above refuse it.
      EXPECT_EQ(common::json::to_string(read_directory_answer(answer)), a.directory);
      EXPECT_EQ(outcome_text(read_usage_pdf_answer(answer)), a.pdf);
    }
  }
}

}  // namespace
}  // namespace brackmoor::engine::pickers_unit
