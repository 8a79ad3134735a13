// The subagent service over a scratch data folder and a real run time:
// starts in their order of checks, runs and their recorded ends, stops,
// waits, saves and the close, with runners the tests hold and release.
#include "app-core/subagents/subagent_host.h"

#include "app-core/multi_model/job_meta_json.h"
#include "app-core/store/tests/support/store_test_support.h"
#include "common/async/notifier.h"
#include "common/async/race.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

namespace brackmoor::core {
namespace {

namespace async = common::async;
namespace json = common::json;
using async::testing::AsyncTest;
using async::testing::eventually;
namespace fs = std::filesystem;

/// Where a held run ends: released with an outcome, or (when it listens)
/// at its scope's cancellation.
struct Gate {
  // Wakes a runner parked in wait_open(). The flag below is what counts, so a wake without an open
  // gate only sends the loop round again.
  async::Notifier opened;
  // Atomic because the test's thread sets it while the run reads it from the run time's threads.
  std::atomic<bool> open{false};
  // What the run answers once released. A plain release() leaves this default, so such a job ends
  // completed with the text "done".
  SubagentOutcome outcome{.completed = true, .text = "done", .details = std::nullopt};
  // Counts calls of the runner, not jobs started. Tests wait for it to reach 1 when a run must be
  // under way, and expect 0 when the runner must not have been called.
  std::atomic<int> runs{0};

  // The outcome is stored before the flag is raised: a runner that sees the gate open goes on to
  // read the outcome, and would otherwise pick up the old one. The notice comes last, so that a
  // woken runner finds the flag set.
  void release(SubagentOutcome with) {
    outcome = std::move(with);
    open = true;
    opened.notify_all();
  }
  void release() {
    open = true;
    opened.notify_all();
  }
  // Ends with true once the gate is open, and with false when the wait itself throws a system
  // error. A gate that is already open answers without waiting.
  Task<bool> wait_open() {
    for (;;) {
      // The generation is read before the flag. A release that falls between the check and the
      // wait has then already moved past `seen`, so the wait returns instead of sleeping through
      // it.
      const auto seen = opened.generation();
      if (open) co_return true;
      try {
        co_await opened.wait_since(seen);
      } catch (const boost::system::system_error&) {
        co_return false;
      }
    }
  }
};

/// A runner that ends when its gate opens or, when `listens`, once its scope is cancelled.
SubagentRunner held(std::shared_ptr<Gate> gate, bool listens = true) {
  // The gate is captured as a shared pointer, so it lives as long as the runner does, even when
  // the test has let go of its own.
  return [gate, listens](SubagentRun, CancelHandle scope) -> Task<SubagentOutcome> {
    ++gate->runs;
    if (listens) {
      Task<bool> cancelled = scope.wait_quietly();
      // Which of the two ended first is not looked at: a cancelled run still answers with the
      // gate's outcome, by default a completed one. That such a job reads "stopped" is therefore
      // the service's doing, not the runner's.
      co_await async::first_ready(gate->wait_open(), std::move(cancelled));
    } else {
      // Without listening, only a release ends the run. This stands for work that ignores its
      // cancellation, which keeps a job in "stopping" or makes the close use up its grace.
      co_await gate->wait_open();
    }
    co_return gate->outcome;
  };
}

// A runner that answers without ever suspending and ignores its scope, for jobs that should finish
// with no help from the test.
SubagentRunner answering(SubagentOutcome outcome) {
  return [outcome](SubagentRun, CancelHandle) -> Task<SubagentOutcome> { co_return outcome; };
}

class SubagentHostTest : public AsyncTest {
 protected:
  // Opens a service from the fixture's current settings, so a test changes `max_concurrent` or
  // `enabled` before the call. Without `where` it uses the fixture's folder; a second open there
  // would find the registry left by the first.
  std::shared_ptr<SubagentHost> open(SubagentHostTiming timing = {}, std::optional<fs::path> where = {}) {
    auto host = read_subagent_store(
        SubagentStoreArgs{.data_dir = where.value_or(folder.path()),
                          .limits = SubagentLimits{.max_concurrent = max_concurrent, .enabled = enabled},
                          .events =
                              [this](bj::value event) {
                                // Events arrive from whichever thread changes a job, while the
                                // test reads the list from its own.
                                std::lock_guard lock(mutex);
                                events.push_back(std::move(event));
                              },
                          .blocking_pool = &runtime.blocking_pool(),
                          .executor = runtime.executor()},
        timing);
    EXPECT_TRUE(host);
    // Keeps the service alive and known to TearDown, even when the test drops its own pointer
    // early.
    opened.push_back(*host);
    return *host;
  }

  /// Every service closes before the fixture's members go: no late end
  /// records an event into them.
  void TearDown() override {
    // Several tests have closed their service by now, so the close must bear being called twice.
    for (const auto& host : opened) run(host->shutdown_subagents());
  }

  // A request that passes the checks as it stands; tests change the one part they are about.
  // Without `child` the chat id is left unset. It is static so that the tables of cases can call
  // it from their initializers.
  static SubagentRequest request(std::string parent = "parent", std::optional<std::string> child = std::nullopt) {
    return SubagentRequest{.parent_chat_id = std::move(parent), .project_id = "project", .prompt = "Look around.",
                           .chat_id = std::move(child)};
  }

  /// The statuses of the "subagent" events sent for the job, in order.
  std::vector<std::string> statuses(const std::string& job_id) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& event : events) {
      const auto& object = event.as_object();
      // Other events, such as "storage-error", carry no "job", and at("job") would throw on them.
      if (object.at("type") != "subagent") continue;
      const auto& job = object.at("job").as_object();
      if (job.at("id").as_string() == job_id) out.emplace_back(job.at("status").as_string());
    }
    return out;
  }

