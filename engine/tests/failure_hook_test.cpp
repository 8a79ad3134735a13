// The failure hook: the "panic" line it writes, where failures come from
// (raised, caught by a guard, ending the process), and the hooks it hands on
// to. Installing is once per process, so those cases run in a child process
// each, with a log of their own.
#include "engine/failure_hook.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/internal_failure.h"
#include "engine/link/engine_log.h"
#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

namespace fs = std::filesystem;

// Failure locations under other file names; defined at the end of the file.
std::source_location place_with_spaces_and_drive();
std::source_location place_in_spaced_folder();
std::source_location place_with_accented_folder();
std::source_location place_with_long_path();
std::source_location place_keeping_nothing();
std::source_location place_of_guard();
[[noreturn]] void raise_internal_failure();

constexpr const char* kSecret = "secret-token-4711";
const std::vector<std::string> kPanicKeys = {"event", "source", "at", "pid", "version"};

using testing::keys_of;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every line of the file parsed; a line that is no JSON object gives an empty list.
std::vector<bj::object> records_in(const std::string& text) {
  std::vector<bj::object> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string::npos) return {};
    auto parsed = common::json::parse(std::string_view(text).substr(start, feed + 1 - start));
    if (!parsed || !parsed->is_object()) return {};
    out.push_back(std::move(parsed->as_object()));
    start = feed + 1;
  }
  return out;
}

// The checks of a child process: the first failed one is named on standard
// error and its number is the process's exit code.
class ChildChecks {
 public:
  void check(bool ok, const char* what) {
    ++step_;
    if (!ok && failed_ == 0) {
      failed_ = step_;
      std::fprintf(stderr, "check %d failed: %s\n", step_, what);
    }
  }
  int exit_code() const { return failed_; }

 private:
  int step_ = 0;
  int failed_ = 0;
};

