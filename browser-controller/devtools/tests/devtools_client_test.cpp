// The client against the fake browser (tests/fakes/fake_browser.py), which
// speaks the pipe protocol on its descriptors 3 and 4 as Chromium does and
// is told by its arguments how to misbehave.
#include "browser-controller/devtools/devtools_client.h"
#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/setup_params.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/os/child.h"
#include "common/testing/source_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/string.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::kWaitBound;
using common::os::Child;
using common::os::ExtraPipe;
using common::os::PipeDirection;

// Long enough that only an answer, the pipe's end or close() ends a command.
constexpr auto kNoLimit = std::chrono::hours(1);

DevToolsOptions without_limit() { return DevToolsOptions{.command_timeout = kNoLimit}; }

std::string text_of(const DevToolsResult& result) { return result ? std::string("ok") : result.error().text(); }

// The result must hold a value, because operator-> on a failed one is undefined; the tests assert
// success before they call this. A value that is not an object, or a missing key, throws.
const bj::value& at(const DevToolsResult& result, std::string_view key) { return result->as_object().at(key); }

// Runs at most one fake browser and one client per test. start() fills the members, and handler_
// later yields the error that ended the connection.
class DevToolsClientTest : public common::async::testing::AsyncTest {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default kills the process.
  // With the signal ignored the write fails with an error code instead, which the client can
  // report. The setting holds for the whole test process.
  DevToolsClientTest() { std::signal(SIGPIPE, SIG_IGN); }

  ~DevToolsClientTest() override {
    // The client is closed before the wait, since an open connection would keep the handler
    // running. Both steps are conditional: a test may never have called start(), and
    // handler_result() leaves the future invalid. The wait is bounded so that teardown cannot hang
    // on it.
    if (client_) client_->close();
    if (handler_.valid()) (void)handler_.wait_for(kWaitBound);
    if (!log_.empty()) fs::remove(log_);
  }

  // Starts the fake with `args` and the client's handler over its pipe.
  DevToolsClient start(std::vector<std::string> args, DevToolsOptions options = {}) {
    common::os::SpawnOptions spawn;
    spawn.program = common::testing::source_file("tests/fakes/fake_browser.py").string();
    spawn.args = std::move(args);
    spawn.stderr_mode = common::os::Stdio::Inherit;  // a violation shows in the test's output
    // The directions are named from the child's side: the fake reads commands on 3 and writes
    // answers on 4. The client therefore gets this process's end of 3 to write to and of 4 to read
    // from.
    spawn.extra_pipes = {ExtraPipe{3, PipeDirection::ChildReads}, ExtraPipe{4, PipeDirection::ChildWrites}};
    auto child = Child::spawn(runtime.executor(), spawn);
    // GoogleTest's ASSERT macros only work in functions returning void, so a failed start throws,
    // which the framework reports as a failure of the test.
    if (!child) throw std::runtime_error("fake browser did not start");
    child_.emplace(std::move(*child));
    client_.emplace(DevToolsClient::open(std::move(*child_->take_pipe(3)), std::move(*child_->take_pipe(4)), options));
    handler_ = asio::co_spawn(runtime.make_strand(), client_->handle(), asio::use_future);
    return *client_;
  }

  // Why the connection ended, as the handler returned it.
  DevToolsError handler_result() {
    // get() consumes the future, so a test can call this once and must keep the error if it checks
    // more than one part of it.
    EXPECT_EQ(handler_.wait_for(kWaitBound), std::future_status::ready);
    return handler_.get();
  }

  // Throws instead of asserting, as start() does, and puts the browser's error text into the
  // exception.
  DevToolsSession new_page(const DevToolsClient& client) {
    auto page = run(client.new_page("about:blank"));
    if (!page) throw std::runtime_error("no page: " + page.error().text());
    return *page;
  }

  // Where the fake logs what it read; removed with the test.
  fs::path scratch_log() {
    // The process id keeps test processes running side by side from sharing a log. A file left
    // under the same name is removed first, so that its lines are not taken for this test's.
    log_ = fs::path(::testing::TempDir()) / ("devtools-log-" + std::to_string(::getpid()));
    fs::remove(log_);
    return log_;
  }