  // Taken before and after a call, the count shows whether the call sent an event.
  std::size_t event_count() {
    std::lock_guard lock(mutex);
    return events.size();
  }

  /// Waits (bounded) for the job to reach a finished status; its snapshot.
  SubagentJobSnapshot settled(SubagentHost& host, const std::string& job_id) {
    // Filled by each poll, so what is returned is the very snapshot that satisfied the condition,
    // not a later look-up.
    std::optional<SubagentJobSnapshot> job;
    const bool ended = run(eventually([&] {
      job = host.find_subagent_job(job_id);
      return job && !is_working_subagent_status(job->status);
    }));
    EXPECT_TRUE(ended) << job_id;
    return *job;
  }

  /// Waits (bounded) until the registry file's text satisfies `holds`, then
  /// until no save is under way. A job's end wakes its waiters before its
  /// save is asked for, so right after settled() the file may still show
  /// the job as it was.
  template <class Holds>
  void await_registry(SubagentHost& host, Holds holds) {
    // `holds` is called with whatever the file contains at each poll, so it must cope with text
    // that is out of date or does not parse.
    EXPECT_TRUE(run(eventually([&] { return holds(folder.read(kSubagentRegistryFile)); })));
    run(host.settle_saves());
  }

  /// The registry file once no save is under way.
  bj::value saved(SubagentHost& host) {
    run(host.settle_saves());
    auto parsed = json::parse(folder.read(kSubagentRegistryFile));
    EXPECT_TRUE(parsed);
    return *parsed;
  }

  testing::DataFolder folder;
  /// The settings the next open starts from.
  std::uint32_t max_concurrent = 2;
  // Read only by open(); a service already open learns of a change through set_limits().
  bool enabled = true;
  // Guards `events`. The other members are used by the test's thread alone.
  std::mutex mutex;
  std::vector<bj::value> events;
  std::vector<std::shared_ptr<SubagentHost>> opened;
};

