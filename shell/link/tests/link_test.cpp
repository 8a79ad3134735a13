/*
 * Exercises the line assembler on its own, the recognition of long lines, and the whole link over
 * two pipes with the test in the engine's place. Bytes written to the output pipe are cut into
 * lines on the engine thread and end at a pending call, at the recording window side or in a long
 * value's pieces; what the shell sends comes out of the input pipe. Because results arrive on
 * another thread, the recorders guard them with a mutex, and the test waits on condition variables
 * for at most ten seconds.
 */
#include "common/json/json.h"
#include "common/text/text.h"
#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"
#include "shell/link/engine_reader.h"
#include "shell/link/engine_thread.h"
#include "shell/link/host_request_handler.h"
#include "shell/link/native_frames.h"
#include "shell/link/stop_engine.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::shell {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(AppLineAssembler, EndsTheLinkOnLongIncompleteOrNonUtf8Lines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // whole lines taken, in order
    std::string failure;             // the text that ended the link, if any
  };
  // The limit counts the line feed: 67,108,863 characters and the feed make exactly 67,108,864
  // bytes and pass, while one character more is refused.
  const std::string at_limit = std::string(kAppLineLimit - 1, 'x') + "\n";
  const std::string past_limit = std::string(kAppLineLimit, 'x') + "\n";
  // In the split character's case the first read ends in two bytes of a four-byte character, so
  // only the 6 bytes before it are checked and the next check resumes there. A lone 0xFF at the
  // end of a read also looks like the start of a longer character, so it is found bad only with
  // the next bytes. In the case that also passes the limit, the length is tested before the
  // encoding, hence the too-long text.
  const Case cases[] = {
      {"split across reads", {"{\"a\"", ":1}\n{}\n"}, {"{\"a\":1}\n", "{}\n"}, ""},
      {"exactly the limit with its line feed", {at_limit}, {at_limit}, ""},
      {"one byte past the limit", {past_limit}, {}, std::string(kAppMessageTooLongText)},
      {"invalid UTF-8", {"{\"a\":\"\xff\"}\n"}, {}, std::string(kInvalidAppEncodingText)},
      // A line is checked as it arrives; a character cut between two reads is whole.
      {"a character split across reads",
       {"{\"a\":\"\xf0\x9f", "\x98\x80\"}\n"},
       {"{\"a\":\"\xf0\x9f\x98\x80\"}\n"},
       ""},
      {"a bad byte in an earlier read, reported where the line ends",
       {"{\"a\":\"\xff", std::string(100, 'x'), "\"}\n{}\n"},
       {},
       std::string(kInvalidAppEncodingText)},
      {"a cut character that never ends", {"{\"a\":\"\xe2\x82", "\"}\n"}, {}, std::string(kInvalidAppEncodingText)},
      {"a bad byte, then past the limit", {"{\"a\":\"\xff", past_limit}, {}, std::string(kAppMessageTooLongText)},
      {"a last line without its line feed", {"{}\n{\"b\":2}"}, {"{}\n"}, std::string(kIncompleteAppMessageText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppLineAssembler assembler;
    std::vector<std::string> lines;
    std::string failure;
    for (const std::string& chunk : c.chunks) {
      std::string_view input(chunk);
      // One chunk may hold several lines, and take() removes only one from the front at a time.
      // Once a failure is set, neither the rest of this chunk nor a later chunk is fed in, which
      // is why the "{}" after a bad line is not expected.
      while (!input.empty() && failure.empty()) {
        // The view points into the assembler's own storage and lasts only until the next take(),
        // so each line is copied into the list.
        auto line = assembler.take(input);
        if (!line)
          failure = line.error();
        else if (*line)
          lines.emplace_back(**line);
      }
    }
    // Only a link that has not failed already is asked about its end. After "{}\n{\"b\":2}" the
    // assembler still holds the 7 bytes of the second line, so finish() returns the incomplete
    // text; after a whole line it returns none and the failure stays empty.
    if (failure.empty()) failure = assembler.finish().value_or("");
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(failure, c.failure);
  }
}

// What a long value's text was given: its pieces as they came, and the
// line's storage once finished; waited on from the test's thread.
class Pieces {
 public:
  // Refers to its Pieces without owning it, so the Pieces must outlive each append and finish.
  // Dropping a text touches nothing, which leaves finished_ false for a value that was abandoned.
  class Text final : public LongValueText {
   public:
    explicit Text(Pieces& pieces) : pieces_(pieces) {}
    void append(std::string_view piece) override {
      std::lock_guard lock(pieces_.lock_);
      // Each piece is checked alone and the flag never turns true again. A piece ending in 0xC3
      // followed by one starting with 0xA9 would join to valid text, yet still be caught here.
      pieces_.whole_characters_ = pieces_.whole_characters_ && common::text::is_valid_utf8(piece);
      pieces_.text_ += piece;
      pieces_.changed_.notify_all();
    }
    void finish(std::string line) override {
      std::lock_guard lock(pieces_.lock_);
      pieces_.line_ = std::move(line);
      pieces_.finished_ = true;
      pieces_.changed_.notify_all();
    }

   private:
    Pieces& pieces_;
  };

  std::unique_ptr<LongValueText> start() { return std::make_unique<Text>(*this); }
  /// Waits, with a bound, until `bytes` of the value came; false if they did not.
  bool wait_for_bytes(std::size_t bytes) {
    std::unique_lock lock(lock_);
    // The predicate is tested before waiting as well, so pieces that came earlier are not missed,
    // and its last value is the result: false means the ten seconds ran out.
    return changed_.wait_for(lock, 10s, [&] { return text_.size() >= bytes; });
  }
  bool wait_finished() {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 10s, [&] { return finished_; });
  }
  bool finished() {
    std::lock_guard lock(lock_);
    return finished_;
  }
  std::string text() {
    std::lock_guard lock(lock_);
    return text_;
  }
  std::string line() {
    std::lock_guard lock(lock_);
    return line_;
  }
  bool whole_characters() {
    std::lock_guard lock(lock_);
    return whole_characters_;
  }

 private:
  // Guards the four fields below. The readers above return copies made under it, because the
  // engine thread may still be appending.
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
  std::string line_;
  bool finished_ = false;
  bool whole_characters_ = true;
};

