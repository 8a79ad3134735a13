/*
 * Checks the commands that add, edit, remove, reorder and continue a chat's queued prompts,
 * through the same dispatch the window uses. The fixture opens a core over a prepared workspace,
 * and the tests compare the reply, the saved file, the events and the log of host calls. The drain
 * is replaced by a recorder that writes to that same log, so one list shows the order of discards
 * and drains. A successful command changes the queue, saves, announces one event and answers with
 * the same state view; adding and continuing also reach the drain, after the event. Tests have to
 * take the events and clear the log between steps, since both accumulate.
 */
#include "app-core/core/chat_context.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/queue_drain.h"
#include "app-core/core/saving.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/prompt_queue/prompt_queue_edits.h"
#include "app-core/prompt_queue/prompt_queue_runner.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"
#include "app-core/prompt_queue/steering.h"
#include "common/json/json.h"
#include "common/text/time.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using testing::CoreTest;
using testing::FakeHost;
using testing::parse;
using testing::RecordingEvents;
namespace json = common::json;

/// A drain that notes its calls among the host's, with the events the window
/// had seen by then; `held` keeps an awaited drain waiting until sent.
class RecordingDrain final : public QueueDrain {
 public:
  // Shares the host and the events with the fixture. The number of events is written into the
  // notes, so "after 1 events" proves that the window was told before the drain began.
  RecordingDrain(std::shared_ptr<FakeHost> host, std::shared_ptr<RecordingEvents> events)
      : host_(std::move(host)), events_(std::move(events)) {}

  void spawn_queue_drain(std::shared_ptr<AppCore>, std::string chat_id) override {
    host_->note("spawn_queue_drain:" + chat_id + " after " + std::to_string(events_->types().size()) + " events");
  }
  // Leaves two notes, one on entry and one at the end. With `held` set, a command that awaits the
  // drain stays unfinished between them, which a test can observe.
  Task<void> drain_prompt_queue(std::shared_ptr<AppCore>, std::string chat_id) override {
    host_->note("drain_prompt_queue:" + chat_id + " after " + std::to_string(events_->types().size()) + " events");
    if (held) (void)co_await held->receive();
    host_->note("drained:" + chat_id);
  }

  std::optional<common::async::OneShotReceiver<bool>> held;

 private:
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<RecordingEvents> events_;
};

/// "c1": a paused queue of A, B and C with attachments and a member of their
/// own; "c2": no queue; "full": 20 queued prompts; "agent": an internal agent chat.
bj::value queue_workspace() {
  bj::value workspace = parse(
      R"({"setupComplete":true,"projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],
      "chats":[
       {"id":"c1","projectId":"p1","title":"One","messages":[],"createdAt":"2026-01-01T00:00:00.000Z","queuePaused":true,
        "promptQueue":[
         {"id":"A","prompt":"first","imageIds":["i1"],"fileIds":[],"attachmentNames":[{"id":"i1","name":"a.png"}],
          "steering":false,"at":"2026-01-01T00:00:01.000Z","origin":"kept"},
         {"id":"B","prompt":"second","imageIds":[],"fileIds":["f1"],"attachmentNames":[],"steering":true,
          "at":"2026-01-01T00:00:02.000Z"},
         {"id":"C","prompt":"third","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,
          "at":"2026-01-01T00:00:03.000Z"}]},
       {"id":"c2","projectId":"p1","title":"Two","messages":[],"createdAt":"2026-01-01T00:00:00.000Z"},
       {"id":"full","projectId":"p1","title":"Full","messages":[],"createdAt":"2026-01-01T00:00:00.000Z",
        "queuePaused":true,"promptQueue":[]},
       {"id":"agent","projectId":"p1","title":"Agent","messages":[],"createdAt":"2026-01-01T00:00:00.000Z",
        "internalAgent":true,"promptQueue":[]}]})");
  // Reaches the chat "full" by its position in the literal above, so the order of the chats there
  // must be kept.
  bj::array& full = workspace.at("chats").get_array()[2].at("promptQueue").get_array();
  // Twenty is the size at which another prompt is refused.
  for (int i = 0; i < 20; ++i) {
    full.push_back(bj::object{{"id", "q" + std::to_string(i)},
                              {"prompt", "p"},
                              {"imageIds", bj::array()},
                              {"fileIds", bj::array()},
                              {"attachmentNames", bj::array()},
                              {"steering", false},
                              {"at", "2026-01-01T00:00:00.000Z"}});
  }
  return workspace;
}

