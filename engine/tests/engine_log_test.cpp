// The engine log: its labels, the record form, and the folder and file
// checks that drop a line rather than write through a link or a wrong kind.
#include "engine/link/engine_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

namespace fs = std::filesystem;
using testing::log_profile;
using testing::LogWatch;

// Tests the engine log from the filtering of its labels to the file on disk. The label tests call
// plain functions and compare strings, with no log involved. The record and folder tests log lines
// and read the file back under one profile folder that the whole process shares, so the folder
// tests empty it around themselves. The last test needs a log that has not been set up yet, and
// therefore runs its numbered steps in a child process with folders of its own.
struct LabelCase {
  std::string text;
  std::size_t max_kept;
  std::string expected;
};

TEST(LogLabels, KeepOnlyPermittedCharactersUpToTheLimit) {
  // Filtering comes before the limit: "ab cd" with a limit of 3 gives "abc", because the dropped
  // space does not count. Filtering goes byte by byte, so both bytes of an accented letter
  // disappear.
  const LabelCase cases[] = {
      {"C:\\Program Files\\Wrenhollow\\src/session.cpp", 120, "C\\ProgramFiles\\Wrenhollow\\src/session.cpp"},
      {"a b_c-d.e/f\\g:h+i", 120, "ab_c-d.e/f\\ghi"},
      {"h\xc3\xa9llo\tw\n", 120, "hllow"},
      {std::string(200, 'a'), 120, std::string(120, 'a')},
      {"ab cd", 3, "abc"},
      {"", 120, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitize_log_label(c.text, c.max_kept), c.expected);
  }

  // The version filter differs from the label filter: it keeps '+' but drops '_' and both slashes.
  // Its limit is 40 characters, so the 45 digits here lose their last five.
  const std::pair<std::string, std::string> versions[] = {
      {"1.2.3-beta+5 (x64)", "1.2.3-beta+5x64"},
      {"v1_2/3\\4", "v1234"},
      {std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "12345",
       std::string("1234567890") + "1234567890" + "1234567890" + "1234567890"},
      {"  ", ""},
  };
  for (const auto& [text, expected] : versions) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sanitize_version_label(text), expected);
  }
}

TEST(LogLabels, MessageTypeLabelKnowsSeventeenWords) {
  const char* words[] = {"delta",         "asset",        "screen",       "invoke",       "started",
                         "finished",      "thinking",     "activity",     "app-quit",     "compacted",
                         "app-event",     "tool-result",  "prompt-queue", "window-event", "app-activate",
                         "state-updated", "quota-waiting"};
  for (const char* word : words) {
    bj::value type(word);
    EXPECT_EQ(message_type_label(&type), word);
  }
  // The match is exact, minds case and needs a string. "Invoke" fails on its capital, and an array
  // holding "delta" is not unwrapped.
  const bj::value others[] = {bj::value("Invoke"),          bj::value("cursor"), bj::value(""),
                              bj::value("host-result"),     bj::value(7),        bj::value(nullptr),
                              bj::value(bj::array{"delta"})};
  for (const auto& type : others) {
    SCOPED_TRACE(common::json::to_string(type));
    EXPECT_EQ(message_type_label(&type), "other");
  }
  // A null pointer is what if_contains gives for an absent member, so a message without a type
  // also becomes "other".
  EXPECT_EQ(message_type_label(nullptr), "other");
}

TEST(LogLabels, RequestLabelFromTypeAndChannel) {
  // The channel matters only for "invoke": an "asset" message keeps its label whatever channel it
  // names. An "invoke" needs one of the two known channels, and a missing or different one gives
  // "other" rather than a bare "invoke".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"asset"})", "asset"},
      {R"({"type":"asset","channel":"brackmoor:pet"})", "asset"},
      {R"({"type":"invoke","channel":"brackmoor:pet"})", "pet-invoke"},
      {R"({"type":"invoke","channel":"brackmoor:invoke"})", "main-invoke"},
      {R"({"type":"invoke","channel":"brackmoor:event"})", "other"},
      {R"({"type":"invoke"})", "other"},
      {R"({"type":"Invoke","channel":"brackmoor:invoke"})", "other"},
      {R"({"channel":"brackmoor:invoke"})", "other"},
  };
  for (const auto& [message, label] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(request_label(testing::parse_line(message).as_object()), label);
  }
}