  // Reads the file afresh on each call, so it can be polled while the fake is still writing. A
  // file that does not exist yet gives an empty list.
  static std::vector<std::string> log_lines(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path log_;
  std::optional<Child> child_;
  std::optional<DevToolsClient> client_;
  std::future<DevToolsError> handler_;
};

// ---- Commands ----

TEST_F(DevToolsClientTest, PagesAreCreatedListedEvaluatedAndClosed) {
  DevToolsClient client = start({"--headless=new"});
  ASSERT_TRUE(run(client.set_discover_targets(true)));
  // Opened before the page is created, because a stream carries only the events that come after
  // its subscription.
  EventStream created = client.subscribe("Target.targetCreated");
  DevToolsSession page = new_page(client);
  EXPECT_FALSE(page.session_id().empty());
  EXPECT_FALSE(page.is_detached());

  auto targets = run(client.get_targets());
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].target_id, page.target_id());
  EXPECT_EQ((*targets)[0].type, "page");
  EXPECT_EQ((*targets)[0].url, "about:blank");
  EXPECT_TRUE((*targets)[0].attached);
  auto event = created.try_next();
  ASSERT_TRUE(event);  // sent before the response it came with
  EXPECT_EQ(event->at("targetInfo").at("targetId").as_string(), page.target_id());

  DevToolsResult one = run(page.evaluate("1"));
  ASSERT_TRUE(one) << text_of(one);
  EXPECT_EQ(at(one, "result").at("value").as_int64(), 1);

  // An error answer from the browser becomes a Remote error whose text is the browser's own, with
  // nothing put in front.
  DevToolsResult unknown = run(client.command("Browser.noSuchThing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, DevToolsError::Kind::Remote);
  EXPECT_EQ(unknown.error().text(), "'Browser.noSuchThing' wasn't found");

  ASSERT_TRUE(run(client.close_target(page.target_id())));
  // The browser detaches the session after it answered.
  ASSERT_TRUE(run(eventually([&] { return page.is_detached(); })));
  // A command on a detached session fails with Detached, and the count of zero shows that it
  // leaves no entry waiting.
  DevToolsResult after = run(page.evaluate("1"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, DevToolsError::Kind::Detached);
  EXPECT_EQ(client.pending_commands(), 0u);
}

TEST_F(DevToolsClientTest, NavigationIsHeldUntilTheNewDocumentLoaded) {
  DevToolsClient client = start({});
  DevToolsSession page = new_page(client);
  // navigate() opens a stream of its own for the same event. Each subscription gets its own copy
  // of the events, so this one can still be read after the navigation returned.
  EventStream lifecycle = page.subscribe("Page.lifecycleEvent");
  ASSERT_TRUE(run(page.navigate("http://127.0.0.1:9/")));
  std::vector<std::string> names;
  while (auto event = lifecycle.try_next()) names.emplace_back(event->at("name").as_string());
  // The load event is already queued when navigate() has returned, as it must be if the navigation
  // was held until then.
  EXPECT_EQ(names, (std::vector<std::string>{"init", "DOMContentLoaded", "load"}));

  // Here the answer to Page.navigate carries an errorText, which is why the kind is Navigation and
  // not Remote.
  DevToolsDone failed = run(page.navigate("fake:unreachable"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DevToolsError::Kind::Navigation);
  EXPECT_EQ(failed.error().text(), "net::ERR_NAME_NOT_RESOLVED");

  // The navigation holds its own handle: the one it was asked on may go first.
  auto handle = std::make_unique<DevToolsSession>(page);
  // The task is run only after the handle object is destroyed, so a reference to it inside the
  // task would dangle. `page` still shares the session, which therefore stays alive.
  auto navigation = handle->navigate("http://127.0.0.1:9/again");
  handle.reset();
  EXPECT_TRUE(run(std::move(navigation)));
}

// Every message written is what the browser reads, byte for byte.
TEST_F(DevToolsClientTest, SetupCommandsCarryTheirExactBytes) {
  const fs::path log = scratch_log();
  DevToolsClient client = start({"--fake-log=" + log.string()});
  ASSERT_TRUE(run(client.command("Browser.setDownloadBehavior", download_deny_params())));
  DevToolsSession page = new_page(client);
  ASSERT_TRUE(run(page.command("Fetch.enable", fetch_enable_params())));
  (void)run(client.command("Browser.close"));
  (void)handler_result();

  // Read after the connection ended, when no further command can add a line.
  const std::vector<std::string> lines = log_lines(log);
  // Creating a page takes two commands, so the ids run: 1 for the download setting, 2 and 3 for
  // the page, 4 for Fetch.enable, 5 for Browser.close.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"id":1,"method":"Browser.setDownloadBehavior","params":{"behavior":"deny"}})");
  EXPECT_EQ(lines[1], R"({"id":2,"method":"Target.createTarget","params":{"url":"about:blank"}})");
  EXPECT_EQ(lines[2], R"({"id":3,"method":"Target.attachToTarget","params":{"targetId":")" + page.target_id() +
                          R"(","flatten":true}})");
  // A session's command carries its sessionId as the last key, after params; the browser-wide
  // commands around it leave the key out.
  EXPECT_EQ(lines[3], R"({"id":4,"method":"Fetch.enable","params":{"patterns":[{"urlPattern":"*",)"
                      R"("requestStage":"Request"}],"handleAuthRequests":true},"sessionId":")" +
                          page.session_id() + R"("})");
  EXPECT_EQ(lines[4], R"({"id":5,"method":"Browser.close","params":{}})");
}