class PromptQueueCommandTest : public CoreTest {
 protected:
  // The drain is built from the base class's host and events, which exist before this class's
  // members. The services are put into `work` here because SetUp() opens the core with them.
  PromptQueueCommandTest() {
    work.prompt_queue = std::make_shared<PromptQueueRunner>();
    work.drain = drain;
    write_workspace(queue_workspace());
  }

  void SetUp() override {
    core = open();
    mark_ready(*core);
    // Drops what opening the core may have logged, so tests can compare the whole list of calls.
    host->clear_calls();
    // Records the arguments and the context in step, so discards[i] and contexts[i] belong to the
    // same call.
    host->actions.on_host_action = [this](const std::string& method, const bj::object& args,
                                          const HostActionContext& context) -> Result<HostActionOutcome> {
      discards.push_back(bj::object{{"method", method}, {"args", args}});
      contexts.push_back(context);
      // What the host's service chain answers today; the command does not mind.
      return std::unexpected(CoreError::invalid("The native service has no handler for cloud-discard-temp."));
    };
  }

  Result<bj::value> call(std::string method, const bj::value& args) {
    // Runs the command to its end and turns the reply into a plain JSON tree, which can be
    // compared with the state view.
    auto result = run(dispatch_core_command(core, std::move(method), args));
    if (!result) return std::unexpected(std::move(result.error()));
    return json::outgoing_tree(std::move(*result));
  }
  // Callers wrap their text in a string_view to select this overload, which parses it; the other
  // one takes a finished JSON value.
  Result<bj::value> call(std::string method, std::string_view args) { return call(std::move(method), parse(args)); }

  /// The saved queue's entries of the chat.
  bj::array saved_queue(std::string_view chat_id) const {
    const bj::object chat = saved_chat(chat_id);
    const bj::value* queue = chat.if_contains("promptQueue");
    // A missing queue and an empty one look the same from here. A test that has to tell them apart
    // reads the saved chat itself.
    return queue && queue->is_array() ? queue->get_array() : bj::array();
  }
  /// "queuePaused" as saved (left out when false).
  bool saved_paused(std::string_view chat_id) const {
    const bj::object chat = saved_chat(chat_id);
    const bj::value* paused = chat.if_contains("queuePaused");
    return paused && paused->as_bool();
  }
  std::vector<std::string> saved_ids(std::string_view chat_id) const {
    std::vector<std::string> ids;
    for (const auto& entry : saved_queue(chat_id)) ids.emplace_back(entry.at("id").get_string());
    return ids;
  }

  /// The "state" of each event, which must all be "prompt-queue"; forgets them.
  std::vector<bj::value> queue_event_states() {
    std::vector<bj::value> states;
    for (auto& event : events->taken()) {
      EXPECT_EQ(event.at("type"), "prompt-queue") << json::to_string(event);
      // Two members are the type and the state, so anything extra sent to the window fails here.
      EXPECT_EQ(event.as_object().size(), 2u);
      states.push_back(event.at("state"));
    }
    return states;
  }

  /// A successful command answers the state view of the moment, and the
  /// window saw one "prompt-queue" event with the same view.
  void expect_answered_with_state(const Result<bj::value>& reply) {
    // A failed assertion leaves just this helper, and the error text is printed because the reply
    // has no state to compare.
    ASSERT_TRUE(reply) << reply.error().display();
    const bj::value view = workspace_state_view(*core);
    EXPECT_EQ(*reply, view);
    // Takes the events while checking them, so the next command starts from none. Events left over
    // from earlier steps would fail this comparison.
    EXPECT_EQ(queue_event_states(), std::vector<bj::value>{view});
  }

