// The link's stream tasks: reading lines at the size limit, the reader's
// routing of each message, and the writer's order and failure.
#include "engine/link/desktop_link_tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/link/link_streams.h"
#include "engine/link/window_events.h"
#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

namespace async = common::async;
using testing::EngineTest;
using testing::finish;
using testing::LogWatch;
using testing::ShellPeer;
using testing::wait_until;

constexpr const char* kBusyNative =
    "{\"type\":\"result\",\"id\":%ID%,\"error\":\"The native service is busy. Try this action again "
    "shortly.\"}\n";

std::string busy_native(std::uint64_t id) {
  std::string line = kBusyNative;
  line.replace(line.find("%ID%"), 4, std::to_string(id));
  return line;
}

// A line of exactly `bytes` bytes, line feed included, holding one object.
std::string object_line(std::size_t bytes) {
  const std::string head = "{\"type\":\"cursor\",\"pad\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// ---------------------------------------------------------------------------
// Reading lines

enum class Source { Pipe, RegularFile };

void PrintTo(Source source, std::ostream* out) { *out << (source == Source::Pipe ? "pipe" : "regular file"); }

struct ReadCase {
  const char* name;
  std::string input;
  /// Lines expected, then the final outcome: "" for end of input, else the failure text.
  std::vector<std::string> lines;
  std::string end;
};

std::vector<ReadCase> read_cases() {
  std::string at_limit = object_line(kLineLimit);
  std::string past_limit = object_line(kLineLimit + 1);
  // Long lines are read straight onto their own end, past the chunk buffer;
  // whatever follows their line feed in the same read must still come next.
  std::string long_a = object_line(3 * 1024 * 1024 + 17);
  std::string long_b = object_line(1536 * 1024 + 3);
  std::string long_unfinished = long_a.substr(0, long_a.size() - 1);
  return {
      {"one line then end", "{}\n", {"{}\n"}, ""},
      {"carriage return kept for the parser", "{\"type\":\"screen\"}\r\n", {"{\"type\":\"screen\"}\r\n"}, ""},
      {"two lines in one read", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}\n", "{\"b\":2}\n"}, ""},
      {"nothing at all", "", {}, ""},
      {"ends inside a line", "{\"a\":1}\n{", {"{\"a\":1}\n"}, "Incomplete desktop message."},
      {"long and short lines mixed", long_a + "{}\n" + long_b + long_b + "{\"c\":3}\n",
       {long_a, "{}\n", long_b, long_b, "{\"c\":3}\n"}, ""},
      {"ends inside a long line", "{}\n" + long_unfinished, {"{}\n"}, "Incomplete desktop message."},
      {"line of exactly the limit", at_limit, {at_limit}, ""},
      {"one byte past the limit", past_limit, {}, "Desktop message exceeds its size limit."},
  };
}

class DesktopLineReading : public EngineTest, public ::testing::WithParamInterface<Source> {
 protected:
  void SetUp() override { testing::ignore_sigpipe(); }

