#include "providers/native/cli_process.h"

#include "common/async/blocking_pool.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/testing/source_file.h"

#include <sys/prctl.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::Task;
using common::async::testing::kWaitBound;

constexpr std::uint64_t kLineLimit = 8'388'608;

std::string end_name(CliEndReason reason) {
  switch (reason) {
    case CliEndReason::Eof: return "end Eof";
    case CliEndReason::InvalidJson: return "end InvalidJson";
    case CliEndReason::LineTooLong: return "end LineTooLong";
    case CliEndReason::OutputLimit: return "end OutputLimit";
    case CliEndReason::InputFailed: return "end InputFailed";
    case CliEndReason::ReadFailed: return "end ReadFailed";
  }
  return "end ?";
}

/// A message as its compact JSON text, an end marker by its name.
std::string item_text(const CliOutput& item) {
  if (const auto* reason = std::get_if<CliEndReason>(&item)) return end_name(*reason);
  return common::json::to_string(std::get<bj::value>(item));
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

bool process_exists(std::uint32_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

/// The state letter of /proc/<pid>/stat (R, S, Z, ...); 0 once it is gone.
char process_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

/// A field of /proc/self/status in kB.
long own_status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

/// How a case reads the output (the parameter): through the reader task
/// and its queue, or as the owner, its batches read and parsed on the io
/// threads or on the blocking pool.
enum class Reading { ReaderTask, OwnerReads, OwnerReadsOnPool };

/// Every case runs in each of the three.
class CliProcessTest : public common::async::testing::AsyncTest, public ::testing::WithParamInterface<Reading> {
 protected:
  // A write to a program that closed its input is a failed write, as in the engine.
  CliProcessTest() { std::signal(SIGPIPE, SIG_IGN); }

  std::unique_ptr<CliProcess> start(CliCommand command, CliProcessOptions options = {}) {
    options.owner_reads = GetParam() != Reading::ReaderTask;
    if (GetParam() == Reading::OwnerReadsOnPool && !options.read_pool) options.read_pool = &runtime.blocking_pool();
    auto process = spawn_cli_process(runtime.executor(), command, options);
    if (!process) throw std::runtime_error("spawn failed: " + process.error().message());
    return std::move(*process);
  }
  std::unique_ptr<CliProcess> sh(std::string script, const CliProcessOptions& options = {}) {
    return start(CliCommand{"/bin/sh", {"-c", std::move(script)}}, options);
  }
  std::unique_ptr<CliProcess> peer(std::vector<std::string> arguments, const CliProcessOptions& options = {}) {
    arguments.insert(arguments.begin(), common::testing::source_file("providers/native/tests/cli_peer.py").string());
    return start(CliCommand{"python3", std::move(arguments)}, options);
  }

  /// The next item, waiting for it; nothing once the queue is closed.
  Task<std::optional<CliOutput>> next_item(CliProcess& process) {
    if (GetParam() != Reading::ReaderTask) {
      for (;;) {
        if (auto item = process.read_output()) {
          // A message lives in the reader's memory until the next read: kept, it is copied.
          if (const auto* message = std::get_if<bj::value>(&*item)) co_return CliOutput(bj::value(*message, {}));
          co_return item;
        }
        if (!co_await common::async::with_timeout(process.wait_output_quietly(), kWaitBound)) {
          throw std::runtime_error("no output in time");
        }
      }
    }
    auto& output = process.output();
    for (;;) {
      if (auto item = output.try_pop()) co_return item;
      if (output.finished()) co_return std::nullopt;
      if (!co_await common::async::with_timeout(output.wait_readable(), kWaitBound)) {
        throw std::runtime_error("no output in time");
      }
    }
  }

  /// The items up to and including the first end marker.
  std::vector<CliOutput> items_to_end(CliProcess& process) {
    return run([&]() -> Task<std::vector<CliOutput>> {
      std::vector<CliOutput> items;
      while (auto item = co_await next_item(process)) {
        const bool end = std::holds_alternative<CliEndReason>(*item);
        items.push_back(std::move(*item));
        if (end) break;
      }
      co_return items;
    }());
  }
  std::vector<std::string> texts_to_end(CliProcess& process) {
    std::vector<std::string> texts;
    for (const auto& item : items_to_end(process)) texts.push_back(item_text(item));
    return texts;
  }
  std::string next_text(CliProcess& process) {
    auto item = run(next_item(process));
    return item ? item_text(*item) : "closed";
  }

  bool write(CliProcess& process, const bj::value& message) {
    return run([&]() -> Task<bool> {
      auto input = process.input();
      co_return co_await write_json_line(input, message);
    }());
  }
  void stop(CliProcess& process) { run(process.stop()); }
  bool eventually(std::function<bool()> condition) {
    return run(common::async::testing::eventually(std::move(condition)));
  }
};

struct OutputCase {
  std::string name;
  std::string bytes;  // written by the program in one write
  bool skip_invalid_json;
  std::optional<std::uint64_t> output_limit;
  std::vector<std::string> expected;
};

TEST_P(CliProcessTest, OutputBecomesMessagesAndOneEndMarker) {
  const OutputCase cases[] = {
      {"crlf empty object", "{}\r\n", false, {}, {"{}", "end Eof"}},
      {"blank lines", "\n   \n\t\r\n{\"a\":1}\n \n", false, {}, {"{\"a\":1}", "end Eof"}},
      {"blank lines skipping", "\n   \n{\"a\":1}\n", true, {}, {"{\"a\":1}", "end Eof"}},
      {"plain words end it", "{\"a\":1}\nplain words\n{\"b\":2}\n", false, {}, {"{\"a\":1}", "end InvalidJson"}},
      {"plain words skipped", "plain words\n{\"b\":2}\n", true, {}, {"{\"b\":2}", "end Eof"}},
      {"last line without feed", "{\"a\":1}\n[2]", false, {}, {"{\"a\":1}", "[2]", "end Eof"}},
      {"invalid last line", "{\"a\":1}\n{", false, {}, {"{\"a\":1}", "end InvalidJson"}},
      {"invalid utf-8 replaced", "\"a\xff\"\n", false, {}, {"\"a\xef\xbf\xbd\"", "end Eof"}},
      {"invalid utf-8 between trimmed no-break spaces", "\xc2\xa0{\"a\":\"\xff\"}\xc2\xa0\n", false, {},
       {"{\"a\":\"\xef\xbf\xbd\"}", "end Eof"}},
      {"invalid utf-8 outside a string", "{\"a\":1}\xff\n{\"b\":2}\n", false, {}, {"end InvalidJson"}},
      {"lines after skipped ones", "{\"a\":\n\"\xff\" x\n{\"b\":\"\xfe\"}\n[1,\n[2]\n", true, {},
       {"{\"b\":\"\xef\xbf\xbd\"}", "[2]", "end Eof"}},
      {"two values on a line", "{} {}\n", false, {}, {"end InvalidJson"}},
      {"output of exactly the limit", "{\"a\":1}\n{\"b\":2}\n", false, 16, {"{\"a\":1}", "{\"b\":2}", "end Eof"}},
      {"a read past the limit is not handled", "{\"a\":1}\n{\"b\":2}\n", false, 15, {"end OutputLimit"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CliProcessOptions options;
    options.skip_invalid_json = row.skip_invalid_json;
    options.output_limit = row.output_limit;
    auto process = peer({"once", hex(row.bytes)}, options);
    EXPECT_EQ(texts_to_end(*process), row.expected);
    stop(*process);
  }
}

TEST_P(CliProcessTest, EarlierReadsAreHandledBeforeTheOutputLimit) {
  CliProcessOptions options;
  options.output_limit = 8;
  auto process = peer({"after-input", hex("{\"a\":1}\n"), hex("{}\n")}, options);
  EXPECT_EQ(next_text(*process), "{\"a\":1}");
  EXPECT_TRUE(write(*process, bj::object{}));
  EXPECT_EQ(next_text(*process), "end OutputLimit");
  stop(*process);
}

struct LineCase {
  std::uint64_t length;  // bytes before the line feed, a carriage return included
  std::string tail;
  bool delivered;
};

TEST_P(CliProcessTest, TheLineLimitHoldsAcrossManyReads) {
  const LineCase cases[] = {
      {kLineLimit, "lf", true},      {kLineLimit + 1, "lf", false},   {kLineLimit, "crlf", true},
      {kLineLimit + 1, "crlf", false}, {kLineLimit, "none", true}, {kLineLimit + 1, "none", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.length) + " " + row.tail);
    auto process = peer({"line", std::to_string(row.length), row.tail});
    auto items = items_to_end(*process);
    if (row.delivered) {
      ASSERT_EQ(items.size(), 2U);
      const auto* text = std::get<bj::value>(items[0]).if_string();
      ASSERT_NE(text, nullptr);
      const std::uint64_t quotes_and_return = row.tail == "crlf" ? 3 : 2;
      EXPECT_EQ(text->size(), row.length - quotes_and_return);
      EXPECT_EQ(item_text(items[1]), "end Eof");
    } else {
      ASSERT_EQ(items.size(), 1U);
      EXPECT_EQ(item_text(items[0]), "end LineTooLong");
    }
    stop(*process);
  }
}

TEST_P(CliProcessTest, AFloodWithoutLineFeedsCostsNoMoreThanTheLimit) {
  // Resets the peak resident size, so the peak below is this flood's.
  const bool peak_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const long before = own_status_kb("VmHWM");
  CliProcessOptions options;
  options.max_line_bytes = 1 << 20;
  auto process = peer({"flood"}, options);
  EXPECT_EQ(texts_to_end(*process), std::vector<std::string>{"end LineTooLong"});
  if (peak_reset) {
    EXPECT_LT(own_status_kb("VmHWM") - before, 32 * 1024);
  }
  stop(*process);
  // The flood ends by the kill, or by itself once the reader let go of its
  // pipe, whichever came first.
  EXPECT_TRUE(process->exit_status().has_value());
}

TEST_P(CliProcessTest, MoreLinesThanTheQueueHoldsArriveWholeAndInOrder) {
  // Read at once, three times the queue's room: the reader queues what fits
  // and waits for room for the rest, losing and reordering nothing.
  const std::size_t count = 3 * kCliOutputQueueItems;
  auto process = peer({"count", std::to_string(count)});
  const std::vector<std::string> texts = texts_to_end(*process);
  ASSERT_EQ(texts.size(), count + 1);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(texts[i], "[" + std::to_string(i) + "]");
  EXPECT_EQ(texts.back(), "end Eof");
  stop(*process);
}

TEST_P(CliProcessTest, AnOwnerThatStopsReadingHoldsTheProgramBack) {
  if (GetParam() == Reading::ReaderTask) GTEST_SKIP() << "the owner's reading";
  // About 4 MB at once: far more than the pipe and the batches read ahead.
  const std::size_t count = 400'000;
  auto process = peer({"count", std::to_string(count)});
  EXPECT_EQ(next_text(*process), "[0]");
  // A reading that did not stop at its bound would take the rest, and the
  // program, done writing, would have exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(process_state(*process->pid()), 'Z');
  const std::vector<std::string> texts = texts_to_end(*process);
  ASSERT_EQ(texts.size(), count);
  for (std::size_t i = 1; i < count; ++i) ASSERT_EQ(texts[i - 1], "[" + std::to_string(i) + "]");
  EXPECT_EQ(texts.back(), "end Eof");
  stop(*process);
}

TEST_P(CliProcessTest, AReadingWhoseJobIsLostEndsTheOutput) {
  if (GetParam() != Reading::OwnerReadsOnPool) GTEST_SKIP() << "the reading on a pool";
  common::async::BlockingPool pool(1);
  CliProcessOptions options;
  options.read_pool = &pool;
  // The second write is more than a read parsed where it was read, so it
  // goes to the pool.
  const std::string long_line = "\"" + std::string(20'000, 'x') + "\"\n";
  auto process = peer({"after-input", hex("{\"a\":1}\n"), hex(long_line)}, options);
  EXPECT_EQ(next_text(*process), "{\"a\":1}");
  // A stopped pool drops the next job unrun: the owner sees the output end
  // instead of waiting for lines that will never be read.
  pool.stop();
  EXPECT_TRUE(write(*process, bj::object{}));
  EXPECT_EQ(next_text(*process), "end ReadFailed");
  stop(*process);
}

TEST_P(CliProcessTest, LinesGoOutCompactInOrderAndTheWriterEndsWithAFailedWrite) {
  auto echo = peer({"echo"});
  const bj::value first = common::testing::parse(R"({"b":1,"a":"two\nlines","c":[true,null]})");
  EXPECT_TRUE(write(*echo, first));
  EXPECT_TRUE(write(*echo, bj::value("second")));
  EXPECT_EQ(next_text(*echo), R"({"got":"{\"b\":1,\"a\":\"two\\nlines\",\"c\":[true,null]}\n"})");
  EXPECT_EQ(next_text(*echo), R"({"got":"\"second\"\n"})");
  stop(*echo);

  // Queued is not written: a program that stops reading takes lines until its pipe is full.
  auto deaf = sh("exec sleep 600");
  const bj::value line(std::string(1024, 'x'));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write(*deaf, line));
  stop(*deaf);

  auto closed = sh("exec 0<&-; echo '{}'; exec sleep 600");
  EXPECT_EQ(next_text(*closed), "{}");
  EXPECT_TRUE(write(*closed, bj::object{}));
  EXPECT_EQ(next_text(*closed), "end InputFailed");
  EXPECT_FALSE(write(*closed, bj::object{}));
  stop(*closed);
}

TEST_P(CliProcessTest, AnExitedProgramKeepsItsCode) {
  auto process = sh("exit 7");
  EXPECT_EQ(texts_to_end(*process), std::vector<std::string>{"end Eof"});
  const std::uint32_t pid = *process->pid();
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));
  stop(*process);
  EXPECT_EQ(process->exit_status(), (common::os::ExitStatus{7, std::nullopt}));
  EXPECT_FALSE(process_exists(pid));
}