// A file that cannot be opened reads as an empty string, so a log that was never written looks
// like one without lines.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testing::keys_of;

// YYYY-MM-DDTHH:MM:SS.mmmZ
bool is_utc_millis(std::string_view text) {
  // A '0' in the shape stands for any digit and every other character for itself. Only the form is
  // checked, not the ranges, so a month of 99 would pass.
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

TEST(LogRecords, CarryTimePidAndVersionAfterTheRaisersKeys) {
  LogWatch log;
  log_engine_event("session-start", "open");
  bj::object own;
  own["event"] = "host-request-skipped";
  // The raiser sets "at" itself, between two other keys, to show that the log replaces the value
  // but not the position.
  own["at"] = "earlier";
  own["reason"] = "invoke";
  write_log_line(std::move(own));

  auto records = log.records();
  // An assertion rather than an expectation, because the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(keys_of(records[0]), (std::vector<std::string>{"event", "reason", "at", "pid", "version"}));
  EXPECT_EQ(records[0].at("event"), "session-start");
  EXPECT_EQ(records[0].at("reason"), "open");
  EXPECT_TRUE(is_utc_millis(records[0].at("at").as_string()));
  EXPECT_EQ(records[0].at("pid"), bj::value(static_cast<std::uint64_t>(::getpid())));
  // The version appears in its filtered form, without spaces or brackets, as in the version table
  // above.
  EXPECT_EQ(records[0].at("version"), "1.2.3-beta+5x64");

  // A key the record already holds keeps its place.
  EXPECT_EQ(keys_of(records[1]), (std::vector<std::string>{"event", "at", "reason", "pid", "version"}));
  EXPECT_NE(records[1].at("at"), "earlier");

  std::string text = read_file(testing::log_file());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // With values that contain no colon and space themselves, this holds the file to compact JSON.
  EXPECT_EQ(text.find(": "), std::string::npos);
}

// Each case arranges the profile folder, logs one line and checks that
// nothing was written or created.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path& profile, const fs::path& elsewhere)> arrange;
  std::function<void(const fs::path& profile, const fs::path& elsewhere)> check;
};

// Folder tests work in the profile of the process's one log, since a second set-up would have no
// effect. Each test therefore starts without a logs folder and leaves none behind, while the
// profile folder itself stays.
class LogFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    profile = log_profile();
    logs = profile / "logs";
    // A sibling of the profile, so that links can point outside it: a profile named "p" gets
    // "p-elsewhere".
    elsewhere = profile.parent_path() / (profile.filename().string() + "-elsewhere");
    clear();
  }
  void TearDown() override {
    fs::remove_all(logs);
    fs::remove_all(elsewhere);
  }

  void clear() {
    // remove_all deletes a link itself and does not follow it, so a logs link left by a case goes
    // away without touching its target.
    fs::remove_all(logs);
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
  }

  // Writes exactly the given number of bytes, the last one a line feed: 10 gives nine 'x' and the
  // feed. The count must be at least 1, because one is subtracted from an unsigned number.
  static void write_file(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes - 1, 'x') << '\n';
  }

  fs::path profile;
  fs::path logs;
  fs::path elsewhere;
};

TEST_F(LogFolders, MissingLogsFolderIsCreatedOnTheFirstLine) {
  log_engine_event("session-start", "open");
  // symlink_status does not follow links, so a link to a folder would fail here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(logs)));
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions, which must be for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(read_file(logs / "agent-service.log").find("\"session-start\""), std::string::npos);
}