  std::shared_ptr<RecordingDrain> drain = std::make_shared<RecordingDrain>(host, events);
  std::shared_ptr<AppCore> core;
  std::vector<bj::value> discards;
  std::vector<HostActionContext> contexts;
};

TEST_F(PromptQueueCommandTest, RefusalsChangeNothing) {
  const char* choose = kQueueProjectChatText;
  struct Case {
    const char* method;
    const char* args;
    const char* refusal;
  };
  // Several rows break more than one rule, and the refusal shows which is checked first: the chat,
  // then the prompt's length, the form of the attachments, their number, and last the room in the
  // queue. For example, "full" with an empty prompt and a bad image list is refused for its
  // length. Ids match with their case, so "C1" is no chat, and a reorder has to name each queued
  // prompt exactly once.
  const Case cases[] = {
      {"queue-prompt", R"({"chatId":"nobody","prompt":"p"})", choose},
      {"queue-prompt", R"({"chatId":"agent","prompt":" "})", choose},
      {"queue-prompt", R"({"chatId":7,"prompt":"p"})", choose},
      {"queue-prompt", R"({"prompt":"p"})", choose},
      {"queue-edit", R"({"chatId":"agent","id":"A","prompt":"x"})", choose},
      {"queue-edit", R"({"chatId":"C1","id":"A","prompt":"x"})", choose},
      {"queue-remove", R"({"chatId":"agent","id":"A"})", choose},
      {"queue-remove", R"({"chatId":"nobody","id":"A"})", choose},
      {"queue-reorder", R"({"chatId":"agent","ids":[]})", choose},
      {"queue-continue", R"({"chatId":"agent"})", choose},
      {"queue-continue", R"({"chatId":""})", choose},
      {"queue-prompt", R"({"chatId":"c1","prompt":"  \n"})", kQueuedPromptLengthText},
      {"queue-prompt", R"({"chatId":"c1","prompt":["p"]})", kQueuedPromptLengthText},
      {"queue-prompt", R"({"chatId":"full","prompt":"","imageIds":"x"})", kQueuedPromptLengthText},
      {"queue-prompt",
       R"({"chatId":"full","prompt":"p","imageIds":"x","fileIds":["a","b","c","d","e","f","g","h","i"]})",
       kInvalidAttachmentsText},
      {"queue-prompt", R"({"chatId":"c1","prompt":"p","fileIds":[null]})", kInvalidAttachmentsText},
      {"queue-prompt", R"({"chatId":"full","prompt":"p","imageIds":["1","2","3","4","5"]})", kAttachmentCountText},
      {"queue-prompt", R"({"chatId":"full","prompt":"p"})", kQueueFullText},
      {"queue-edit", R"({"chatId":"c1","id":"Z","prompt":"x"})", kPromptNoLongerQueuedText},
      {"queue-edit", R"({"chatId":"c1","id":1,"prompt":"x"})", kPromptNoLongerQueuedText},
      {"queue-edit", R"({"chatId":"c2","id":"A","prompt":"x"})", kPromptNoLongerQueuedText},
      {"queue-edit", R"({"chatId":"c1","id":"A","prompt":" "})", kQueuedPromptLengthText},
      {"queue-edit", R"({"chatId":"c1","id":"A"})", kQueuedPromptLengthText},
      {"queue-reorder", R"({"chatId":"c1","ids":["C","B"]})", kQueueChangedText},
      {"queue-reorder", R"({"chatId":"c1","ids":["C","B","A","A"]})", kQueueChangedText},
      {"queue-reorder", R"({"chatId":"c1","ids":["C","B","a"]})", kQueueChangedText},
      {"queue-reorder", R"({"chatId":"c1"})", kQueueChangedText},
      {"queue-reorder", R"({"chatId":"c2","ids":["A"]})", kQueueChangedText},
      {"steer-prompt", R"({"chatId":"c1","prompt":"p"})", kSteerTurnFinishedText},
  };
  // The file as the core saved it: every refusal leaves these bytes alone.
  ASSERT_TRUE(run(save_workspace(core)));
  const std::string saved = data.read("workspace.json");
  // A copy of the chats in memory, compared next to the saved bytes: a change that was made but
  // not saved would show up here and not in the file.
  const std::vector<Chat> chats = read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats; });
  events->taken();
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.method) + " " + test.args);
    auto result = call(test.method, std::string_view(test.args));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::invalid(test.refusal));
    EXPECT_EQ(data.read("workspace.json"), saved);
    EXPECT_TRUE(read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats; }) == chats);
    EXPECT_TRUE(events->taken().empty());
    // The recording drain writes to this log too, so an empty list also means that no drain was
    // started.
    EXPECT_TRUE(host->calls().empty());
  }
}