  // The descriptor to read `input` from; a writer thread feeds a pipe.
  int open_source(const std::string& input) {
    if (GetParam() == Source::RegularFile) {
      std::string pattern = (std::filesystem::temp_directory_path() / "engine-line-XXXXXX").string();
      int fd = ::mkstemp(pattern.data());
      if (fd < 0) throw std::runtime_error("mkstemp failed");
      ::unlink(pattern.c_str());
      std::string_view rest = input;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) throw std::runtime_error("write failed");
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::lseek(fd, 0, SEEK_SET);
      return fd;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    writer_ = std::thread([fd = fds[1], &input] {
      std::string_view rest = input;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;  // the reader stopped reading
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    return fds[0];
  }

  void TearDown() override {
    if (writer_.joinable()) writer_.join();
  }

  std::thread writer_;
};

Task<std::vector<DesktopLineReader::Outcome>> read_all(FdStream& stream, async::CancellationToken cancel) {
  DesktopLineReader reader(stream, std::move(cancel));
  std::vector<DesktopLineReader::Outcome> outcomes;
  for (;;) {
    outcomes.push_back(co_await reader.read_line());
    if (!std::holds_alternative<DesktopLineReader::Line>(outcomes.back())) co_return outcomes;
  }
}

TEST_P(DesktopLineReading, YieldsLinesUpToTheLimitThenTheEnd) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<DesktopLineReader::Outcome> outcomes;
    {
      FdStream stream(runtime.executor(), runtime.blocking_pool(), open_source(c.input));
      outcomes = run(read_all(stream, async::CancellationToken()));
    }  // closing the stream releases a writer stuck on a full pipe
    if (writer_.joinable()) writer_.join();

    ASSERT_EQ(outcomes.size(), c.lines.size() + 1);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      auto* line = std::get_if<DesktopLineReader::Line>(&outcomes[i]);
      ASSERT_NE(line, nullptr);
      EXPECT_TRUE(line->bytes == c.lines[i]) << "line " << i << " differs";
    }
    if (c.end.empty()) {
      EXPECT_TRUE(std::holds_alternative<DesktopLineReader::EndOfInput>(outcomes.back()));
    } else {
      auto* failure = std::get_if<DesktopLineReader::ReadFailure>(&outcomes.back());
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->text, c.end);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, DesktopLineReading, ::testing::Values(Source::Pipe, Source::RegularFile),
                         [](const auto& info) {
                           return info.param == Source::Pipe ? "Pipe" : "RegularFile";
                         });

using LineReaderCancel = EngineTest;

TEST_F(LineReaderCancel, WaitingOnAQuietPipeEndsWhenCancelled) {
  ShellPeer shell;
  FdStream stream(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input());
  async::CancellationToken cancel;
  DesktopLineReader reader(stream, cancel);
  auto outcome = start(reader.read_line());
  EXPECT_FALSE(testing::is_ready(outcome));
  cancel.cancel();
  EXPECT_TRUE(std::holds_alternative<DesktopLineReader::Cancelled>(finish(outcome)));
}

// ---------------------------------------------------------------------------
// The reader's routing and the writer, over pipes

class LinkTasks : public EngineTest {
 protected:
  LinkTasks()
      : handle(create_desktop_link(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input(),
                                   shell.take_engine_output())) {}

  ~LinkTasks() override { run(handle.close_and_join()); }

  DesktopLinkPtr link() const { return handle.link; }

  static bj::object invoke(std::uint64_t id) {
    return bj::object{{"type", "invoke"},
                      {"id", id},
                      {"window", "main"},
                      {"channel", "brackmoor:invoke"},
                      {"method", "state"}};
  }

  // Fills the inbound queue with requests nobody takes.
  void fill_inbound(std::uint64_t first_id) {
    for (std::uint64_t i = 0; i < kInboundItems; ++i) shell.send(invoke(first_id + i));
  }

  // Every item queued for the session so far (the reader may still add more).
  std::vector<InboundItem> drain_inbound() {
    std::vector<InboundItem> items;
    while (auto item = handle.inbound().try_pop()) items.push_back(std::move(*item));
    return items;
  }

  ShellPeer shell;
  DesktopLinkHandle handle;
};

TEST_F(LinkTasks, FullInboundQueueAnswersRequestsBusyButStillStoresQuitAndCloseNotices) {
  LogWatch log;
  fill_inbound(100);
  shell.send({{"type", "app-quit"}});
  shell.send({{"type", "window-event"}, {"event", "close"}, {"window", "main"}});
  shell.send(invoke(12));
  shell.send({{"type", "invoke"}, {"id", "x"}});  // no usable id: nothing to answer
  shell.send({{"type", "screen"}});               // coalescable: dropped at once
  shell.send({{"type", "asset"}, {"id", 13}});

  EXPECT_EQ(shell.read_line(), busy_native(12));
  EXPECT_EQ(shell.read_line(), busy_native(13));

  auto quit = take_host_notice(*link());
  ASSERT_TRUE(quit);
  EXPECT_EQ(common::json::string_member(*quit, "type"), "app-quit");
  auto close = take_host_notice(*link());
  ASSERT_TRUE(close);
  EXPECT_EQ(common::json::string_member(*close, "event"), "close");

  auto items = drain_inbound();
  ASSERT_EQ(items.size(), kInboundItems);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(common::json::as_u64_id(items[i].message.if_contains("id")), 100 + i);
  }
  EXPECT_EQ(log.events(),
            (std::vector<std::pair<std::string, std::string>>{{"host-request-skipped", "busy-without-id"}}));
  EXPECT_FALSE(desktop_link_closed(*link()));
}