TEST_F(LogFolders, WrongKindsAndLinksDropTheLine) {
  const FolderCase cases[] = {
      {"logs is a file", [](const fs::path& profile, const fs::path&) { write_file(profile / "logs", 10); },
       [](const fs::path& profile, const fs::path&) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(profile / "logs")));
         // Still the 10 bytes that were arranged, so nothing was appended to the file standing in
         // for the folder.
         EXPECT_EQ(fs::file_size(profile / "logs"), 10u);
       }},
      {"logs is a link to a folder",
       [](const fs::path& profile, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, profile / "logs");
       },
       [](const fs::path&, const fs::path& elsewhere) { EXPECT_TRUE(fs::is_empty(elsewhere)); }},
      {"logs is a dangling link",
       [](const fs::path& profile, const fs::path& elsewhere) {
         // The target does not exist. Creating the logs folder through the link would make it
         // appear, which the check rules out.
         fs::create_directory_symlink(elsewhere / "missing", profile / "logs");
       },
       [](const fs::path&, const fs::path& elsewhere) { EXPECT_FALSE(fs::exists(elsewhere / "missing")); }},
      {"the log file is a folder",
       [](const fs::path& profile, const fs::path&) {
         fs::create_directories(profile / "logs" / "agent-service.log");
       },
       [](const fs::path& profile, const fs::path&) {
         EXPECT_TRUE(fs::is_empty(profile / "logs" / "agent-service.log"));
       }},
      {"the log file is a link",
       [](const fs::path& profile, const fs::path& elsewhere) {
         fs::create_directory(profile / "logs");
         write_file(elsewhere / "target", 4);
         fs::create_symlink(elsewhere / "target", profile / "logs" / "agent-service.log");
       },
       [](const fs::path&, const fs::path& elsewhere) {
         EXPECT_EQ(fs::file_size(elsewhere / "target"), 4u);
       }},
      {"the log file is a pipe",
       [](const fs::path& profile, const fs::path&) {
         fs::create_directory(profile / "logs");
         // Nothing reads this pipe, so a blocking open for writing would hang the test. The kind
         // of file has to be found out without waiting for a reader.
         ASSERT_EQ(::mkfifo((profile / "logs" / "agent-service.log").c_str(), 0600), 0);
       },
       [](const fs::path& profile, const fs::path&) {
         EXPECT_TRUE(fs::is_fifo(profile / "logs" / "agent-service.log"));
       }},
      {"the previous generation is a folder while the file is over the limit",
       [](const fs::path& profile, const fs::path&) {
         fs::create_directories(profile / "logs" / "agent-service.log.1");
         // One byte over the limit, so the next line first requires setting the file aside, and
         // the folder is in the way. The unchanged size shows that the line is dropped instead of
         // letting the file grow further.
         write_file(profile / "logs" / "agent-service.log", kLogRotateBytes + 1);
       },
       [](const fs::path& profile, const fs::path&) {
         EXPECT_EQ(fs::file_size(profile / "logs" / "agent-service.log"), kLogRotateBytes + 1);
         EXPECT_TRUE(fs::is_empty(profile / "logs" / "agent-service.log.1"));
       }},
      {"the previous generation is a link while the file is over the limit",
       [](const fs::path& profile, const fs::path& elsewhere) {
         fs::create_directory(profile / "logs");
         fs::create_directory_symlink(elsewhere, profile / "logs" / "agent-service.log.1");
         write_file(profile / "logs" / "agent-service.log", kLogRotateBytes + 1);
       },
       [](const fs::path& profile, const fs::path& elsewhere) {
         // The file was neither moved nor appended to, and the check after it shows that nothing
         // landed in the link's target.
         EXPECT_EQ(fs::file_size(profile / "logs" / "agent-service.log"), kLogRotateBytes + 1);
         EXPECT_TRUE(fs::is_empty(elsewhere));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the same paths, so a link or folder left from one would decide the outcome of
    // the next.
    clear();
    c.arrange(profile, elsewhere);
    // Two events, so that the attempt after a dropped line must leave everything untouched as
    // well.
    log_engine_event("session-start", "open");
    log_engine_event("session-end", "quit");
    c.check(profile, elsewhere);
  }
}