// Each case opens a service on its own folder, fills it with held jobs, then applies its limits
// and tries one more start. A refusal must give the exact text and leave the event count, the
// number of active jobs and the runner untouched.
TEST_F(SubagentHostTest, StartsAreRefusedInTheirOrderOfChecksAndARefusalLeavesNoTrace) {
  // Follows the limit in force: "The 3" plus this text for a limit of 3, and "The 2" for the
  // settings 0 and 12, which both count as 2.
  const std::string capacity_tail =
      "-subagent concurrency limit is reached. Wait for a subagent to finish or stop it before starting another.";
  struct Case {
    const char* name;
    std::uint32_t max_concurrent = 2;
    bool enabled = true;
    /// Jobs already working: (parent, child chat), held open.
    std::vector<std::pair<std::string, std::string>> working{};
    SubagentRequest request = SubagentHostTest::request();
    SubagentStartOptions options{};
    // Hands the start a parent scope that is already cancelled, with the reason "Stopped by you."
    bool cancel_parent = false;
    /// The refusal, or empty for a start.
    std::string refusal{};
  };
  // Exactly at the bound, so it is accepted as it is and refused with one more character. The
  // longer prompt below does the same for the bound of 20,000.
  const std::string long_prompt(8000, 'p');
  const std::string longest_prompt(20000, 'p');
  // Builds a valid request and applies a single change, so that a refusal can only come from that
  // change or from the case's other settings.
  auto with = [](auto change) {
    SubagentRequest r = SubagentHostTest::request();
    change(r);
    return r;
  };
  const SubagentStartOptions worker{.worker = true};
  // Some cases break two rules at once to fix which check comes first: with two jobs working and a
  // stopped parent, the limit is what gets reported. The worker cases show that the larger prompt
  // bound needs `multi_model` on the request: with `worker` alone, 8,001 characters are still too
  // many.
  const Case cases[] = {
      {.name = "disabled", .enabled = false, .refusal = "Subagents are disabled. Enable them in Configuration first."},
      {.name = "a worker while disabled", .enabled = false,
       .request = with([](SubagentRequest& r) { r.multi_model = true; }), .options = worker},
      {.name = "limit 3 reached", .max_concurrent = 3, .working = {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}},
       .refusal = "The 3" + capacity_tail},
      {.name = "limit 0 counts as 2", .max_concurrent = 0, .working = {{"a", "a1"}, {"b", "b1"}},
       .refusal = "The 2" + capacity_tail},
      {.name = "limit 12 counts as 2", .max_concurrent = 12, .working = {{"a", "a1"}, {"b", "b1"}},
       .refusal = "The 2" + capacity_tail},
      {.name = "capacity before a stopped parent", .working = {{"a", "a1"}, {"b", "b1"}}, .cancel_parent = true,
       .refusal = "The 2" + capacity_tail},
      {.name = "a stopped parent", .cancel_parent = true, .refusal = "Stopped by you."},
      {.name = "8,000 characters", .request = with([&](SubagentRequest& r) { r.prompt = long_prompt; })},
      {.name = "8,001 characters", .request = with([&](SubagentRequest& r) { r.prompt = long_prompt + "p"; }),
       .refusal = "A nonempty subagent prompt under 8,000 characters is required."},
      {.name = "a blank prompt", .request = with([](SubagentRequest& r) { r.prompt = " \n\t "; }),
       .refusal = "A nonempty subagent prompt under 8,000 characters is required."},
      {.name = "20,000 for a worker",
       .request = with([&](SubagentRequest& r) { r.prompt = longest_prompt; r.multi_model = true; }),
       .options = worker},
      {.name = "20,001 for a worker",
       .request = with([&](SubagentRequest& r) { r.prompt = longest_prompt + "p"; r.multi_model = true; }),
       .options = worker, .refusal = "A nonempty subagent prompt under 20,000 characters is required."},
      {.name = "a worker start that is no assignment keeps 8,000",
       .request = with([&](SubagentRequest& r) { r.prompt = long_prompt + "p"; }), .options = worker,
       .refusal = "A nonempty subagent prompt under 8,000 characters is required."},
      {.name = "80-character name", .request = with([](SubagentRequest& r) { r.name = std::string(80, 'n'); })},
      {.name = "81-character name", .request = with([](SubagentRequest& r) { r.name = std::string(81, 'n'); }),
       .refusal = "A subagent name must be nonempty and at most 80 characters."},
      {.name = "a blank name", .request = with([](SubagentRequest& r) { r.name = "  "; }),
       .refusal = "A subagent name must be nonempty and at most 80 characters."},
      {.name = "an empty parent id", .request = with([](SubagentRequest& r) { r.parent_chat_id = ""; }),
       .refusal = "Parent chat ID must be a nonempty identifier under 200 characters."},
      {.name = "the parent as child", .request = SubagentHostTest::request("parent", "parent"),
       .refusal = "A subagent requires its own distinct child chat ID."},
      {.name = "a used child chat", .working = {{"parent", "child"}},
       .request = SubagentHostTest::request("parent", "child"),
       .refusal = "A subagent requires its own distinct child chat ID."},
      {.name = "reusing a busy worker chat", .working = {{"parent", "child"}},
       .request = SubagentHostTest::request("parent", "child"), .options = {.worker = true, .reuse_chat = true},
       .refusal = "The worker conversation is still busy or belongs to another chat."},
      {.name = "nesting", .working = {{"grand", "parent"}},
       .refusal = "Subagents cannot start nested subagents."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that no registry left by an earlier one adds jobs or used
    // child chats.
    testing::DataFolder own;
    max_concurrent = c.max_concurrent;
    // Always on at the open, even for the disabled cases: their switch is applied by set_limits()
    // below, after the held jobs have started.
    enabled = true;
    auto host = open({}, own.path());
    auto gate = std::make_shared<Gate>();
    for (const auto& [parent, child] : c.working) {
      ASSERT_TRUE(host->start_subagent(held(gate), request(parent, child), {.worker = true}));
    }
    // The settings change after the jobs started, as the core hands them on.
    host->set_limits(SubagentLimits{.max_concurrent = c.max_concurrent, .enabled = c.enabled});
    // The setup's saves are over before the counts are taken, so that nothing they report can be
    // mistaken for a trace of the refused start.
    run(host->settle_saves());
    const std::size_t events_before = event_count();
    const auto jobs_before = host->count_active_subagents(std::nullopt);
    SubagentStartOptions options = c.options;
    if (c.cancel_parent) {
      options.parent_scope = new_cancel_scope();
      cancel_with_reason(*options.parent_scope, "Stopped by you.");
    }
    // A gate of its own, so that its run count speaks only for the start under test and not for
    // the held jobs.
    auto probe = std::make_shared<Gate>();
    auto started = host->start_subagent(held(probe), c.request, options);
    if (c.refusal.empty()) {
      ASSERT_TRUE(started) << started.error().text();
      EXPECT_EQ(started->status, "running");
      // A request without a name gets "Subagent"; a given name is kept as it is.
      EXPECT_EQ(started->name, c.request.name.value_or("Subagent"));
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), c.refusal);
      EXPECT_EQ(event_count(), events_before);
      EXPECT_EQ(host->count_active_subagents(std::nullopt), jobs_before);
      run(host->settle_saves());
      EXPECT_EQ(probe->runs, 0);
    }
    gate->release();
    probe->release();
    // Closed here and not left to TearDown, because `own` is destroyed at the end of this round
    // and the service writes into it.
    run(host->shutdown_subagents());
  }
}

// Reuse needs two things: the chat's jobs are finished, and they belong to the same parent. The
// busy half is a case of the table above; this test covers a foreign parent, a proper reuse, and
// nesting under a finished job's chat.
TEST_F(SubagentHostTest, AWorkerChatIsReusedOnlyAfterItsJobsOfTheSameParentFinished) {
  auto host = open();
  auto gate = std::make_shared<Gate>();
  const SubagentStartOptions reuse{.worker = true, .reuse_chat = true};
  auto first = host->start_subagent(held(gate), request("parent", "worker"), {.worker = true});
  ASSERT_TRUE(first);
  gate->release();
  settled(*host, first->id);
  // The worker's job is finished here, so the refusal can only come from the parent being another
  // one. Both grounds share one text.
  EXPECT_EQ(host->start_subagent(answering({}), request("other", "worker"), reuse).error().text(),
            "The worker conversation is still busy or belongs to another chat.");
  // The same parent and child as the first job: with `reuse_chat` set and that job over, the
  // repeated child chat is accepted.
  auto again = host->start_subagent(answering({.completed = true, .text = "ok"}), request("parent", "worker"), reuse);
  ASSERT_TRUE(again) << again.error().text();
  settled(*host, again->id);
  // A finished job's child chat still counts for nesting.
  EXPECT_EQ(host->start_subagent(answering({}), request("worker"), {}).error().text(),
            "Subagents cannot start nested subagents.");
}