TEST_F(PromptQueueCommandTest, AQueuedPromptIsStoredSavedAnnouncedAndDrained) {
  const bj::array before = saved_queue("c1");
  // The prompt is trimmed and unknown members are dropped. The repeated image id is kept as given.
  // Of the attachment names just the one for "f7" stays, since "i1" is not among this prompt's
  // images or files.
  auto reply = call("queue-prompt", std::string_view(R"({"chatId":"c1","prompt":"  add tests \n",
      "imageIds":["i9","i9"],"fileIds":["f7"],"steering":true,"extra":1,
      "attachmentNames":[{"id":"f7","name":"notes.txt"},{"id":"i1","name":"not this prompt's"}]})"));
  expect_answered_with_state(reply);

  const bj::array queue = saved_queue("c1");
  ASSERT_EQ(queue.size(), 4u);
  // The older entries must come back unchanged, including the member "origin" on A, which the
  // commands themselves have no use for.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(queue[i], before[i]) << i;
  bj::object added = queue[3].as_object();
  EXPECT_EQ(added.at("id").get_string().size(), 36u);
  EXPECT_NE(added.at("id"), queue[0].at("id"));
  EXPECT_TRUE(common::text::parse_rfc3339_ms(added.at("at").get_string()));
  // The id and the time differ from run to run, so they are checked for their form above and
  // removed before the rest is compared.
  added.stable_erase("id");
  added.stable_erase("at");
  EXPECT_EQ(bj::value(added), parse(R"({"prompt":"add tests","imageIds":["i9","i9"],"fileIds":["f7"],
      "attachmentNames":[{"id":"f7","name":"notes.txt"}],"steering":true})"));
  // Adding a prompt does not lift the pause. The drain is still started, and what to do with a
  // paused queue is left to it.
  EXPECT_TRUE(saved_paused("c1"));

  // The temporary files go, in the chat's context, before the drain starts.
  ASSERT_EQ(discards.size(), 1u);
  // The discard names the files of the prompt and leaves its images out.
  EXPECT_EQ(discards[0], parse(R"({"method":"cloud-discard-temp","args":{"chatId":"c1","ids":["f7"]}})"));
  EXPECT_EQ(contexts[0].chat_id, "c1");
  ASSERT_TRUE(contexts[0].project);
  EXPECT_EQ(contexts[0].project->id, "p1");
  EXPECT_EQ(contexts[0].access, "workspace");
  EXPECT_EQ(host->calls(),
            (std::vector<std::string>{"host_action:cloud-discard-temp", "spawn_queue_drain:c1 after 1 events"}));

  host->clear_calls();
  ASSERT_TRUE(call("queue-prompt", std::string_view(R"({"chatId":"c2","prompt":"p"})")));
  // A prompt that came without "fileIds" still asks for a discard, with null in place of a list.
  // The chat had no queue before, and this call gives it one.
  EXPECT_EQ(discards[1], parse(R"({"method":"cloud-discard-temp","args":{"chatId":"c2","ids":null}})"));
  EXPECT_EQ(saved_queue("c2").size(), 1u);
  EXPECT_EQ(queue_event_states().size(), 1u);
}