// ---- How the responses arrive ----

struct ArrivalCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the suite and
  // hold only letters, digits and underscores.
  std::string name;
  std::vector<std::string> args;
};

class DevToolsArrival : public DevToolsClientTest, public ::testing::WithParamInterface<ArrivalCase> {};

// Asks the fake for a response of `bytes` bytes. Both arguments are taken by value, so they live
// in the coroutine's frame and do not depend on the loop that spawned it.
Task<DevToolsResult> sized(DevToolsClient client, std::int64_t bytes) {
  bj::object params;
  params["bytes"] = bytes;
  co_return co_await client.command("Fake.sized", std::move(params));
}

// Three commands at once: each gets its own response, however the browser
// cuts, joins, orders or pads the messages.
TEST_P(DevToolsArrival, EachCommandGetsItsOwnResponse) {
  // Without a time limit, a lost response shows up as a wait that passes kWaitBound and not as a
  // TimedOut error.
  DevToolsClient client = start(GetParam().args, without_limit());
  // The sizes lie far apart so that a response handed to the wrong command is noticed by its
  // length.
  const std::vector<std::int64_t> sizes{64, 4'000, 300'000};
  std::vector<std::future<DevToolsResult>> results;
  for (auto bytes : sizes) {
    results.push_back(asio::co_spawn(runtime.make_strand(), sized(client, bytes), asio::use_future));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(results[i].wait_for(kWaitBound), std::future_status::ready) << i;
    DevToolsResult result = results[i].get();
    ASSERT_TRUE(result) << text_of(result);
    const std::string pad(at(result, "pad").as_string());
    EXPECT_EQ(pad, std::string(pad.size(), 'x'));
    // The pad is shorter than the response by the JSON around it, which must stay under 40 bytes.
    // For 64 the pad may be 25 to 63 long, for 4,000 it may be 3,961 to 3,999, so no pad can pass
    // for another command's.
    EXPECT_GT(pad.size() + 40, static_cast<std::size_t>(sizes[i])) << i;
    EXPECT_LT(pad.size(), static_cast<std::size_t>(sizes[i])) << i;
  }
  EXPECT_EQ(client.pending_commands(), 0u);
  EXPECT_FALSE(client.ended());
  DevToolsResult later = run(client.command("Target.getTargets"));
  EXPECT_TRUE(later) << text_of(later);  // the connection is still whole
}