// A fresh profile folder for a child process's log.
fs::path fresh_profile() {
  std::string pattern = (fs::temp_directory_path() / "failure-hook-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::_Exit(90);
  return pattern;
}

struct PanicCase {
  const char* name;
  std::source_location (*place)();
  std::string source;
};

TEST(FailureHook, PanicLineNamesTheFilteredSourceAndNeverTheMessage) {
  const PanicCase cases[] = {
      {"spaces, drive colon and backslashes", &place_with_spaces_and_drive,
       "C\\Users\\WrenHollow\\engine\\src\\enginesession.cpp:77"},
      {"space in a folder name", &place_in_spaced_folder, "workdir/file-1.src:42"},
      {"accented folder name", &place_with_accented_folder, "D/projects//x.src:5"},
      {"more than 120 kept characters", &place_with_long_path, "/" + std::string(119, 'd') + ":9"},
      {"nothing kept", &place_keeping_nothing, ":3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogWatch log;
    internal_failure_hook(c.place(), kSecret);
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(keys_of(records[0]), kPanicKeys);
    EXPECT_EQ(records[0].at("event"), "panic");
    EXPECT_EQ(records[0].at("source"), bj::value(c.source));
    EXPECT_EQ(records[0].at("version"), "1.2.3-beta+5x64");
  }
  EXPECT_EQ(read_text(testing::log_file()).find(kSecret), std::string::npos);
}

// The hook that was in place before the engine's, standing in for the
// default report on standard error.
std::atomic<int> g_previous_calls{0};
std::string g_previous_what;  // written by the reporting thread, read after joining it
void counting_hook(const std::source_location&, const char* what) noexcept {
  ++g_previous_calls;
  g_previous_what = what ? what : "";
}

int reporting_process_checks() {
  ChildChecks checks;
  common::set_failure_hook(&counting_hook);
  install_failure_hook();
  install_failure_hook();  // a second install changes nothing

  // Before the session set the log up there is nowhere to write; the
  // previous hook still reports.
  common::report_failure(place_with_spaces_and_drive(), kSecret);
  checks.check(g_previous_calls == 1, "previous hook called for a failure before the log");

  const fs::path profile = fresh_profile();
  init_engine_log(profile, "3.1.4");

  // Raised on a worker thread, caught by an inner guard that passes it on and
  // by an outer one: reported where it was raised, once.
  std::thread raising([] {
    try {
      try {
        raise_internal_failure();
      } catch (...) {
        common::report_exception(std::current_exception());
        throw;
      }
    } catch (...) {
      common::report_exception(std::current_exception());
    }
  });
  raising.join();
  checks.check(g_previous_calls == 2, "previous hook called once for the internal failure");

  // Any other exception is reported by the guard that caught it, at the guard.
  std::thread guarded([] {
    try {
      throw std::out_of_range(kSecret);
    } catch (...) {
      common::report_exception(std::current_exception(), place_of_guard());
    }
  });
  guarded.join();
  checks.check(g_previous_calls == 3, "previous hook called for the guarded exception");
  checks.check(g_previous_what == kSecret, "previous hook receives the message");

  const std::string text = read_text(profile / "logs" / "agent-service.log");
  auto records = records_in(text);
  checks.check(records.size() == 2, "one line for each failure after the log was set up");
  if (records.size() == 2) {
    checks.check(keys_of(records[0]) == kPanicKeys, "members in order");
    checks.check(records[0].at("event") == "panic", "panic event");
    checks.check(records[0].at("source") == "engine/src/guardedstep.cpp:314", "raised at");
    checks.check(records[0].at("version") == "3.1.4", "version");
    checks.check(records[1].at("source") == "engine/src/requestguard.cpp:58", "caught at");
  }
  checks.check(text.find(kSecret) == std::string::npos, "no message in the log");
  fs::remove_all(profile);
  return checks.exit_code();
}

TEST(FailureHook, ReportsEachFailureOnceFromAnyThreadAndChains) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing installed yet
  EXPECT_EXIT(std::exit(reporting_process_checks()), ::testing::ExitedWithCode(0), "");
}

// A failure that ends the process: the terminate handler in place before the
// engine's checks the log and ends the child with the checks' outcome.
struct EscapeCase {
  const char* name;
  void (*escape)();
  const char* source;  ///< the expected "source"; null: any well-formed one
};

const EscapeCase* g_escape = nullptr;
fs::path g_escape_profile;

bool well_formed_source(const bj::value& source) {
  if (!source.is_string()) return false;
  std::string_view text = source.get_string();
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  if (sanitize_log_label(text.substr(0, colon), kPanicSourceLimit) != text.substr(0, colon)) return false;
  return text.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

[[noreturn]] void checking_terminate() {
  ChildChecks checks;
  const std::string text = read_text(g_escape_profile / "logs" / "agent-service.log");
  auto records = records_in(text);
  checks.check(records.size() == 1, "exactly one line");
  if (records.size() == 1) {
    checks.check(keys_of(records[0]) == kPanicKeys, "members in order");
    checks.check(records[0].at("event") == "panic", "panic event");
    checks.check(g_escape->source ? records[0].at("source") == g_escape->source
                                  : well_formed_source(records[0].at("source")),
                 "source");
  }
  checks.check(text.find(kSecret) == std::string::npos, "no message in the log");
  std::error_code ignored;
  fs::remove_all(g_escape_profile, ignored);
  std::_Exit(checks.exit_code());
}

void run_escape(const EscapeCase& escape) {
  g_escape = &escape;
  g_escape_profile = fresh_profile();
  init_engine_log(g_escape_profile, "3.1.4");
  std::set_terminate(&checking_terminate);
  install_failure_hook();
  std::thread worker(escape.escape);
  worker.join();
  std::_Exit(91);  // not reached: the escaped exception ends the process
}

TEST(FailureHook, FailureEndingTheProcessIsLoggedOnceBeforeThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EscapeCase cases[] = {
      {"an exception escapes a thread", [] { throw std::runtime_error(kSecret); }, nullptr},
      {"an internal failure escapes a thread", [] { raise_internal_failure(); },
       "engine/src/guardedstep.cpp:314"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(run_escape(c), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace brackmoor::engine

// Kept last: the line directives rename this file for what follows.
namespace brackmoor::engine {
namespace {
#line 77 "C:\\Users\\Wren Hollow\\engine\\src\\engine:session.cpp"
std::source_location place_with_spaces_and_drive() { return std::source_location::current(); }
#line 42 "work dir/file-1.src"
std::source_location place_in_spaced_folder() { return std::source_location::current(); }
#line 5 "D:/projects/\xc3\xa9/x.src"
std::source_location place_with_accented_folder() { return std::source_location::current(); }
#line 9 "/dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd/x.cpp"
std::source_location place_with_long_path() { return std::source_location::current(); }
#line 3 ": \xc3\xa9 :"
std::source_location place_keeping_nothing() { return std::source_location::current(); }
#line 58 "engine/src/request guard.cpp"
std::source_location place_of_guard() { return std::source_location::current(); }
#line 314 "engine/src/guarded step.cpp"
void raise_internal_failure() { common::fail_internal(kSecret); }
}  // namespace
}  // namespace brackmoor::engine