TEST_F(SubagentHostTest, AnOutcomeIsRecordedOnceWithItsBoundsAndACancelledJobReadsStopped) {
  struct Case {
    const char* name;
    SubagentOutcome outcome;
    bool stop_first;
    std::string status;
    std::optional<std::string> error;
    std::uint64_t characters;
    bool truncated;
    std::size_t result_size;
  };
  // An answer of 16,001 characters is kept to 16,000 and marked truncated, while `characters`
  // still gives the full 16,001; one of 16,000 is kept whole. A failure's text becomes the error,
  // cut from 5,000 to 1,000 characters, and leaves no result. A stopped job drops its answer
  // altogether.
  const Case cases[] = {
      {"a long answer", {.completed = true, .text = std::string(16001, 'a')}, false, "completed", std::nullopt, 16001,
       true, 16000},
      {"an answer of 16,000", {.completed = true, .text = std::string(16000, 'a')}, false, "completed", std::nullopt,
       16000, false, 16000},
      {"a long failure", {.completed = false, .text = std::string(5000, 'e')}, false, "failed", std::string(1000, 'e'),
       0, false, 0},
      {"stopped whatever it answered", {.completed = true, .text = "late answer"}, true, "stopped",
       "Cancelled by the parent or user.", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = open();
    auto gate = std::make_shared<Gate>();
    // The runner ignores cancellation, so in the stopped case the run really does come back with a
    // completed answer, which must then lose to the stop.
    auto job = host->start_subagent(held(gate, false), request(), {});
    ASSERT_TRUE(job);
    if (c.stop_first) {
      // Once the run is under way: a job stopped before it is recorded at once.
      ASSERT_TRUE(run(eventually([&] { return gate->runs == 1; })));
      auto stopping = host->stop_subagent(job->id, "parent");
      ASSERT_TRUE(stopping);
      // A stop only asks: the job stays "stopping" until its run returns, which the release below
      // brings about.
      EXPECT_EQ(stopping->status, "stopping");
    }
    gate->release(c.outcome);
    const SubagentJobSnapshot done = settled(*host, job->id);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.result_characters, c.characters);
    EXPECT_EQ(done.result_truncated, c.truncated);
    EXPECT_EQ(done.result ? done.result->size() : 0, c.result_size);
    EXPECT_TRUE(done.finished_at);
    EXPECT_FALSE(done.details);
    // A job's waiters wake before its last event is sent, so the service is closed before the
    // events are compared. An end recorded twice would show up here as an extra status.
    run(host->shutdown_subagents());
    const std::vector<std::string> expected =
        c.stop_first ? std::vector<std::string>{"running", "stopping", "stopped"}
                     : std::vector<std::string>{"running", c.status};
    EXPECT_EQ(statuses(job->id), expected);
  }
}

TEST_F(SubagentHostTest, AJobStoppedBeforeItsRunBeganNeverCallsItsRunner) {
  // The job's tasks go to a context that runs only once the parent is stopped.
  boost::asio::io_context later;
  // Built without open(), so TearDown does not close it and no event reaches the fixture. It has
  // no data folder and no blocking pool; its tasks are queued on `later` and stay there until the
  // test runs that context.
  auto host = read_subagent_store(SubagentStoreArgs{.limits = SubagentLimits{.max_concurrent = 2, .enabled = true},
                                                    .executor = later.get_executor()});
  ASSERT_TRUE(host);
  auto gate = std::make_shared<Gate>();
  auto scope = new_cancel_scope();
  auto job = (*host)->start_subagent(held(gate), request(), {.parent_scope = scope});
  ASSERT_TRUE(job);
  // Must come between the start and later.run(): the job is then already cancelled when its task
  // gets its first turn.
  cancel_with_reason(scope, "Stopped by you.");
  // Returns once the context has no work left, so the job can be read straight away, without
  // polling.
  later.run();
  const SubagentJobSnapshot done = *(*host)->find_subagent_job(job->id);
  EXPECT_EQ(done.status, "stopped");
  // The recorded error is the fixed text for stopped jobs, not the reason the scope was cancelled
  // with.
  EXPECT_EQ(done.error, "Cancelled by the parent or user.");
  // The gate was never opened, and it did not need to be: the runner was not called at all.
  EXPECT_EQ(gate->runs, 0);
}

TEST_F(SubagentHostTest, StopsAndLookUpsAnswerForTheirParentChatOnly) {
  auto host = open();
  auto gate = std::make_shared<Gate>();
  auto other_gate = std::make_shared<Gate>();
  auto a = host->start_subagent(held(gate), request(), {});
  auto b = host->start_subagent(held(other_gate), request("other"), {});
  ASSERT_TRUE(a && b);
  // Knowing the job's id is not enough. The refused stop must also leave the job alone, which the
  // look-up two lines down confirms.
  EXPECT_EQ(host->stop_subagent(a->id, "other").error().text(), "This subagent belongs to another parent chat.");
  EXPECT_EQ(host->stop_subagent("nope", "parent").error().text(), "Subagent was not found.");
  EXPECT_EQ(host->find_subagent_job(a->id)->status, "running");
  gate->release();
  settled(*host, a->id);
  // Its end's event leaves once the table lock is released.
  ASSERT_TRUE(run(eventually([&] { return statuses(a->id).size() == 2; })));
  const std::size_t events_before = event_count();
  // Stopping a finished job is no error: it answers with the job's final snapshot.
  EXPECT_EQ(host->stop_subagent(a->id, "parent")->status, "completed");
  EXPECT_EQ(event_count(), events_before) << "stopping a finished job changes nothing";

  // The limit is 2 and `b` still holds one place, so this start depends on the first job having
  // given its place back.
  auto c = host->start_subagent(answering({.completed = true, .text = "c"}), request(), {});
  ASSERT_TRUE(c);
  // Settled first, so that the counts below cannot see it end between them.
  settled(*host, c->id);
  std::vector<std::string> ids;
  for (const auto& job : host->list_subagent_jobs("parent")) ids.push_back(job.id);
  // The newest job comes first, and `b` is absent because it belongs to the parent "other".
  EXPECT_EQ(ids, (std::vector<std::string>{c->id, a->id}));
  // All requests here name the project "project", so the count for it equals the count over all
  // projects.
  EXPECT_EQ(host->count_active_subagents("project"), host->count_active_subagents(std::nullopt));
  EXPECT_EQ(host->count_active_subagents("elsewhere"), 0U);
}