// The window side as the link sees it: records what reaches it.
class RecordingWindows final : public HostRequestHandler {
 public:
  // Runs the task at once on the calling thread instead of queueing it, so order is kept without a
  // user-interface thread, and it never refuses a task.
  bool post_to_ui(std::function<void()> task) override {
    task();
    return true;
  }
  void handle_host_request(std::string_view method, const bj::value& args, HostReply reply) override {
    record("host " + std::string(method) + " " + common::json::to_string(args));
    reply.answer(bj::value(true));
  }
  void deliver_event(const std::string& window, const std::string& channel, const bj::value& payload) override {
    record("event " + window + " " + channel + " " + common::json::to_string(payload));
  }
  void emit_to_all_windows(std::string_view channel, const bj::value&) override {
    record("all " + std::string(channel));
  }
  // Without pieces the base class collects the value and passes it on until it reaches
  // deliver_event as a tree, so a long event is then recorded like a short one.
  std::unique_ptr<LongValueText> long_event_text(const std::string& window, const std::string& channel) override {
    if (event_pieces != nullptr) return event_pieces->start();
    return HostRequestHandler::long_event_text(window, channel);
  }
  bool has_main_window() override { return true; }
  bj::value read_display_layout() override { return bj::array(); }
  void show_startup_stage(std::string_view, std::string_view) override {}
  void show_deferred_update_notice(std::string_view) override {}
  void show_startup_failure(std::string_view) override {}
  void request_exit(int) override {}

  /// When set, long events' values go to these pieces.
  Pieces* event_pieces = nullptr;