class CliProcessGroupTest : public CliProcessTest {
 protected:
  // Members that outlive their leader come back to this process, as to the engine.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  /// A program that outlives SIGTERM, saying so on its output, with a child
  /// that ignores it; the program reports that child.
  std::unique_ptr<CliProcess> stubborn(std::uint32_t& grandchild) {
    auto process = sh(R"(trap 'echo "{\"term\":true}"' TERM
(trap '' TERM; exec sleep 600) &
echo "{\"grandchild\":$!}"
while :; do wait; done)");
    const auto report = common::testing::parse(next_text(*process));
    grandchild = static_cast<std::uint32_t>(report.at("grandchild").to_number<std::int64_t>());
    EXPECT_TRUE(process_exists(grandchild));
    return process;
  }
};

TEST_P(CliProcessGroupTest, StopEndsTheGroupAndLeavesNoZombie) {
  std::uint32_t grandchild = 0;
  auto process = stubborn(grandchild);
  const std::uint32_t pid = *process->pid();
  stop(*process);
  EXPECT_EQ(process->exit_status(), (common::os::ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(process_exists(grandchild));
  // Every holder of the output pipe is gone, so the output ends; no SIGTERM came first.
  EXPECT_EQ(texts_to_end(*process), std::vector<std::string>{"end Eof"});
}

TEST_P(CliProcessGroupTest, ConcurrentStopsActOnce) {
  std::uint32_t grandchild = 0;
  auto process = stubborn(grandchild);
  auto first = boost::asio::co_spawn(runtime.make_strand(), process->stop(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime.make_strand(), process->stop(), boost::asio::use_future);
  first.get();
  second.get();
  EXPECT_EQ(process->exit_status(), (common::os::ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(process_exists(grandchild));
  stop(*process);
  EXPECT_EQ(process->exit_status(), (common::os::ExitStatus{std::nullopt, SIGKILL}));
}

TEST_P(CliProcessGroupTest, DroppingTheProcessKillsItsGroup) {
  std::uint32_t grandchild = 0;
  auto process = stubborn(grandchild);
  const std::uint32_t pid = *process->pid();
  auto input = process->input();
  process.reset();
  EXPECT_TRUE(eventually([&] { return !process_exists(pid) && !process_exists(grandchild); }));
  // The writer ended with it, though a copy of the sender is left.
  EXPECT_TRUE(eventually([&] { return !input.receiver_alive(); }));
  EXPECT_FALSE(run(write_json_line(input, bj::value("late"))));
}

TEST_P(CliProcessTest, TheProgramRunsWithItsEnvironmentAndFolder) {
  ::setenv("BRACKMOOR_CLI_TEST_REMOVED", "gone", 1);
  ::setenv("BRACKMOOR_CLI_TEST_KEPT", "kept", 1);
  const fs::path folder = fs::temp_directory_path();
  CliProcessOptions options;
  options.env_remove = {"BRACKMOOR_CLI_TEST_REMOVED", "BRACKMOOR_CLI_TEST_SET"};
  options.env_set = {{"BRACKMOOR_CLI_TEST_SET", "one"}, {"BRACKMOOR_CLI_TEST_SET", "two"}};
  options.working_dir = folder;
  auto process = peer({"environment", "BRACKMOOR_CLI_TEST_REMOVED", "BRACKMOOR_CLI_TEST_KEPT",
                       "BRACKMOOR_CLI_TEST_SET"},
                      options);
  const auto report = common::testing::parse(next_text(*process));
  EXPECT_EQ(report.at("cwd").as_string(), fs::canonical(folder).string());
  EXPECT_EQ(common::json::to_string(report.at("env")),
            R"({"BRACKMOOR_CLI_TEST_REMOVED":null,"BRACKMOOR_CLI_TEST_KEPT":"kept","BRACKMOOR_CLI_TEST_SET":"two"})");
  stop(*process);
  ::unsetenv("BRACKMOOR_CLI_TEST_REMOVED");
  ::unsetenv("BRACKMOOR_CLI_TEST_KEPT");

  // No shell stands between: what a shell would expand arrives as written.
  const std::string loaded = "\"$HOME & `id` | ;\"";
  auto command = cli_command("printf", {"%s\\n", loaded});
  ASSERT_TRUE(command);
  auto printed = start(*command);
  EXPECT_EQ(next_text(*printed), loaded);
  stop(*printed);

  auto missing = spawn_cli_process(runtime.executor(), CliCommand{"/nonexistent/provider", {}}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

std::string reading_name(const ::testing::TestParamInfo<Reading>& info) {
  switch (info.param) {
    case Reading::ReaderTask: return "ReaderTask";
    case Reading::OwnerReads: return "OwnerReads";
    case Reading::OwnerReadsOnPool: return "OwnerReadsOnPool";
  }
  return "Unknown";
}

const auto kReadings = ::testing::Values(Reading::ReaderTask, Reading::OwnerReads, Reading::OwnerReadsOnPool);
INSTANTIATE_TEST_SUITE_P(Reading, CliProcessTest, kReadings, reading_name);
INSTANTIATE_TEST_SUITE_P(Reading, CliProcessGroupTest, kReadings, reading_name);

}  // namespace
}  // namespace brackmoor::providers