// First a table of waits that end at once or after 20 milliseconds, then two long waits that
// something else has to end: the job's own end, and the cancellation of the waiting scope.
TEST_F(SubagentHostTest, AWaitReturnsTheSnapshotAtItsEndAndFailsOnlyForItsLookUpBoundOrScope) {
  auto host = open();
  auto gate = std::make_shared<Gate>();
  // Ignores cancellation and stays held through the whole table, so that "running" is a dependable
  // answer there.
  auto working = host->start_subagent(held(gate, false), request(), {});
  auto finished = host->start_subagent(answering({.completed = true, .text = "ok"}), request(), {});
  ASSERT_TRUE(working && finished);
  settled(*host, finished->id);
  CancelHandle stopped = new_cancel_scope();
  cancel_with_reason(stopped, "Stopped by you.");
  struct Case {
    const char* name;
    std::string job;
    std::uint64_t wait_ms;
    std::optional<CancelHandle> scope;
    // The largest wait the caller allows. It is itself capped at 600,000: a wait of 600,001 fails
    // even where `max_ms` is 900,000.
    std::uint64_t max_ms;
    std::string expected;  // a status, or the error text
  };
  // The unknown job also asks for 30,001, one past its bound, and yet the answer is about the job,
  // so the look-up comes before the bound. The stopped scope wins even over a job that has already
  // finished.
  const Case cases[] = {
      {"a wait of 0 on a working job", working->id, 0, std::nullopt, 30000, "running"},
      {"a finished job at once", finished->id, 30000, std::nullopt, 30000, "completed"},
      {"the time limit gives the current state", working->id, 20, std::nullopt, 30000, "running"},
      {"the bound itself", finished->id, 30000, std::nullopt, 30000, "completed"},
      {"past the bound", working->id, 30001, std::nullopt, 30000,
       "Wait timeout must be between 0 and 30,000 milliseconds."},
      {"the cap", working->id, 600001, std::nullopt, 900000,
       "Wait timeout must be between 0 and 600,000 milliseconds."},
      {"an unknown job before the bound", "nope", 30001, std::nullopt, 30000, "Subagent was not found."},
      {"another parent's job", working->id + "", 0, std::nullopt, 30000, ""},
      {"a stopped scope even for a finished job", finished->id, 0, stopped, 30000, "Stopped by you."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This one case is asked under the parent "other". Its `expected` is left empty in the table
    // and its text is given at the comparison below.
    const std::string parent = std::string(c.name) == "another parent's job" ? "other" : "parent";
    auto waited = run(host->wait_for_subagent(parent, c.job, c.wait_ms, c.scope, c.max_ms));
    const std::string got = waited ? waited->status : waited.error().text();
    EXPECT_EQ(got, parent == "other" ? "This subagent belongs to another parent chat." : c.expected);
  }

  // A job that ends during the wait gives its fresh snapshot before the timer.
  // Released while the wait may already listen, or just before: either way
  // the wait ends on the job's end, long before its time limit.
  auto wait_end = std::make_shared<std::promise<Result<SubagentJobSnapshot>>>();
  auto wait_result = wait_end->get_future();
  // The wait runs on its own strand, which leaves the test's thread free to release the job
  // meanwhile. The captures are copies, so the detached coroutine does not lean on this test's
  // locals.
  boost::asio::co_spawn(runtime.make_strand(), [host, id = working->id, wait_end]() -> Task<void> {
    wait_end->set_value(co_await host->wait_for_subagent("parent", id, 600000, std::nullopt, 600000));
  }, boost::asio::detached);
  gate->release(SubagentOutcome{.completed = true, .text = "late"});
  auto ended = run(async::testing::finish(wait_result));
  ASSERT_TRUE(ended);
  // The answer comes from the job's end: a snapshot taken when the wait began would have had no
  // result.
  EXPECT_EQ(ended->result, "late");

  // A scope stopped during the wait ends it with its reason.
  auto second = std::make_shared<Gate>();
  auto job = host->start_subagent(held(second, false), request(), {});
  CancelHandle turn = new_cancel_scope();
  auto cancel_end = std::make_shared<std::promise<Result<SubagentJobSnapshot>>>();
  auto cancel_result = cancel_end->get_future();
  boost::asio::co_spawn(runtime.make_strand(), [host, id = job->id, turn, cancel_end]() -> Task<void> {
    cancel_end->set_value(co_await host->wait_for_subagent("parent", id, 600000, turn, 600000));
  }, boost::asio::detached);
  cancel_with_reason(turn, "Stopped by you.");
  auto cancelled = run(async::testing::finish(cancel_result));
  ASSERT_FALSE(cancelled);
  // The kind tells the caller that it was cancelled, apart from a wait that failed its look-up or
  // bound.
  EXPECT_EQ(cancelled.error().kind(), common::CoreErrorKind::Cancelled);
  EXPECT_EQ(cancelled.error().text(), "Stopped by you.");
  EXPECT_EQ(host->find_subagent_job(job->id)->status, "running") << "the job outlives the wait";
  // The runner ignores cancellation, so without this release the close in TearDown would have to
  // wait out its grace.
  second->release();
}

TEST_F(SubagentHostTest, ASlotWaitEndsFreeTimedOutCancelledOrAtTheClose) {
  auto host = open();
  auto gate = std::make_shared<Gate>();
  // Two held jobs fill the limit of 2, so no slot is free until the gate opens. One gate serves
  // both, and its release frees both places.
  auto a = host->start_subagent(held(gate, false), request("a"), {});
  auto b = host->start_subagent(held(gate, false), request("b"), {});
  ASSERT_TRUE(a && b);
  // A function and not a value: each call counts its 20 milliseconds from its own moment.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  EXPECT_EQ(*run(host->wait_for_task_slot(soon(), {})), TaskSlot::TimedOut);
  CancelHandle call = new_cancel_scope();
  CancelHandle turn = new_cancel_scope();
  cancel_with_reason(turn, "Stopped by you.");
  // Only the second of the two scopes is cancelled, and that is enough. The deadline lies some 30
  // seconds away, so the error cannot be a time limit in disguise.
  auto cancelled = run(host->wait_for_task_slot(soon() + std::chrono::seconds(30), {call, turn}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Stopped by you.");

  auto slot = std::make_shared<std::promise<Result<TaskSlot>>>();
  auto slot_result = slot->get_future();
  boost::asio::co_spawn(runtime.make_strand(), [host, slot, soon]() -> Task<void> {
    slot->set_value(co_await host->wait_for_task_slot(soon() + std::chrono::seconds(600), {}));
  }, boost::asio::detached);
  gate->release();
  EXPECT_EQ(*run(async::testing::finish(slot_result)), TaskSlot::Free);
  run(host->shutdown_subagents());
  // Both slots are free by now, yet a closed service answers with an error and not with Free,
  // since no start could follow.
  EXPECT_EQ(run(host->wait_for_task_slot(soon(), {})).error().text(), "The subagent host is closing.");
}

TEST_F(SubagentHostTest, TheRegistryIsWrittenCompactAfterChangesAndAFailedSaveIsReportedOnce) {
  auto host = open();
  auto job = host->start_subagent(answering({.completed = true, .text = "ok"}), request(), {});
  ASSERT_TRUE(job);
  settled(*host, job->id);
  // The end's save may not have been asked for when settled() returns, so the file is polled until
  // it matches the table's own encoding.
  await_registry(*host, [&](const std::string& text) { return text == host->encode_subagent_registry(); });
  EXPECT_EQ(folder.read(kSubagentRegistryFile), host->encode_subagent_registry());
  EXPECT_TRUE(folder.read(kSubagentRegistryFile).starts_with(R"({"version":1,"jobs":[{"id":")"));

  // A folder in the file's place makes every write fail.
  fs::remove(folder / kSubagentRegistryFile);
  // The inner folder keeps the outer one nonempty, so that a plain remove of the path fails as
  // well.
  fs::create_directories(folder / kSubagentRegistryFile / "blocked");
  auto failing = host->start_subagent(answering({.completed = true, .text = "ok"}), request(), {});
  ASSERT_TRUE(failing);
  settled(*host, failing->id);
  // The failed writes have to be over before the notices are collected.
  run(host->settle_saves());
  std::vector<std::string> notices;
  {
    std::lock_guard lock(mutex);
    for (const auto& event : events) {
      if (event.as_object().at("type") == "storage-error") {
        EXPECT_EQ(event.as_object().size(), 2U);
        notices.emplace_back(event.as_object().at("message").as_string());
      }
    }
  }
  ASSERT_FALSE(notices.empty());
  for (const auto& notice : notices) EXPECT_TRUE(notice.starts_with("Could not save subagent registry: ")) << notice;
  EXPECT_EQ(host->find_subagent_job(failing->id)->status, "completed") << "the table is unchanged";

  // The folder is not empty, so it takes remove_all to clear the path for the next write.
  fs::remove_all(folder / kSubagentRegistryFile);
  auto next = host->start_subagent(answering({.completed = true, .text = "ok"}), request(), {});
  settled(*host, next->id);
  // Three jobs: the one saved at first, the one whose saves failed, and this one. The failure only
  // delayed the second job's entry and did not lose it.
  EXPECT_EQ(saved(*host).as_object().at("jobs").as_array().size(), 3U) << "the next save writes the whole table";
}

TEST_F(SubagentHostTest, EachSaveWritesEveryJobAsItStandsThroughStopsEndsPruningAndTheClose) {
  // A short grace, because one job here ignores its cancellation and the close at the end has to
  // wait the grace out for it.
  auto host = open(SubagentHostTiming{.grace = std::chrono::milliseconds(100)});
  // The file against a document built afresh from the table: the same jobs
  // in the same order, each as it stands now, byte for byte.
  const auto fresh_table = [&](const std::string& text) {
    // Takes the ids and their order from the file, but each job's contents from the live table. An
    // entry that is out of date therefore gives a different text, and a job the table has dropped
    // gives an empty one.
    auto parsed = json::parse(text);
    bj::array fresh;
    if (!parsed || !parsed->is_object() || !parsed->as_object().contains("jobs")) return std::string();
    for (const bj::value& job : parsed->at("jobs").as_array()) {
      const auto row = host->find_subagent_job(job.at("id").as_string());
      if (!row) return std::string();
      fresh.push_back(job_meta_to_value(*row));
    }
    return json::to_string(bj::object{{"version", 1}, {"jobs", std::move(fresh)}});
  };
  // The count is checked separately because fresh_table() goes by the file's own list: a job
  // missing from the file would not show in the comparison of texts.
  const auto expect_file_is_the_table = [&](std::size_t jobs) {
    await_registry(*host, [&](const std::string& text) { return text == fresh_table(text); });
    const std::string text = folder.read(kSubagentRegistryFile);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("jobs").as_array().size(), jobs);
    // Empty when the file names a job the table no longer holds.
    EXPECT_EQ(text, fresh_table(text));
  };
  auto listening = std::make_shared<Gate>();
  auto deaf = std::make_shared<Gate>();
  auto stopped = host->start_subagent(held(listening), request("a"), {});
  auto stuck = host->start_subagent(held(deaf, false), request("b"), {});
  ASSERT_TRUE(stopped && stuck);
  expect_file_is_the_table(2);
  // Both runs must have begun before the stops, since a job stopped earlier is recorded as stopped
  // at once and would never rest in "stopping".
  ASSERT_TRUE(run(eventually([&] { return listening->runs == 1 && deaf->runs == 1; })));
  ASSERT_TRUE(host->stop_subagent(stuck->id, "b"));
  expect_file_is_the_table(2);
  EXPECT_EQ(host->find_subagent_job(stuck->id)->status, "stopping");
  ASSERT_TRUE(host->stop_subagent(stopped->id, "a"));
  // The listening runner ends at its cancellation, so this job finishes without its gate ever
  // being released.
  EXPECT_EQ(settled(*host, stopped->id).status, "stopped");
  expect_file_is_the_table(2);

  // Ends of every kind, then enough of them that the oldest are pruned.
  const SubagentOutcome ends[] = {{.completed = true, .text = "Listed the files."},
                                  {.completed = false, .text = "The model refused."},
                                  {.completed = true, .text = std::string(16001, 'r')}};
  // Starts at 1 for the job stopped above; the stuck one is still working and is added separately.
  std::size_t finished = 1;
  // With the stopped job this makes 206 finished ones, six more than are kept. Each is settled
  // before the next starts, so that only one works beside the stuck job under the limit of 2.
  for (int i = 0; i < 205; ++i) {
    auto job = host->start_subagent(answering(ends[i % 3]), request("c"), {});
    ASSERT_TRUE(job);
    settled(*host, job->id);
    ++finished;
    // Once for each kind of end, while nothing is pruned yet: after the first round 2 jobs are
    // finished, which with the stuck one makes 3 entries.
    if (i < 3) expect_file_is_the_table(finished + 1);
  }
  expect_file_is_the_table(201);  // 200 finished and the one still stopping

  run(host->shutdown_subagents());
  // It was asked to stop long before the close but never returned, so it is recorded as
  // interrupted and not as stopped.
  EXPECT_EQ(host->find_subagent_job(stuck->id)->status, "interrupted");
  expect_file_is_the_table(200);  // its end makes one finished job too many
}

TEST_F(SubagentHostTest, TheFinishedJobsOfDeletedChatsAreForgottenAndSavedButWorkingOnesStay) {
  auto host = open(SubagentHostTiming{.grace = std::chrono::milliseconds(100)});
  // One at a time: the limit lets two work at once.
  const auto finished = [&](SubagentOutcome outcome, std::string parent) {
    auto job = host->start_subagent(answering(std::move(outcome)), request(std::move(parent)), {});
    EXPECT_TRUE(job);
    return settled(*host, job->id);
  };
  const SubagentJobSnapshot first = finished({.completed = true, .text = "one"}, "gone");
  const SubagentJobSnapshot second = finished({.completed = false, .text = "two"}, "gone");
  const SubagentJobSnapshot kept = finished({.completed = true, .text = "kept"}, "kept");
  auto gate = std::make_shared<Gate>();
  auto working = host->start_subagent(held(gate), request("busy"), {});
  ASSERT_TRUE(working);
  EXPECT_EQ(host->finished_job_parents(), (std::set<std::string>{"gone", "kept"})) << "a working job is no one's yet";

  // Two are removed, both from "gone". "busy" has only a working job, and "never" has none;
  // neither is an error.
  EXPECT_EQ(host->forget_chat_jobs({"gone", "busy", "never"}), 2U);
  EXPECT_FALSE(host->find_subagent_job(first.id));
  EXPECT_FALSE(host->find_subagent_job(second.id));
  EXPECT_TRUE(host->list_subagent_jobs("gone").empty());
  EXPECT_TRUE(host->find_subagent_job(kept.id));
  EXPECT_EQ(host->find_subagent_job(working->id)->status, "running");
  const bj::value file = saved(*host);
  std::set<std::string> saved_ids;
  for (const auto& job : file.as_object().at("jobs").as_array()) saved_ids.emplace(job.at("id").as_string());
  // Compared as a set, since the order of the entries is not the point here.
  EXPECT_EQ(saved_ids, (std::set<std::string>{kept.id, working->id}));

  // Once the close began, its last save is the registry's last word.
  run(host->shutdown_subagents());
  // The job of "busy" has ended with the close and would otherwise qualify, but from then on
  // nothing is removed, in memory or in the file.
  EXPECT_EQ(host->forget_chat_jobs({"kept", "busy"}), 0U);
  EXPECT_EQ(saved(*host).as_object().at("jobs").as_array().size(), 2U);
}

TEST_F(SubagentHostTest, TheCloseGivesJobsTheirGraceAndRecordsTheRestInterrupted) {
  // Long enough for the listening run to end by itself, and short enough to wait out in full for
  // the one that does not listen.
  auto host = open(SubagentHostTiming{.grace = std::chrono::milliseconds(200)});
  auto listening = std::make_shared<Gate>();
  auto deaf = std::make_shared<Gate>();
  auto ends = host->start_subagent(held(listening), request("a"), {});
  auto hangs = host->start_subagent(held(deaf, false), request("b"), {});
  ASSERT_TRUE(ends && hangs);
  auto waiter = std::make_shared<std::promise<Result<SubagentJobSnapshot>>>();
  auto waited = waiter->get_future();
  boost::asio::co_spawn(runtime.make_strand(), [host, id = hangs->id, waiter]() -> Task<void> {
    waiter->set_value(co_await host->wait_for_subagent("b", id, 600000, std::nullopt, 600000));
  }, boost::asio::detached);
  // Both runs are under way, so the close has to deal with real runners and not with jobs that
  // never began.
  ASSERT_TRUE(run(eventually([&] { return listening->runs == 1 && deaf->runs == 1; })));

  run(host->shutdown_subagents());
  // It ended within the grace, so it counts as an ordinary stop.
  EXPECT_EQ(host->find_subagent_job(ends->id)->status, "stopped");
  const SubagentJobSnapshot cut = *host->find_subagent_job(hangs->id);
  EXPECT_EQ(cut.status, "interrupted");
  EXPECT_EQ(cut.error,
            "Shutdown requested cancellation; the host could not confirm completion before closing.");
  EXPECT_EQ(cut.error->size(), 86U);
  EXPECT_TRUE(cut.finished_at);
  // The wait began before the close with a limit of ten minutes. Recording the interruption has to
  // wake it, or it would hang on a job that no longer ends.
  EXPECT_EQ(run(async::testing::finish(waited))->status, "interrupted");
  const bj::value file = saved(*host);
  for (const auto& job : file.as_object().at("jobs").as_array()) {
    EXPECT_NE(job.as_object().at("status"), "running");
  }
  // The run's own end comes too late to count, and nothing starts any more.
  deaf->release();
  EXPECT_EQ(host->start_subagent(answering({}), request("c"), {}).error().text(), "The subagent host is closing.");
  // The release above lets the run return after its job was recorded, and no fourth status may
  // follow from it.
  EXPECT_EQ(statuses(hangs->id), (std::vector<std::string>{"running", "stopping", "interrupted"}));
}

TEST_F(SubagentHostTest, ACloseWithoutWorkingJobsDoesNotWaitAndStillWritesTheRegistry) {
  // An hour, so that a close that sat out its grace with nothing to wait for would be plain to
  // see.
  auto host = open(SubagentHostTiming{.grace = std::chrono::hours(1)});
  run(host->shutdown_subagents());
  // No job was ever started, so the file can only come from the close itself.
  EXPECT_EQ(folder.read(kSubagentRegistryFile), R"({"version":1,"jobs":[]})");
}

// Six workers start and stop jobs while another coroutine opens the gate and the test closes the
// service. No order is fixed and starts may be refused; what must hold is that no job is left
// working in the table or in the file.
TEST_F(SubagentHostTest, StartsStopsEndsAndTheCloseRacingOnOneRegistryLeaveEveryJobFinished) {
  max_concurrent = 8;
  auto host = open(SubagentHostTiming{.grace = std::chrono::milliseconds(500)});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> done{0};
  constexpr int kWorkers = 6;
  for (int w = 0; w < kWorkers; ++w) {
    boost::asio::co_spawn(runtime.make_strand(), [&, w]() -> Task<void> {
      for (int i = 0; i < 10; ++i) {
        // A parent of its own for each start, so that the jobs do not meet through a shared parent
        // chat.
        const std::string parent = "p" + std::to_string(w) + "-" + std::to_string(i);
        // Odd rounds answer at once and even ones hang on the shared gate, so that ends come both
        // from the runs themselves and from the release or a cancellation.
        auto job = host->start_subagent(i % 2 ? answering({.completed = true, .text = "x"}) : held(gate), request(parent), {});
        // Rounds 0, 3, 6 and 9, which takes in both kinds of runner. The start may have been
        // refused by the limit or the close, so there may be no job to stop.
        if (job && i % 3 == 0) (void)host->stop_subagent(job->id, parent);
        // Gives the thread up after each round, so that the other workers, the release and the
        // close get in between.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
      ++done;
    }, boost::asio::detached);
  }
  boost::asio::co_spawn(runtime.make_strand(), [gate]() -> Task<void> {
    gate->release();
    co_return;
  }, boost::asio::detached);
  run(host->shutdown_subagents());
  // The workers use the test's locals by reference and may still be in their loops when the close
  // returns, so the test must not go on to its end before all six are through.
  ASSERT_TRUE(run(eventually([&] { return done == kWorkers; })));
  EXPECT_EQ(host->count_active_subagents(std::nullopt), 0U);
  const bj::value file = saved(*host);
  // The last save must show the ends too: an entry left as "running" or "stopping" would mean that
  // a job's end came after the file's last write.
  for (const auto& job : file.as_object().at("jobs").as_array()) {
    EXPECT_NE(job.as_object().at("status"), "running");
    EXPECT_NE(job.as_object().at("status"), "stopping");
  }
}

}  // namespace
}  // namespace brackmoor::core