  void record(std::string entry) {
    std::lock_guard lock(lock_);
    seen_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // The first `count` entries, waiting for them with a bound.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(lock_);
    // The result of the wait is dropped on purpose of the comparison that follows: after a timeout
    // the shorter list is returned and shows which entry is missing. Entries beyond `count` that
    // have already arrived are returned too, so a surplus one also fails an exact comparison.
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// A link over two pipes: the test plays the engine's ends.
struct PipeLink {
  PipeLink() : windows(std::make_shared<RecordingWindows>()), bridge(std::make_shared<Bridge>(windows)) {
    int to_engine[2];
    int from_engine[2];
    EXPECT_EQ(::pipe2(to_engine, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_engine, O_CLOEXEC), 0);
    engine_in.reset(to_engine[0]);
    bridge->engine_input.lock()->reset(to_engine[1]);
    engine_out.reset(from_engine[1]);
    // The reader is given the counter's new value: a counter at 4 becomes 5 and the reader carries
    // 5, until stop_engine moves the counter on and the two no longer match.
    const std::uint64_t generation = bridge->generation.fetch_add(1) + 1;
    // The descriptor takes over the read end and closes it, so this end is not kept in a member as
    // the other three are.
    boost::asio::posix::stream_descriptor output(bridge->engine_thread->context(), from_engine[0]);
    run_engine_reader(bridge, std::move(output), generation);
  }
  // A test may have stopped the engine already; a second stop finds no waiting calls. No process
  // is started here, so there is none to wait for or kill.
  ~PipeLink() { stop_engine(*bridge); }
  PipeLink(const PipeLink&) = delete;
  PipeLink& operator=(const PipeLink&) = delete;
  void engine_writes(std::string_view bytes) const {
    // The pipe blocks, so a line longer than its buffer is written only as fast as the reader
    // drains it; the reader must be running by then. A failed assertion leaves just this function,
    // not the test that called it.
    ASSERT_EQ(::write(engine_out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the shell wrote so far, once the input is closed.
  std::string engine_read_all() const {
    std::string text;
    char buffer[4096];
    // On a blocking pipe read() gives 0 only when the write end is closed. With engine_input still
    // open this loop would wait for more and not return.
    for (ssize_t n; (n = ::read(engine_in.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // Must stay declared before bridge: members are built in this order, and bridge is constructed
  // from windows.
  std::shared_ptr<RecordingWindows> windows;
  std::shared_ptr<Bridge> bridge;
  common::os::UniqueFd engine_in;
  common::os::UniqueFd engine_out;
};

TEST(EngineLink, ResultsReachTheirCallsWithTheLinesDefaults) {
  PipeLink link;
  std::mutex lock;
  std::condition_variable done;
  std::vector<std::string> replies(4);
  int answered = 0;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    // Ids count up from 1 on a new bridge, which lets the lines below name them literally.
    ASSERT_EQ(new_call_id(*link.bridge), id);
    ASSERT_TRUE(add_pending_call(*link.bridge, id, [&, id](CallReply reply) {
      std::lock_guard guard(lock);
      replies[id - 1] = reply ? "value " + common::json::to_string(*reply) : "error " + reply.error();
      ++answered;
      done.notify_all();
    }, 256));
  }
  // Ids 0, negative, fractional and unknown change nothing; a blank line
  // and a line that is not JSON are skipped.
  link.engine_writes(
      "{\"type\":\"result\",\"id\":0,\"value\":1}\n{\"type\":\"result\",\"id\":-1,\"value\":1}\n"
      "{\"type\":\"result\",\"id\":1.5,\"value\":1}\n{\"type\":\"result\",\"id\":99,\"value\":1}\n\nnot json\n"
      "{\"type\":\"result\",\"id\":1,\"error\":null,\"value\":5}\n"
      "{\"type\":\"result\",\"id\":2,\"error\":\"No.\",\"value\":5}\n"
      "{\"type\":\"result\",\"id\":3}\n");
  {
    // The block releases the mutex before stop_engine is called. That call runs the waiting reply
    // on this very thread, and the reply locks the same mutex, so holding the guard would
    // deadlock.
    std::unique_lock guard(lock);
    ASSERT_TRUE(done.wait_for(guard, 10s, [&] { return answered == 3; }));
    // Had 1.5 been cut to 1, this call would have been answered "value 1" by the earlier line. The
    // three replies also fix the rules: a null error counts as none, a text error wins over a
    // value, and a line with neither gives null.
    EXPECT_EQ(replies[0], "value 5");
    EXPECT_EQ(replies[1], "error No.");
    EXPECT_EQ(replies[2], "value null");
  }
  // Stopping the engine fails the call still waiting; later writes find no engine.
  stop_engine(*link.bridge);
  std::unique_lock guard(lock);
  ASSERT_TRUE(done.wait_for(guard, 10s, [&] { return answered == 4; }));
  EXPECT_EQ(replies[3], "error " + std::string(kEngineStoppedCallText));
  bj::object quit{{"type", "app-quit"}};
  EXPECT_EQ(send_app_message(*link.bridge, quit).error(), kNotConnectedText);
}

TEST(EngineLink, EventsAndHostRequestsTakeTheirDefaultsAndAnswersAreSortedLines) {
  PipeLink link;
  link.engine_writes(
      "{\"type\":\"event\"}\n"
      "{\"type\":\"event\",\"window\":\"pet-1\",\"channel\":\"c\",\"value\":{\"b\":1,\"a\":2}}\n"
      "{\"type\":\"host\",\"id\":7}\n"
      "{\"type\":\"host\",\"id\":8,\"method\":\"window-op\",\"args\":[1]}\n");
  // An event without members goes to "main" on "brackmoor:event" with null. A host request without
  // a method has an empty name, hence the two spaces in "host  null".
  EXPECT_EQ(link.windows->wait_for(4), (std::vector<std::string>{
                                            "event main brackmoor:event null",
                                            "event pet-1 c {\"b\":1,\"a\":2}",
                                            "host  null",
                                            "host window-op [1]",
                                        }));
  // An over-long message never reaches the pipe.
  bj::object huge{{"type", "invoke"}, {"args", std::string(kAppLineLimit, 'x')}};
  // The argument alone is as long as the whole limit, so the line around it must exceed it. The
  // message is refused entire: the pipe read below holds only the two answers.
  EXPECT_EQ(send_app_message(*link.bridge, huge).error(), kAppMessageTooLongText);
  link.bridge->engine_input.lock()->reset();
  EXPECT_EQ(link.engine_read_all(),
            "{\"id\":7,\"type\":\"host-result\",\"value\":true}\n"
            "{\"id\":8,\"type\":\"host-result\",\"value\":true}\n");
}

TEST(EngineLink, LongLinesAreReadOnlyAsFarAsTheirValueWhenTheEngineWroteThemSo) {
  // With its brackets and quotes this is four bytes over kRawValueMin, so a line holding it is
  // long enough and can be turned down only for its shape.
  const std::string value = "[\"" + std::string(kRawValueMin, 'x') + "\"]";
  struct Case {
    const char* name;
    std::string line;
    bool raw;
    RawEngineLine::Kind kind;
    std::uint64_t id;
    std::string window;
    std::string channel;
  };
  const Case cases[] = {
      {"a result", R"({"type":"result","id":42,"value":)" + value + "}\n", true, RawEngineLine::Kind::Result, 42, "", ""},
      {"an event, its names escaped", R"({"type":"event","window":"pet\"1","channel":"c\u0068","value":)" + value + "}",
       true, RawEngineLine::Kind::Event, 0, "pet\"1", "ch"},
      {"a short line", R"({"type":"result","id":1,"value":[1]})", false, {}, 0, "", ""},
      {"a refusal", R"({"type":"result","id":1,"error":")" + std::string(kRawValueMin, 'e') + "\"}", false, {}, 0, "", ""},
      {"members in another order", R"({"id":1,"type":"result","value":)" + value + "}", false, {}, 0, "", ""},
      {"id zero", R"({"type":"result","id":0,"value":)" + value + "}", false, {}, 0, "", ""},
      {"a fractional id", R"({"type":"result","id":1.5,"value":)" + value + "}", false, {}, 0, "", ""},
      {"no close", R"({"type":"result","id":1,"value":)" + value, false, {}, 0, "", ""},
      {"a host request", R"({"type":"host","id":1,"args":)" + value + "}", false, {}, 0, "", ""},
      {"an unended window name", R"({"type":"event","window":"pet)" + value + "}", false, {}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = read_raw_engine_line(c.line);
    ASSERT_EQ(found.has_value(), c.raw);
    // The fields after `raw` are placeholders in the rows that expect no raw line; they are not
    // compared.
    if (!found) continue;
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->id, c.id);
    EXPECT_EQ(found->window, c.window);
    EXPECT_EQ(found->channel, c.channel);
    EXPECT_EQ(found->value, value);
  }
}

// A long event reaches a window side that reads no text itself as the tree
// of its value; one that is not JSON is dropped, as any such line is.
TEST(EngineLink, ALongEventReachesTheWindowSideAsItsValue) {
  PipeLink link;
  const std::string value = R"({"b":")" + std::string(kRawValueMin, 'x') + R"(","a":1})";
  // This value is an object whose member has only spaces where its value belongs. It is sent
  // first, so if it were delivered it would take the first entry and the comparison would fail.
  link.engine_writes(R"({"type":"event","window":"pet-1","channel":"c","value":{"a":)" +
                     std::string(kRawValueMin, ' ') + "}}\n");
  link.engine_writes(R"({"type":"event","window":"pet-1","channel":"c","value":)" + value + "}\n");
  EXPECT_EQ(link.windows->wait_for(1),
            (std::vector<std::string>{"event pet-1 c " + common::json::to_string(bj::parse(value))}));
}

// A long value goes to its text as its line arrives, in whole characters,
// before the line has ended; once it ends the text is finished with the
// line's own storage. For a page call's reply and for an event alike.
TEST(EngineLink, ALongValueIsWrittenIntoItsTextAsItsLineArrives) {
  // The repeated unit is 18 bytes with characters of one to four bytes and an escaped quote, which
  // must not be taken for the value's end. At three times kRawValueMin, half of the line is
  // already past the length that makes a value long.
  std::string value = "\"";
  while (value.size() < 3 * kRawValueMin) value += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\\" ";
  value += "\"";
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"a reply", R"({"type":"result","id":1,"value":)"},
      {"an event", R"({"type":"event","window":"main","channel":"brackmoor:event","value":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeLink link;
    Pieces pieces;
    if (c.head.find("result") != std::string::npos) {
      ASSERT_EQ(new_call_id(*link.bridge), 1u);
      ASSERT_TRUE(add_pending_call(
          *link.bridge, 1, [](CallReply) {}, 256, [&] { return pieces.start(); }));
    } else {
      // Set before any byte is written, since the engine thread reads this pointer without a lock
      // once the line's head has come.
      link.windows->event_pieces = &pieces;
    }
    const std::string line = c.head + value + "}\n";
    // Cut inside a character of four bytes.
    const std::size_t half = line.find("\xf0", line.size() / 2) + 2;
    link.engine_writes(line.substr(0, half));
    // Asks for 16 bytes fewer than were sent of the value, because the two bytes of the cut
    // character are held back until the rest of it comes. The line feed is not written yet, so
    // reaching this count shows that the value did not wait for it.
    ASSERT_TRUE(pieces.wait_for_bytes(half - c.head.size() - 16)) << "the value waited for its line's end";
    EXPECT_FALSE(pieces.finished());
    link.engine_writes(line.substr(half));
    ASSERT_TRUE(pieces.wait_finished());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of over 786,000 bytes.
    EXPECT_TRUE(pieces.text() == value);
    EXPECT_TRUE(pieces.whole_characters());
    EXPECT_TRUE(pieces.line() == line);
  }
}

// A line whose head reads as a long value's but whose end is not the one
// the engine writes is read whole, as before: its text is never finished.
TEST(EngineLink, ALongLineThatDoesNotEndAsItsHeadSaidIsReadWhole) {
  PipeLink link;
  Pieces pieces;
  std::mutex lock;
  std::condition_variable done;
  std::optional<std::string> reply;
  ASSERT_EQ(new_call_id(*link.bridge), 1u);
  ASSERT_TRUE(add_pending_call(
      *link.bridge, 1,
      [&](CallReply answer) {
        std::lock_guard guard(lock);
        reply = answer ? common::json::to_string(*answer) : "error " + answer.error();
        done.notify_all();
      },
      256, [&] { return pieces.start(); }));
  const std::string text(2 * kRawValueMin, 'x');
  // The space between the closing brace and the line feed leaves the JSON valid but is not the
  // ending the engine writes. The call is therefore answered through its ordinary reply with the
  // parsed value, and the pieces stay unfinished.
  link.engine_writes(R"({"type":"result","id":1,"value":")" + text + "\"} \n");
  std::unique_lock guard(lock);
  ASSERT_TRUE(done.wait_for(guard, 10s, [&] { return reply.has_value(); }));
  EXPECT_TRUE(*reply == "\"" + text + "\"");
  EXPECT_FALSE(pieces.finished());
}

// A window that sends while the engine is being connected (the display
// watcher's screen layout) never gets ahead of the bootstrap line.
TEST(EngineLink, TheBootstrapIsTheEnginesFirstLineWhateverElseIsSent) {
  auto bridge = std::make_shared<Bridge>(std::make_shared<RecordingWindows>());
  int to_engine[2];
  ASSERT_EQ(::pipe2(to_engine, O_CLOEXEC), 0);
  common::os::UniqueFd engine_in(to_engine[0]);
  std::string received;
  // Draining the pipe all the while keeps the sending thread from blocking on a full one.
  // `received` needs no lock, as it is read only after this thread is joined.
  std::thread engine([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(engine_in.get(), buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  std::atomic<bool> sending = true;
  std::atomic<int> refused = 0;
  std::atomic<int> delivered = 0;
  std::thread window([&] {
    while (sending.load()) {
      auto sent = send_app_text(*bridge, R"({"type":"screen"})");
      if (sent) {
        ++delivered;
      } else {
        EXPECT_EQ(sent.error(), kNotConnectedText);
        ++refused;
      }
    }
  });
  while (refused.load() == 0) std::this_thread::yield();
  // Reached only after one send was refused, so the other thread is known to be sending while the
  // input is connected.
  ASSERT_TRUE(connect_engine_input(*bridge, common::os::UniqueFd(to_engine[1]), R"({"type":"bootstrap"})"));
  while (delivered.load() == 0) std::this_thread::yield();
  sending = false;
  window.join();
  // The sender is joined first, then the input closed: the engine thread's read loop ends only at
  // the end of the pipe, so joining it before this would hang.
  bridge->engine_input.lock()->reset();
  engine.join();
  // The wait for a delivered send ensures that a second line exists, so this also shows that the
  // bootstrap line was not mixed with another.
  EXPECT_TRUE(received.starts_with("{\"type\":\"bootstrap\"}\n{\"type\":\"screen\"}\n")) << received.substr(0, 80);
}

TEST(EngineLink, UpdateReadyBeforeAnyStartIsNotInitialized) {
  PipeLink link;
  link.engine_writes("{\"type\":\"host\",\"id\":3,\"method\":\"update-ready\",\"args\":{\"version\":\"1\"}}\n");
  // The answer is written on the (inline) user-interface thread.
  std::string text;
  char buffer[256];
  // The input stays open here, so engine_read_all would not return; reading stops at the answer's
  // line feed instead.
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(link.engine_in.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(text, "{\"error\":\"Native update boot is not initialized\",\"id\":3,\"type\":\"host-result\"}\n");
}

}  // namespace
}  // namespace brackmoor::shell