// The one test that waits out the reader's real two seconds for a notice.
TEST_F(LinkTasks, OrdinaryNoticeIsDroppedAfterWaitingForASlot) {
  LogWatch log;
  fill_inbound(100);
  shell.send({{"type", "cursor"}, {"x", 1}});
  shell.send(invoke(14));
  // The reader answers 14 only after it has given up on the notice.
  EXPECT_EQ(shell.read_line(), busy_native(14));
  EXPECT_EQ(log.count("host-notice-skipped", "engine-busy"), 1u);
  auto items = drain_inbound();
  EXPECT_EQ(items.size(), kInboundItems);
  for (const auto& item : items) EXPECT_EQ(common::json::string_member(item.message, "type"), "invoke");
}

TEST_F(LinkTasks, OrdinaryNoticeTakesASlotThatFreesWhileItWaits) {
  LogWatch log;
  fill_inbound(100);
  shell.send(invoke(99));
  EXPECT_EQ(shell.read_line(), busy_native(99));  // the queue is full now
  shell.send({{"type", "cursor"}, {"x", 1}});
  ASSERT_TRUE(handle.inbound().try_pop());  // frees one slot, before or while the reader waits
  shell.send(invoke(15));
  EXPECT_EQ(shell.read_line(), busy_native(15));
  auto items = drain_inbound();
  ASSERT_EQ(items.size(), kInboundItems);
  EXPECT_EQ(common::json::string_member(items.back().message, "type"), "cursor");
  EXPECT_EQ(log.count("host-notice-skipped", "engine-busy"), 0u);
}

TEST_F(LinkTasks, BootstrapIsTheFirstItemAndItemsHoldTheirLineBytes) {
  const std::string bootstrap = "{\"type\":\"bootstrap\",\"masterKey\":\"AAAA\",\"profile\":\"/p\"}\n";
  shell.send_raw(bootstrap);
  shell.send({{"type", "screen"}, {"monitors", bj::array()}});
  auto first = run(handle.inbound().pop());
  ASSERT_TRUE(first);
  EXPECT_EQ(common::json::string_member(first->message, "type"), "bootstrap");
  EXPECT_EQ(common::json::string_member(first->message, "masterKey"), "AAAA");
  EXPECT_EQ(first->permits.count(), bootstrap.size());
  auto second = run(handle.inbound().pop());
  ASSERT_TRUE(second);
  EXPECT_EQ(common::json::string_member(second->message, "type"), "screen");
}

TEST_F(LinkTasks, LineAtTheLimitIsRoutedAndOneByteMoreClosesTheLink) {
  std::string at_limit = object_line(kLineLimit);
  std::thread writer([&] {
    shell.send_raw(at_limit);
    shell.send_raw(object_line(kLineLimit + 1));
  });
  auto item = run(handle.inbound().pop());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->permits.count(), kLineLimit);
  item.reset();
  writer.join();
  EXPECT_FALSE(run(handle.inbound().pop()));  // the reader ended
  EXPECT_EQ(desktop_link_close_reason(*link()), "host-read-error");
}

struct EndCase {
  const char* name;
  std::string input;
  bool close_input;
  std::size_t items;
  const char* reason;
};