TEST_F(PromptQueueCommandTest, EditsRemovalsAndReordersAreSavedAndAnnounced) {
  const bj::array before = saved_queue("c1");
  expect_answered_with_state(
      call("queue-edit", std::string_view(R"({"chatId":"c1","id":"A","prompt":"  better \t"})")));
  bj::array queue = saved_queue("c1");
  // The expected entry is the old one with a new prompt, so the edit must keep the id, the time,
  // the attachments and unknown members.
  bj::value edited = before[0];
  edited.at("prompt") = "better";
  EXPECT_EQ(queue, (bj::array{edited, before[1], before[2]}));

  expect_answered_with_state(call("queue-remove", std::string_view(R"({"chatId":"c1","id":"B"})")));
  EXPECT_EQ(saved_ids("c1"), (std::vector<std::string>{"A", "C"}));
  // Unlike an edit, a removal that finds nothing succeeds: a number, an id in the wrong case and a
  // missing id leave A and C in place, and the state is announced all the same.
  for (const char* args : {R"({"chatId":"c1","id":5})", R"({"chatId":"c1","id":"b"})", R"({"chatId":"c1"})"}) {
    SCOPED_TRACE(args);
    expect_answered_with_state(call("queue-remove", std::string_view(args)));
    EXPECT_EQ(saved_ids("c1"), (std::vector<std::string>{"A", "C"}));
  }

  // Values that are not strings are skipped before the ids are compared, so this list counts as C
  // and A, which is exactly what is queued.
  expect_answered_with_state(call("queue-reorder", std::string_view(R"({"chatId":"c1","ids":["C",3,"A"]})")));
  EXPECT_EQ(saved_queue("c1"), (bj::array{before[2], edited}));

  // A chat without a queue gets an empty one from a removal.
  EXPECT_FALSE(saved_chat("c2").contains("promptQueue"));
  expect_answered_with_state(call("queue-remove", std::string_view(R"({"chatId":"c2","id":"A"})")));
  // Read from the saved chat directly, because saved_queue() would also answer an empty array if
  // the member were missing.
  EXPECT_EQ(saved_chat("c2").at("promptQueue"), bj::array());

  // None of these starts a drain or asks the host for anything.
  EXPECT_TRUE(host->calls().empty());
  EXPECT_TRUE(saved_paused("c1"));
}

TEST_F(PromptQueueCommandTest, ContinueClearsThePauseAndAwaitsTheDrain) {
  // The sender stays with the test and the receiver goes to the drain, so the test decides when
  // the drain may finish.
  auto [release, held] = common::async::make_oneshot<bool>();
  drain->held.emplace(std::move(held));
  // The lambda object lives until run() returns, so the references it captures stay valid while
  // its coroutine is suspended.
  run([&]() -> Task<void> {
    // Starts the command without waiting for it, so its state can be checked while the drain is
    // held.
    auto pending = co_await start_here(dispatch_core_command(core, "queue-continue", parse(R"({"chatId":"c1"})")));
    CO_ASSERT_TRUE(co_await eventually([&] { return !host->calls().empty(); }));
    EXPECT_EQ(host->calls(), std::vector<std::string>{"drain_prompt_queue:c1 after 1 events"});
    // The pause is already cleared in the file while the drain still waits, so a drain that reads
    // the chat finds the queue running.
    EXPECT_FALSE(saved_paused("c1"));
    // The reply has to wait for the drain; a command that merely spawned one would be ready by
    // now.
    EXPECT_FALSE(is_ready(pending));
    release.send(true);
    auto reply = co_await finish(pending);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::outgoing_tree(std::move(*reply)), workspace_state_view(*core));
  }());
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"drain_prompt_queue:c1 after 1 events", "drained:c1"}));
  EXPECT_EQ(queue_event_states().size(), 1u);
  // The recorder takes nothing from the queue, so an entry missing here would have been removed by
  // the command itself.
  EXPECT_EQ(saved_ids("c1"), (std::vector<std::string>{"A", "B", "C"}));

  // An empty queue continues the same way.
  host->clear_calls();
  // The receiver has done its one delivery, so it is removed before the next drain, which would
  // otherwise wait on it again.
  drain->held.reset();
  expect_answered_with_state(call("queue-continue", std::string_view(R"({"chatId":"c2"})")));
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"drain_prompt_queue:c2 after 1 events", "drained:c2"}));
}