// The cases differ only in the fake's switches; the expectations are the same for each, since the
// way messages are delivered must not show in the results.
INSTANTIATE_TEST_SUITE_P(
    DevTools, DevToolsArrival,
    ::testing::Values(ArrivalCase{"plain", {}}, ArrivalCase{"split", {"--fake-split"}},
                      ArrivalCase{"joined_with_events", {"--fake-joined"}},
                      ArrivalCase{"out_of_order", {"--fake-reverse=3"}},
                      ArrivalCase{"ids_never_asked", {"--fake-stray"}}),
    [](const auto& info) { return info.param.name; });

// ---- Limits ----

TEST_F(DevToolsClientTest, DefaultLimitIsThirtySeconds) {
  // start() called without options uses this default, so commands in those tests give up after 30
  // seconds.
  EXPECT_EQ(DevToolsOptions{}.command_timeout, std::chrono::seconds(30));
}

TEST_F(DevToolsClientTest, ACommandGivesUpAtItsLimitAndTheNextHasANewId) {
  const fs::path log = scratch_log();
  DevToolsClient client = start({"--fake-hang", "--fake-log=" + log.string()},
                                DevToolsOptions{.command_timeout = std::chrono::milliseconds(50)});
  for (int i = 0; i < 2; ++i) {
    DevToolsResult result = run(client.command("Target.getTargets"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DevToolsError::Kind::TimedOut) << result.error().text();
    EXPECT_EQ(result.error().text(), "DevTools command timed out");
    // Checked after each round: a command that gave up must take its entry out of the table, or
    // entries would pile up behind a silent browser.
    EXPECT_EQ(client.pending_commands(), 0u);
  }
  // Polled, because the fake may still be reading the second command when its caller has already
  // given up.
  ASSERT_TRUE(run(eventually([&] { return log_lines(log).size() == 2; })));
  // The second command has id 2, not the abandoned 1 again, so a late answer to the first could
  // not be taken for its own.
  EXPECT_EQ(log_lines(log), (std::vector<std::string>{R"({"id":1,"method":"Target.getTargets","params":{}})",
                                                      R"({"id":2,"method":"Target.getTargets","params":{}})"}));
  EXPECT_FALSE(client.ended());
}

// Gives an empty optional when the token is cancelled first, otherwise the command's result. The
// token and client are held by value for as long as the coroutine runs.
Task<std::optional<DevToolsResult>> until_cancelled(common::async::CancellationToken token, DevToolsClient client) {
  co_return co_await common::async::run_until_cancelled(token, client.command("Target.getTargets"));
}

// A command its caller gives up leaves nothing behind, and the connection stays whole.
TEST_F(DevToolsClientTest, AnAbandonedCommandLeavesTheTable) {
  DevToolsClient client = start({"--fake-hang"}, without_limit());
  common::async::CancellationToken token;
  auto abandoned = asio::co_spawn(runtime.make_strand(), until_cancelled(token, client), asio::use_future);
  // The command has to be in the table before the token is cancelled. Cancelled earlier, it might
  // never have started, and the checks below would pass without having tested its removal.
  ASSERT_TRUE(run(eventually([&] { return client.pending_commands() == 1; })));
  token.cancel();
  ASSERT_EQ(abandoned.wait_for(kWaitBound), std::future_status::ready);
  // Tests the outer optional: empty means the command was cancelled, whereas a command that failed
  // would give a filled one holding an error.
  EXPECT_FALSE(abandoned.get());
  EXPECT_EQ(client.pending_commands(), 0u);
  EXPECT_FALSE(client.ended());
}

// A write cut short leaves part of a message in the pipe: the connection ends.
TEST_F(DevToolsClientTest, AWriteCutShortByTheLimitEndsTheConnection) {
  DevToolsClient client = start({"--fake-deaf"}, DevToolsOptions{.command_timeout = std::chrono::milliseconds(50)});
  bj::object params;
  // 4 << 20 is 4,194,304 bytes, while a Linux pipe holds 65,536 by default, so the write stalls
  // partway once nobody reads.
  params["expression"] = std::string(4 << 20, 'x');  // far more than the pipe holds
  DevToolsResult result = run(client.command("Runtime.evaluate", std::move(params)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DevToolsError::Kind::TimedOut);
  // The two errors differ on purpose: the command that ran out of time reports TimedOut, while the
  // handler and later commands report the Write error that ended the connection.
  const std::string ended = "could not write the DevTools pipe: a message was cut short";
  EXPECT_EQ(handler_result().text(), ended);
  EXPECT_EQ(run(client.command("Target.getTargets")).error().text(), ended);
}

// One response size against the message limit. If `passes` is set, the connection must go on
// working afterwards; if not, the command, the handler and a later command must all report
// TooLarge.
struct EdgeCase {
  std::string name;
  std::vector<std::string> args;
  std::int64_t bytes;  // of the Fake.sized response; 0: none asked
  bool passes;
};

class DevToolsMessageSize : public DevToolsClientTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(DevToolsMessageSize, SixtyFourMebibytesPassAndOneMoreEndsTheConnection) {
  const auto& c = GetParam();
  DevToolsClient client = start(c.args, without_limit());
  DevToolsResult result = c.bytes > 0 ? run(sized(client, c.bytes)) : run(client.command("Target.getTargets"));
  if (c.passes) {
    ASSERT_TRUE(result) << text_of(result);
    // The 28 bytes match the JSON around the pad, {"id":1,"result":{"pad":""}}. The sum holds
    // because this is the connection's first command, whose id has a single digit. At the limit
    // the pad is 67,108,864 - 28 = 67,108,836 long.
    EXPECT_EQ(at(result, "pad").as_string().size() + 28, static_cast<std::size_t>(c.bytes));
    EXPECT_TRUE(run(client.command("Target.getTargets")));
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DevToolsError::Kind::TooLarge);
  EXPECT_EQ(result.error().text(), "DevTools message exceeds 67108864 bytes");
  EXPECT_EQ(handler_result().kind, DevToolsError::Kind::TooLarge);
  EXPECT_EQ(run(client.command("Target.getTargets")).error().kind, DevToolsError::Kind::TooLarge);
}

// The limit is 64 * 1,048,576 bytes and does not count the NUL, so 67,108,864 passes and
// 67,108,865 does not. The last case, 70 * 1,048,576 = 73,400,320 bytes, has no NUL and shows that
// the refusal does not wait for the message's end.
INSTANTIATE_TEST_SUITE_P(
    DevTools, DevToolsMessageSize,
    ::testing::Values(EdgeCase{"exactly_the_limit", {}, 67'108'864, true},
                      EdgeCase{"one_byte_more", {}, 67'108'865, false},
                      EdgeCase{"seventy_mebibytes_without_nul", {"--fake-oversize=73400320"}, 0, false}),
    [](const auto& info) { return info.param.name; });

// ---- Sessions and events ----

Task<DevToolsResult> emit(DevToolsClient client, bj::array events) {
  // The tests read their streams with try_next() as soon as this has succeeded, which relies on
  // the fake sending the events ahead of its answer.
  bj::object params;
  params["events"] = std::move(events);
  co_return co_await client.command("Fake.emit", std::move(params));
}

// Without `session` the sessionId key is left out, which makes it an event of the browser itself.
// `n` tells the events apart in the checks.
bj::value event(std::string method, std::int64_t n, std::optional<std::string> session = {}) {
  bj::object message;
  message["method"] = method;
  message["params"] = bj::object{{"n", n}};
  if (session) message["sessionId"] = *session;
  return message;
}

TEST_F(DevToolsClientTest, EventsGoToTheirSessionAndADetachedSessionsAreDropped) {
  DevToolsClient client = start({});
  DevToolsSession first = new_page(client);
  DevToolsSession second = new_page(client);
  EventStream on_first = first.subscribe("Fake.ping");
  EventStream on_second = second.subscribe("Fake.ping");
  EventStream on_browser = client.subscribe("Fake.ping");
  // Events 1 and 2 go to the sessions they name and 3, naming none, to the browser's stream. Event
  // 4 is on the first session but nobody subscribed to its name, so that session's stream is empty
  // after one read.
  ASSERT_TRUE(run(emit(client, {event("Fake.ping", 1, first.session_id()), event("Fake.ping", 2, second.session_id()),
                                event("Fake.ping", 3), event("Fake.other", 4, first.session_id())})));
  EXPECT_EQ(on_first.try_next()->at("n").as_int64(), 1);
  EXPECT_EQ(on_second.try_next()->at("n").as_int64(), 2);
  EXPECT_EQ(on_browser.try_next()->at("n").as_int64(), 3);
  EXPECT_FALSE(on_first.try_next());

  ASSERT_TRUE(run(client.close_target(first.target_id())));
  // A stream counts as finished only once it is drained as well as ended; the empty try_next()
  // above saw to the first.
  ASSERT_TRUE(run(eventually([&] { return on_first.finished(); })));
  EXPECT_FALSE(on_second.finished());
  // Events still naming the detached session, or one never attached, go nowhere.
  ASSERT_TRUE(run(emit(client, {event("Fake.ping", 5, first.session_id()), event("Fake.ping", 6, "S-never-attached"),
                                event("Fake.ping", 7, second.session_id())})));
  EXPECT_FALSE(on_first.try_next());
  // A subscription made after the session ended is finished from the start, so its reader does not
  // wait for events that cannot come.
  EXPECT_TRUE(first.subscribe("Fake.ping").finished());
  // That 7 comes next shows 5 and 6 did not stray into this stream, and the empty browser stream
  // below shows they did not fall back to it either.
  EXPECT_EQ(on_second.try_next()->at("n").as_int64(), 7);
  EXPECT_FALSE(on_second.try_next());
  EXPECT_FALSE(on_browser.try_next());
}

// The reader never waits for a stream nobody reads: past its room the
// stream's newest events are dropped, and the response behind them comes.
// A page's lone surrogate reaches the client as an escape no strict reader
// takes; the connection goes on and the event carries U+FFFD in its place.
TEST_F(DevToolsClientTest, ALoneSurrogateFromAPageEndsNothing) {
  DevToolsClient client = start({});
  EventStream logged = client.subscribe("Fake.logged");
  bj::object params;
  params["events"] = bj::array{R"({"method":"Fake.logged","params":{"text":"a\ud800b"}})"};
  ASSERT_TRUE(run(client.command("Fake.emit", std::move(params))));
  std::optional<bj::object> event = logged.try_next();
  ASSERT_TRUE(event);
  // EF BF BD is U+FFFD in UTF-8. The literal is split before the b because a hex escape takes in
  // every hex digit that follows, and \xBDb would be a single escape.
  EXPECT_EQ(event->at("text").as_string(), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(client.ended());
  EXPECT_TRUE(run(client.command("Target.getTargets")));
}

TEST_F(DevToolsClientTest, AFloodedStreamDropsItsNewestEventsAlone) {
  // With room for three, pings 1 to 3 are kept and 4 to 10 are dropped. Event 11 is sent after the
  // flood and still arrives, because the room is counted for each stream separately.
  DevToolsClient client = start({}, DevToolsOptions{.event_room = 3});
  EventStream flooded = client.subscribe("Fake.ping");
  EventStream other = client.subscribe("Fake.other");
  bj::array events;
  for (int n = 1; n <= 10; ++n) events.push_back(event("Fake.ping", n));
  events.push_back(event("Fake.other", 11));
  ASSERT_TRUE(run(emit(client, std::move(events))));
  std::vector<std::int64_t> kept;
  while (auto each = flooded.try_next()) kept.push_back(each->at("n").as_int64());
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(other.try_next()->at("n").as_int64(), 11);
  ASSERT_TRUE(run(emit(client, {event("Fake.ping", 12)})));
  EXPECT_EQ(flooded.try_next()->at("n").as_int64(), 12);  // room again once read
}

// ---- The end of the connection ----

struct EndCase {
  std::string name;
  std::vector<std::string> args;
  DevToolsError::Kind kind;
  std::string text;
};

class DevToolsEnd : public DevToolsClientTest, public ::testing::WithParamInterface<EndCase> {};

// A pending command fails at once with the end's error, and so does every later one.
TEST_P(DevToolsEnd, PendingCommandsFailWithTheEndsError) {
  const auto& c = GetParam();
  DevToolsClient client = start(c.args, without_limit());
  // Nothing is read from this stream; it is there to show that the connection's end finishes open
  // subscriptions too.
  EventStream events = client.subscribe("Target.targetCreated");
  DevToolsResult result = run(client.command("Target.getTargets"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, c.kind);
  EXPECT_EQ(result.error().text(), c.text);
  DevToolsError ended = handler_result();
  EXPECT_EQ(ended.kind, c.kind);
  EXPECT_EQ(ended.text(), c.text);
  EXPECT_EQ(run(client.command("Target.getTargets")).error().text(), c.text);
  EXPECT_TRUE(events.finished());
  EXPECT_EQ(client.pending_commands(), 0u);
}

// Closing the output and exiting look the same from this side, an end of file on the pipe, so both
// cases expect Closed.
INSTANTIATE_TEST_SUITE_P(
    DevTools, DevToolsEnd,
    ::testing::Values(
        EndCase{"invalid_json", {"--fake-invalid-json"}, DevToolsError::Kind::InvalidMessage,
                "DevTools message is not valid JSON"},
        EndCase{"output_closed", {"--fake-close-output"}, DevToolsError::Kind::Closed, "DevTools pipe closed"},
        EndCase{"exits_at_once", {"--fake-exit=1"}, DevToolsError::Kind::Closed, "DevTools pipe closed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DevToolsClientTest, ClosingFailsEveryPendingCommandAtOnce) {
  DevToolsClient client = start({"--fake-hang"}, without_limit());
  auto first = asio::co_spawn(runtime.make_strand(), client.command("Target.getTargets"), asio::use_future);
  auto second = asio::co_spawn(runtime.make_strand(), client.command("Browser.close"), asio::use_future);
  // Both commands must be pending before close() is called; otherwise one might start after it and
  // only show how a late command fails.
  ASSERT_TRUE(run(eventually([&] { return client.pending_commands() == 2; })));
  client.close();
  for (auto* result : {&first, &second}) {
    ASSERT_EQ(result->wait_for(kWaitBound), std::future_status::ready);
    DevToolsResult got = result->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "DevTools connection closed");
  }
  EXPECT_EQ(handler_result().kind, DevToolsError::Kind::Stopped);
  // The browser's input ended with it, though this copy of the client lives
  // on: the fake leaves at the end of its input.
  const std::optional<common::os::ExitStatus> left = run(common::async::with_timeout(child_->wait(), kWaitBound));
  ASSERT_TRUE(left);
  // Nothing in this test kills the fake, so code 0 means it left by itself when its input ended.
  EXPECT_EQ(left->code, 0);
}

TEST_F(DevToolsClientTest, TheBrowsersExitEndsAPendingCommand) {
  DevToolsClient client = start({"--fake-hang"}, without_limit());
  auto pending = asio::co_spawn(runtime.make_strand(), client.command("Target.getTargets"), asio::use_future);
  ASSERT_TRUE(run(eventually([&] { return client.pending_commands() == 1; })));
  // SIGKILL leaves the fake no chance to close its pipe. The kernel closes the descriptors of a
  // dead process, so the client reads an end of file and reports Closed, not Read.
  child_->kill_tree(SIGKILL);
  ASSERT_EQ(pending.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_EQ(pending.get().error().kind, DevToolsError::Kind::Closed);
}

TEST_F(DevToolsClientTest, BrowserCloseIsAnsweredBeforeThePipeEnds) {
  DevToolsClient client = start({});
  DevToolsResult closed = run(client.command("Browser.close"));
  EXPECT_TRUE(closed) << text_of(closed);
  // Closed and not Stopped, because the browser ended the connection and close() was not called
  // here. The answer had already been delivered as a success.
  EXPECT_EQ(handler_result().kind, DevToolsError::Kind::Closed);
}

}  // namespace
}  // namespace brackmoor::browser