TEST(LinkReaderEnds, EachEndOfInputRecordsItsReason) {
  const EndCase cases[] = {
      {"end after a complete line", "{\"type\":\"cursor\"}\n", true, 1, "host-eof"},
      {"end inside a line", "{\"type\":\"cursor\"}\n{\"type\"", true, 1, "host-read-error"},
      {"array, later lines never read", "{\"type\":\"cursor\"}\n[]\n{\"type\":\"cursor\"}\n", false, 1,
       "host-malformed"},
      {"two objects on a line", "{} {}\n{\"type\":\"cursor\"}\n", false, 0, "host-malformed"},
      {"nesting past 128 levels", "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}\n", false, 0,
       "host-malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::async::Runtime runtime{common::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    ShellPeer shell;
    auto handle = create_desktop_link(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input(),
                                      shell.take_engine_output());
    shell.send_raw(c.input);
    if (c.close_input) shell.close_input();
    std::size_t items = 0;
    while (runtime.block_on(handle.inbound().pop())) ++items;
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(desktop_link_close_reason(*handle.link), c.reason);
    runtime.block_on(handle.close_and_join());
  }
}

// Threads of this process named `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Large lines are written on the writer's own thread, small ones where they
// were queued, and the order holds across both; the thread ends with the
// link whether the session closes and joins it or only drops its handle,
// and a large line queued just before the engine closes the link still
// reaches the shell.
TEST(LinkWriterThread, LargeAndSmallLinesKeepTheirOrderAndTheThreadEndsWithTheLink) {
  common::async::Runtime runtime{common::async::RuntimeOptions{.io_threads = 1, .blocking_threads = 2}};
  ASSERT_EQ(threads_named("brackmoor-out"), 0u);
  const std::string large(100'000, 'x');
  auto sends = [&large](DesktopLinkPtr link, int from, int to) -> Task<Status> {
    for (int n = from; n <= to; ++n) {
      bj::object message;  // named: see the note on temporaries in co_await
      message["n"] = n;
      if (n % 2 == 0) message["text"] = large;
      auto sent = co_await send_desktop_message(link, std::move(message));
      if (!sent) co_return sent;
    }
    co_return Status{};
  };
  auto line = [&large](int n) {
    return "{\"n\":" + std::to_string(n) + (n % 2 == 0 ? ",\"text\":\"" + large + "\"" : std::string()) + "}\n";
  };
  for (const bool joined : {true, false}) {
    SCOPED_TRACE(joined ? "closed and joined" : "handle dropped");
    ShellPeer shell;
    {
      auto handle = create_desktop_link(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input(),
                                        shell.take_engine_output());
      ASSERT_TRUE(wait_until([] { return threads_named("brackmoor-out") == 1; }));
      ASSERT_TRUE(runtime.block_on(sends(handle.link, 1, 5)));
      for (int n = 1; n <= 5; ++n) EXPECT_TRUE(shell.read_line() == line(n)) << "line " << n << " differs";
      ASSERT_TRUE(runtime.block_on(sends(handle.link, 6, 6)));
      close_desktop_link(*handle.link);
      if (joined) {
        runtime.block_on(handle.close_and_join());
        EXPECT_EQ(threads_named("brackmoor-out"), 0u);
      }
    }
    EXPECT_TRUE(wait_until([] { return threads_named("brackmoor-out") == 0; }));
    EXPECT_TRUE(shell.read_line() == line(6));
  }
}

TEST_F(LinkTasks, WriterKeepsOrderAndAFailedWriteClosesTheLink) {
  auto sends = [](DesktopLinkPtr link) -> Task<Status> {
    for (int i = 1; i <= 3; ++i) {
      bj::object message;  // named: see the note on temporaries in co_await
      message["n"] = i;
      auto sent = co_await send_desktop_message(link, std::move(message));
      if (!sent) co_return sent;
    }
    co_return Status{};
  };
  ASSERT_TRUE(run(sends(link())));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(shell.read_line(), "{\"n\":" + std::to_string(i) + "}\n");

  shell.close_output();
  ASSERT_TRUE(run(send_desktop_message(link(), bj::object{{"n", 4}})));
  ASSERT_TRUE(wait_until([&] { return desktop_link_closed(*link()); }));
  EXPECT_EQ(desktop_link_close_reason(*link()), "host-write-failed");
  auto after = run(send_desktop_message(link(), bj::object{{"n", 5}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), CoreError::service("Native desktop host disconnected."));
}

// A large line fails on the writer's thread as a small one fails on the
// writer: the link closes with the same reason.
TEST_F(LinkTasks, ALargeWriteThatFailsClosesTheLinkAsASmallOneDoes) {
  shell.close_output();
  bj::object message;
  message["text"] = std::string(100'000, 'x');
  ASSERT_TRUE(run(send_desktop_message(link(), std::move(message))));
  ASSERT_TRUE(wait_until([&] { return desktop_link_closed(*link()); }));
  EXPECT_EQ(desktop_link_close_reason(*link()), "host-write-failed");
}

// Large frames reuse one buffer after it is written: each line must carry
// its own bytes only, whether the next is larger or smaller.
TEST_F(LinkTasks, LargeFramesInTurnCarryOnlyTheirOwnBytes) {
  const std::vector<std::pair<std::size_t, char>> frames = {
      {300'000, 'a'}, {100'000, 'b'}, {700'000, 'c'}, {70'000, 'd'}, {20, 'e'}};
  for (const auto& [bytes, fill] : frames) {
    bj::object message;
    message["text"] = std::string(bytes, fill);
    ASSERT_TRUE(run(send_desktop_message(link(), std::move(message))));
    EXPECT_TRUE(shell.read_line() == "{\"text\":\"" + std::string(bytes, fill) + "\"}\n")
        << "frame of " << bytes << " bytes differs";
  }
}

// A large reply still queued behind a line being written lets the small
// replies queued after it go first, up to the next large line, which keeps
// its place, as every event does; every line arrives whole, a large one
// split over many writes as the shell makes room, whether it was written as
// a tree or around a shared text.
TEST_F(LinkTasks, SmallRepliesPassAQueuedLargeReplyUpToTheNextLargeLine) {
  const std::string big(4 << 20, 'x');
  const std::string reply_text(3 << 20, 's');
  const auto shared = std::make_shared<const std::string>("\"" + reply_text + "\"");
  const std::string event_text(200'000, 'e');
  struct Case {
    const char* name;
    bool shared_reply;
  };
  for (const Case& c : {Case{"a reply as a tree", false}, Case{"a reply around a shared text", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(send_desktop_message(link(), bj::object{{"text", big}})));
    ASSERT_TRUE(wait_until([&] { return link()->writer_waiting.load(); }));
    Result<common::json::OutgoingValue> large = common::json::OutgoingValue(bj::value(bj::string(reply_text)));
    if (c.shared_reply) large = common::json::OutgoingValue(common::json::WrittenJson{.text = {}, .shared = shared});
    EXPECT_TRUE(run(send_invoke_reply(link(), 1, std::move(large))));
    EXPECT_TRUE(run(send_desktop_message(link(), bj::object{{"n", 2}})));
    EXPECT_TRUE(run(send_invoke_reply(link(), 3, std::unexpected(CoreError::invalid("Unknown setting.")))));
    EXPECT_TRUE(run(send_desktop_message(link(), bj::object{{"text", event_text}})));
    EXPECT_TRUE(run(send_invoke_reply(link(), 5, common::json::OutgoingValue(bj::value(5)))));
    EXPECT_TRUE(shell.read_line() == "{\"text\":\"" + big + "\"}\n");
    EXPECT_EQ(shell.read_line(), "{\"type\":\"result\",\"id\":3,\"error\":\"Unknown setting.\"}\n");
    EXPECT_TRUE(shell.read_line() == "{\"type\":\"result\",\"id\":1,\"value\":" + *shared + "}\n");
    EXPECT_EQ(shell.read_line(), "{\"n\":2}\n");
    EXPECT_TRUE(shell.read_line() == "{\"text\":\"" + event_text + "\"}\n");
    EXPECT_EQ(shell.read_line(), "{\"type\":\"result\",\"id\":5,\"value\":5}\n");
  }
  EXPECT_FALSE(desktop_link_closed(*link()));
}

// What a large write leaves is let go off the writer's path: a small reply
// queued behind a large one goes out while the large one's text is still
// being freed (its release held here until the small reply has arrived).
TEST_F(LinkTasks, ASmallReplyBehindALargeOneGoesOutWhileTheLargeTextIsFreed) {
  std::atomic<bool> let_go{false};
  std::atomic<bool> freed{false};
  const std::string text = "\"" + std::string(3 << 20, 'v') + "\"";
  auto view = std::shared_ptr<const std::string>(new std::string(text), [&](const std::string* held) {
    // Bounded, so that a writer that waits for it still ends the test.
    (void)wait_until([&] { return let_go.load(); });
    delete held;
    freed = true;
  });
  struct LetGo {
    std::atomic<bool>& flag;
    ~LetGo() { flag = true; }
  } let_go_at_end{let_go};
  EXPECT_TRUE(run(send_invoke_reply(
      link(), 1, common::json::OutgoingValue(common::json::WrittenJson{.text = {}, .shared = view}))));
  view.reset();
  ASSERT_TRUE(wait_until([&] { return link()->writer_waiting.load(); }));
  EXPECT_TRUE(run(send_invoke_reply(link(), 2, common::json::OutgoingValue(bj::value(2)))));
  EXPECT_TRUE(shell.read_line() == "{\"type\":\"result\",\"id\":1,\"value\":" + text + "}\n");
  EXPECT_EQ(shell.read_line(), "{\"type\":\"result\",\"id\":2,\"value\":2}\n");
  EXPECT_FALSE(freed.load()) << "the small reply waited for the large text's release";
  let_go = true;
  EXPECT_TRUE(wait_until([&] { return freed.load(); }));
}

// While the writer waits for a shell that does not read, a flood of deltas
// from two messages waits as one frame per message, and a reply queued in
// the middle keeps its place between the halves.
TEST_F(LinkTasks, AFloodOfDeltasWaitsAsOneFramePerMessageInOrder) {
  const std::string big(4 << 20, 'x');
  ASSERT_TRUE(run(send_desktop_message(link(), bj::object{{"text", big}})));
  ASSERT_TRUE(wait_until([&] { return link()->writer_waiting.load(); }));

  constexpr int kDeltas = 100'000;
  const std::string cycle = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string expected[2][2];  // by half, by message
  for (int i = 0; i < kDeltas; ++i) {
    if (i == kDeltas / 2) {
      ASSERT_TRUE(run(send_desktop_message(link(), bj::object{{"n", 1}})));
    }
    const int message = i % 2;
    const std::string text(1, cycle[(i / 2) % cycle.size()]);
    expected[i >= kDeltas / 2][message] += text;
    bj::object delta{{"type", "delta"}, {"delta", text}, {"chatId", "c1"}, {"messageId", message ? "m2" : "m1"}};
    ASSERT_EQ(emit_window_event(*link(), "main", "brackmoor:event", std::move(delta), false), Result<bool>(true));
  }
  EXPECT_FALSE(desktop_link_closed(*link()));

  auto line = [](std::string_view message, const std::string& text) {
    bj::object value{{"type", "delta"}, {"delta", text}, {"chatId", "c1"}, {"messageId", message}};
    return common::json::to_string(bj::object{
               {"type", "event"}, {"window", "main"}, {"channel", "brackmoor:event"}, {"value", std::move(value)}}) +
           "\n";
  };
  EXPECT_TRUE(shell.read_line() == "{\"text\":\"" + big + "\"}\n");
  EXPECT_EQ(shell.read_line(), line("m1", expected[0][0]));
  EXPECT_EQ(shell.read_line(), line("m2", expected[0][1]));
  EXPECT_EQ(shell.read_line(), "{\"n\":1}\n");
  EXPECT_EQ(shell.read_line(), line("m1", expected[1][0]));
  EXPECT_EQ(shell.read_line(), line("m2", expected[1][1]));

  // A shell that keeps up gets each delta as it came.
  for (const char* text : {"p", "q"}) {
    bj::object delta{{"type", "delta"}, {"delta", text}, {"chatId", "c1"}, {"messageId", "m1"}};
    ASSERT_EQ(emit_window_event(*link(), "main", "brackmoor:event", std::move(delta), false), Result<bool>(true));
    EXPECT_EQ(shell.read_line(), line("m1", text));
  }
}

}  // namespace
}  // namespace brackmoor::engine