TEST_F(LogFolders, SetAsideWaitsUntilThePreviousGenerationIsNoFolder) {
  fs::create_directories(logs / "agent-service.log.1");
  write_file(logs / "agent-service.log", kLogRotateBytes + 1);
  log_engine_event("session-start", "open");
  EXPECT_EQ(fs::file_size(logs / "agent-service.log"), kLogRotateBytes + 1);

  // fs::remove takes a folder only when it is empty and throws otherwise, so this step also shows
  // that nothing was put inside.
  fs::remove(logs / "agent-service.log.1");
  log_engine_event("session-end", "quit");
  EXPECT_EQ(fs::file_size(logs / "agent-service.log.1"), kLogRotateBytes + 1);
  std::string current = read_file(logs / "agent-service.log");
  // One line only: "session-start" was dropped while the folder was in the way and is not written
  // later.
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
  EXPECT_NE(current.find("\"session-end\""), std::string::npos);
}

TEST_F(LogFolders, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 100; ++i) log_engine_event("host-notice-skipped", "engine-busy");
    });
  }
  // All writers must have finished before the file is read, or the count below could miss lines.
  for (auto& writer : writers) writer.join();
  // The file started empty and stays under the set-aside size: every line parses on its own.
  std::string text = read_file(logs / "agent-service.log");
  std::size_t lines = 0;
  // The step counts a line while the body moves start past its feed, so the loop ends exactly at
  // the end of the text. Text without a final feed fails the assertion inside.
  for (std::size_t start = 0; start < text.size(); ++lines) {
    std::size_t feed = text.find('\n', start);
    ASSERT_NE(feed, std::string::npos);
    // The slice includes the feed: with start 0 and the feed at 5, it is 6 bytes long.
    auto record = testing::parse_line(std::string_view(text).substr(start, feed + 1 - start)).as_object();
    EXPECT_EQ(record.at("reason"), "engine-busy");
    start = feed + 1;
  }
  // 8 threads with 100 lines each; a lost line would show here even if the rest parsed.
  EXPECT_EQ(lines, 800u);
}

TEST_F(LogFolders, MissingProfileFolderIsNotCreated) {
  const fs::path moved = profile.parent_path() / (profile.filename().string() + "-moved");
  // The profile is moved rather than deleted, so that it can be put back for other tests using the
  // same log.
  fs::rename(profile, moved);
  log_engine_event("session-start", "open");
  // Taken before the folder is moved back, since afterwards the path exists in either case.
  const bool created = fs::exists(profile);
  fs::rename(moved, profile);
  EXPECT_FALSE(created);
}

// Runs in a process of its own, where the log has not been set up yet.
// Returns 0 when every step held, else the failed step's number.
int fresh_process_checks() {
  auto fail = [](int step, const char* what) {
    std::fprintf(stderr, "step %d: %s\n", step, what);
    return step;
  };
  if (engine_log_ready()) return fail(1, "log set up before init");
  log_engine_event("session-start", "open");  // nowhere to go: nothing happens

  std::string pattern = (fs::temp_directory_path() / "engine-log-once-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern must be a writable string, and afterwards it
  // holds the new folder's name.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(2, "mkdtemp");
  const fs::path root = pattern;
  const fs::path first = root / "first";
  const fs::path second = root / "second";
  // The profile folders must exist beforehand, because the log does not create a missing one.
  fs::create_directories(first);
  fs::create_directories(second);

  init_engine_log(first, "2.0.0 beta");
  // Setting up leaves the disk alone; the logs folder waits for the first line.
  if (fs::exists(first / "logs")) return fail(3, "init created the logs folder");
  init_engine_log(second, "9.9.9");  // the first call wins

  log_engine_event("session-start", "open");

  if (fs::exists(second / "logs")) return fail(4, "second init took effect");
  std::string text = read_file(first / "logs" / "agent-service.log");
  auto feed = text.find('\n');
  // The first feed must also be the last byte, so the file holds one line. The event logged before
  // the set-up was therefore not kept back and written afterwards.
  if (feed == std::string::npos || feed + 1 != text.size()) return fail(5, "not one line written");
  auto line = testing::parse_line(text).as_object();
  if (line.at("version") != "2.0.0beta") return fail(6, "version label");
  fs::remove_all(root);
  return 0;
}

TEST(LogSetUp, WorksOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no log set up yet
  // The step number becomes the child's exit code, so any failed step makes it differ from 0.
  EXPECT_EXIT(std::exit(fresh_process_checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brackmoor::engine