TEST_F(PromptQueueCommandTest, AFailedSaveIsTheAnswerAndTheChangeWaitsInMemory) {
  events->taken();
  block_saves();
  struct Case {
    const char* method;
    const char* args;
  };
  // The rows build on one another in memory. A, B, C gets a new text for A, becomes C, B, A, loses
  // B, gains the added prompt and ends as C, "edited", "added" with the pause cleared. Changing
  // the order changes what is expected below.
  const Case cases[] = {{"queue-edit", R"({"chatId":"c1","id":"A","prompt":"edited"})"},
                        {"queue-reorder", R"({"chatId":"c1","ids":["C","B","A"]})"},
                        {"queue-remove", R"({"chatId":"c1","id":"B"})"},
                        {"queue-prompt", R"({"chatId":"c1","prompt":"added","fileIds":["f2"]})"},
                        {"queue-continue", R"({"chatId":"c1"})"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.method);
    auto result = call(test.method, std::string_view(test.args));
    ASSERT_FALSE(result);
    // The storage error itself is the answer, and no event goes out, so the window is not told of
    // a state that is not on disk.
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Storage) << result.error().display();
    EXPECT_TRUE(events->taken().empty());
  }
  // The discard still ran; no drain started or ran.
  EXPECT_EQ(host->calls(), std::vector<std::string>{"host_action:cloud-discard-temp"});
  // Reads the chat from memory, since the file still holds the queue as it was before the saves
  // were blocked.
  const Chat chat = chat_of(*core, "c1");
  EXPECT_FALSE(chat.queue_paused);
  ASSERT_EQ(chat.prompt_queue->size(), 3u);
  EXPECT_EQ((*chat.prompt_queue)[0].id, "C");
  EXPECT_EQ((*chat.prompt_queue)[1].prompt, "edited");
  EXPECT_EQ((*chat.prompt_queue)[2].prompt, "added");

  unblock_saves();
  // One later save writes the changes of the five failed commands together, so nothing has to be
  // repeated by the user.
  ASSERT_TRUE(run(save_workspace(core)));
  const bj::array queue = saved_queue("c1");
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[1].at("prompt"), "edited");
  EXPECT_EQ(queue[2].at("prompt"), "added");
  EXPECT_FALSE(saved_paused("c1"));
}

TEST_F(PromptQueueCommandTest, WithoutADrainTheCommandsStillAnswer) {
  // The engine gives no drain until turns can run from the queue.
  core.reset();
  // The core takes its services when it is opened, so the drain is removed between letting the old
  // core go and opening the new one.
  work.drain.reset();
  core = open();
  mark_ready(*core);
  host->clear_calls();
  expect_answered_with_state(call("queue-continue", std::string_view(R"({"chatId":"c1"})")));
  expect_answered_with_state(call("queue-prompt", std::string_view(R"({"chatId":"c1","prompt":"p"})")));
  // The three prepared prompts and the new one are there: without a drain the prompt is still
  // stored, and the discard is the one call the host sees.
  EXPECT_EQ(saved_ids("c1").size(), 4u);
  EXPECT_EQ(host->calls(), std::vector<std::string>{"host_action:cloud-discard-temp"});
}

}  // namespace
}  // namespace brackmoor::core
