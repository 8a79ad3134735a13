// The pet's notifications from recorded chat events: what each event makes
// of a chat's notification, the questions' chats, the order, the limit and
// the state's JSON.
#include "pets/controller/pet_notifications.h"

#include "common/json/json.h"
#include "pets/controller/tests/support/recording_pet_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

namespace bj = boost::json;
namespace cj = common::json;

// Feeds JSON chat events through apply_chat_event and checks the notification book that results,
// both its fields and its written JSON. An event names a chat, the recording host supplies that
// chat's current messages and names, and the book keeps one notification per chat along with an
// order, an active chat and a map from question ids to chats. Tests therefore put the chat into
// the host first and send the event second, because the texts and phases come mostly from the
// host's snapshot. Later tests call upsert, remove, refresh and the JSON writers directly on the
// book.
class PetNotifications : public ::testing::Test {
 protected:
  // The status comes before the text here, while MessageSnapshot holds the text before the status,
  // so swapping two arguments would still compile. Error and pause notice stay unset unless a case
  // is about them.
  static MessageSnapshot assistant(std::string id, std::string status, std::string text,
                                   std::optional<std::string> error = std::nullopt,
                                   std::optional<std::string> pause_notice = std::nullopt) {
    return MessageSnapshot{std::move(id),     "assistant",      std::move(text),
                           std::move(status), std::move(error), std::move(pause_notice)};
  }

  // Leaving out the project id and title makes a notification fall back to the names "Project" and
  // "Chat", which many expectations below rely on. An internal chat gets no notification.
  static ChatSnapshot chat(std::string id, std::vector<MessageSnapshot> messages,
                           std::optional<std::string> project_id = std::nullopt,
                           std::optional<std::string> title = std::nullopt, bool internal = false) {
    return ChatSnapshot{std::move(id), std::move(messages), std::move(project_id), std::move(title), internal};
  }

  // Builds a notification without the host or an event, for the tests that work on the book alone.
  // The message id is derived from the chat, so chat "a" gets "m-a", and `seen` stays unset.
  static PetNotification notification(std::string chat_id, PetNotificationPhase phase) {
    return PetNotification{chat_id, "m-" + chat_id, phase, "", "Wren", "Project", "Chat", std::nullopt};
  }

  // Comparing the written JSON checks order and fields in one go. The `seen` member is left out
  // while it is unset, so an unexpected `seen` shows up as a difference too.
  static std::string written(const PetNotificationBook& book) { return cj::to_string(notifications_json(book)); }

  static std::string written(const PetNotification& notification) {
    return cj::to_string(pet_notification_json(notification));
  }

  // GoogleTest constructs the fixture anew for each test, so c1 with its running message m1 is
  // there at the start, but the book is empty. Tests that need another text or status replace the
  // chat by putting it again under the same id.
  PetNotifications() {
    host.set_assistant_name("Wren");
    host.set_project_name("p1", "Garden");
    host.put_chat(chat("c1", {assistant("m1", "running", "Working on it.")}, "p1", "Seeds"));
  }

  // The result tells whether the state has to go out, not whether a notification exists: an event
  // for a missing chat returns true after removing its notification.
  bool send(std::string_view event) { return apply_chat_event(book, host, cj::parse(event)->as_object()); }

  // `at` throws when the chat has no notification, which fails the test instead of adding an empty
  // entry to the map. The reference points into the book, so read it before the next event.
  const PetNotification& held(const std::string& chat_id) { return book.notifications.at(chat_id); }

  testing::RecordingPetHost host;
  PetNotificationBook book;
};

TEST_F(PetNotifications, StartedAndDeltasFollowTheRunningMessage) {
  host.put_chat(chat("c1", {assistant("m0", "done", "Earlier."), assistant("m1", "running", "")}, "p1", "Seeds"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1","messageId":"m1"})"));
  EXPECT_EQ(written(book), R"([{"chatId":"c1","messageId":"m1","phase":"running","excerpt":"","name":"Wren",)"
                           R"("projectName":"Garden","chatName":"Seeds"}])");
  EXPECT_EQ(book.active, "c1");

  // The text ends in a blank paragraph and carries Markdown. The excerpt skips the blank part,
  // takes the last paragraph with content and drops the asterisks: "**Step one** done" becomes
  // "Step one done".
  host.put_chat(
      chat("c1", {assistant("m0", "done", "Earlier."), assistant("m1", "running", "Plan\n\n**Step one** done\n\n  ")},
           "p1", "Seeds"));
  ASSERT_TRUE(send(R"({"type":"delta","chatId":"c1","messageId":"m1"})"));
  EXPECT_EQ(held("c1").phase, PetNotificationPhase::Running);
  EXPECT_EQ(held("c1").excerpt, "Step one done");

  // A message id the chat no longer holds falls back to its latest assistant message.
  host.put_chat(
      chat("c1", {assistant("m0", "done", "Earlier."), assistant("m1", "running", "Step two")}, "p1", "Seeds"));
  ASSERT_TRUE(send(R"({"type":"delta","chatId":"c1","messageId":"gone"})"));
  EXPECT_EQ(held("c1").excerpt, "Step two");

  // A delta of another message than the one followed changes nothing.
  const std::string before = written(book);
  // m0 is still in the chat, so it is found as itself and differs from the followed m1. The "gone"
  // id above was first resolved to m1 and so passed, which means the comparison has to use the
  // message found, not the id in the event.
  EXPECT_FALSE(send(R"({"type":"delta","chatId":"c1","messageId":"m0"})"));
  EXPECT_EQ(written(book), before);
}

TEST_F(PetNotifications, DeltaWithoutANotificationChangesNothing) {
  // The host does hold c1 with a running m1, so these events are refused because the book has no
  // notification for the chat, not because the chat or message is missing. None of them may leave
  // a trace in the order or the active chat either.
  for (const auto* event : {R"({"type":"delta","chatId":"c1","messageId":"m1"})", R"({"type":"error","chatId":"c1"})",
                            R"({"type":"approval-closed","chatId":"c1"})"}) {
    EXPECT_FALSE(send(event)) << event;
    EXPECT_TRUE(book.notifications.empty()) << event;
    EXPECT_TRUE(book.order.empty()) << event;
    EXPECT_EQ(book.active, std::nullopt) << event;
  }
}

TEST_F(PetNotifications, ExcerptIsTheMessagesLastParagraph) {
  struct Case {
    std::string text;
    std::string excerpt;
  };
  // Blank paragraphs at the end are passed over, a single line break within a paragraph becomes a
  // space, and surrounding spaces and heading marks go. If nothing but blanks remains the excerpt
  // is empty. The last case cuts 200 characters to exactly 150, with no ellipsis added.
  const std::vector<Case> cases = {
      {"One\n\nTwo", "Two"},
      {"One\n\n \t\n\n", "One"},
      {"One\n\n\n  Two  ", "Two"},
      {"First line\nsecond line", "First line second line"},
      {"A\n\n## Heading\n\n\xe3\x80\x80\n\n", "Heading"},
      {" \n\n \n", ""},
      {"", ""},
      {std::string(200, 'x'), std::string(150, 'x')},
  };
  // One started event is enough for the whole table: the deltas below renew this notification, and
  // as they name no message they take the chat's latest assistant message.
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1"})"));
  for (const auto& c : cases) {
    host.put_chat(chat("c1", {assistant("m1", "running", c.text)}, "p1", "Seeds"));
    ASSERT_TRUE(send(R"({"type":"delta","chatId":"c1"})")) << c.text;
    EXPECT_EQ(held("c1").excerpt, c.excerpt) << c.text;
  }
}

TEST_F(PetNotifications, EachDeltaShowsItsOwnChatsTextWhetherRepeatedOrInterleaved) {
  host.put_chat(chat("c2", {assistant("m2", "running", "")}, "p1", "Roots"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1","messageId":"m1"})"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c2","messageId":"m2"})"));
  struct Step {
    const char* chat;
    const char* event;
    const char* text;  // the reply's text in the core when the event comes
    const char* excerpt;
  };
  // The steps repeat a text, switch chats between equal texts and put a question in between. After
  // the approval, c2's text is the same as before, yet the next delta must replace "Water the
  // beds?" with it; skipping deltas whose text has not changed would leave the question standing.
  const Step steps[] = {
      {"c1", "delta", "Digging", "Digging"},
      {"c1", "delta", "Digging", "Digging"},
      {"c2", "delta", "Weeding", "Weeding"},
      {"c1", "delta", "Digging", "Digging"},
      {"c2", "delta", "Watering **now**", "Watering now"},
      {"c1", "delta", "Digging deeper", "Digging deeper"},
      {"c2", "approval", "Watering now", "Water the beds?"},
      {"c2", "delta", "Watering now", "Watering now"},
      {"c1", "error", "Digging deeper", "Digging deeper"},
  };
  for (const Step& step : steps) {
    const std::string id = step.chat;
    const std::string message = id == "c1" ? "m1" : "m2";
    host.put_chat(chat(id, {assistant(message, "running", step.text)}, "p1", id == "c1" ? "Seeds" : "Roots"));
    const std::string question =
        std::string_view(step.event) == "approval" ? R"(,"questionText":"Water the beds?")" : "";
    // The same event shape serves the three types. Deltas and errors carry the id "q1" as well,
    // and it has no effect on their excerpt.
    ASSERT_TRUE(send(R"({"type":")" + std::string(step.event) + R"(","chatId":")" + id + R"(","messageId":")" +
                     message + R"(","id":"q1")" + question + "}"))
        << step.chat << " " << step.text;
    EXPECT_EQ(held(id).excerpt, step.excerpt) << step.chat << " " << step.text;
  }
  // The error event fails c1 although its message has no error text, so the excerpt stays the
  // reply's own text. c2 is running again because the delta after the approval ended its waiting.
  EXPECT_EQ(held("c1").phase, PetNotificationPhase::Failed);
  EXPECT_EQ(held("c2").phase, PetNotificationPhase::Running);
}

TEST_F(PetNotifications, ExcerptSourceIsTheQuestionThenTheErrorThenThePauseNotice) {
  struct Case {
    std::string question_text;  // the event's "questionText" member as written; empty for none
    std::optional<std::string> error;
    std::optional<std::string> pause_notice;
    std::string excerpt;
  };
  // A question text that is a string wins even when empty, so the second case gives an empty
  // excerpt and not "Tool crashed". Null, a number or a missing member count as no question; then
  // the error comes before the pause notice, and the message's last paragraph is the last resort.
  const std::vector<Case> cases = {
      {R"("Ship **it**?")", "Tool crashed", "Paused", "Ship it?"},
      {R"("")", "Tool crashed", std::nullopt, ""},
      {"null", "Tool crashed", "Paused", "Tool crashed"},
      {"", "Tool crashed", "Paused", "Tool crashed"},
      {"", std::nullopt, "Paused for *review*", "Paused for review"},
      {"3", std::nullopt, std::nullopt, "Second part"},
      {"", std::nullopt, std::nullopt, "Second part"},
  };
  for (const auto& c : cases) {
    host.put_chat(chat("c1", {assistant("m1", "running", "First part\n\nSecond part", c.error, c.pause_notice)}));
    const std::string member = c.question_text.empty() ? "" : R"(,"questionText":)" + c.question_text;
    // No started event comes first: an approval creates the notification by itself, provided the
    // message is running. Later cases overwrite the one notification, so the excerpt of an earlier
    // case must not linger.
    ASSERT_TRUE(send(R"({"type":"approval","chatId":"c1","id":"a1")" + member + "}")) << c.question_text;
    EXPECT_EQ(held("c1").phase, PetNotificationPhase::Waiting);
    EXPECT_EQ(held("c1").excerpt, c.excerpt) << c.question_text;
  }
}

TEST_F(PetNotifications, FinishedIsDoneFailedOrWaiting) {
  struct Case {
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> pause_notice;
    PetNotificationPhase phase;
    std::string excerpt;
  };
  // The error is looked at before the status, so a paused message with an error is Failed. An
  // empty status counts as done. Paused without a notice still waits and shows the message's text.
  const std::vector<Case> cases = {
      {"done", std::nullopt, std::nullopt, PetNotificationPhase::Done, "All set."},
      {"", std::nullopt, std::nullopt, PetNotificationPhase::Done, "All set."},
      {"done", "Model unavailable", std::nullopt, PetNotificationPhase::Failed, "Model unavailable"},
      {"paused", "Model unavailable", std::nullopt, PetNotificationPhase::Failed, "Model unavailable"},
      {"paused", std::nullopt, "Paused at the step limit", PetNotificationPhase::Waiting, "Paused at the step limit"},
      {"paused", std::nullopt, std::nullopt, PetNotificationPhase::Waiting, "All set."},
  };
  for (const auto& c : cases) {
    host.put_chat(chat("c1", {assistant("m1", c.status, "All set.", c.error, c.pause_notice)}));
    ASSERT_TRUE(send(R"({"type":"finished","chatId":"c1","messageId":"m1"})")) << c.status;
    // The chat has neither project nor title, hence the fallback names. `seen` is unset even for
    // the Failed cases; the error event, by contrast, writes it as false.
    EXPECT_EQ(written(held("c1")),
              written(PetNotification{"c1", "m1", c.phase, c.excerpt, "Wren", "Project", "Chat", std::nullopt}))
        << c.status << " " << c.error.value_or("-");
  }
}

TEST_F(PetNotifications, ErrorFailsTheFollowedMessageUnseen) {
  EXPECT_FALSE(send(R"({"type":"error","chatId":"c1","messageId":"m1"})"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1","messageId":"m1"})"));
  // The error text sits in the host's message and not in the event, so the chat must be put before
  // the error is sent. It then replaces "Half done" as the excerpt.
  host.put_chat(chat("c1", {assistant("m1", "running", "Half done", "Rate limited")}, "p1", "Seeds"));
  ASSERT_TRUE(send(R"({"type":"error","chatId":"c1","messageId":"m1"})"));
  EXPECT_EQ(written(held("c1")), R"({"chatId":"c1","messageId":"m1","phase":"failed","excerpt":"Rate limited",)"
                                 R"("name":"Wren","projectName":"Garden","chatName":"Seeds","seen":false})");
  // A later turn's notification is new again.
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1","messageId":"m1"})"));
  EXPECT_EQ(held("c1").seen, std::nullopt);
}

TEST_F(PetNotifications, QuestionWaitsAndItsClosingFindsTheChat) {
  ASSERT_TRUE(send(R"({"type":"native-question","chatId":"c1","request":{"id":"q1","chatId":"c1",)"
                   R"("questions":[{"question":"Which **branch**?"},{"question":"Second"}]}})"));
  EXPECT_EQ(held("c1").phase, PetNotificationPhase::Waiting);
  EXPECT_EQ(held("c1").excerpt, "Which branch?");
  EXPECT_EQ(book.question_chats, (std::map<std::string, std::string, std::less<>>{{"q1", "c1"}}));

  // The closing carries just the question's id. The chat comes from question_chats, where q1 leads
  // to c1; without that entry the notification would stay Waiting. Its excerpt then returns from
  // the question to the message's text.
  ASSERT_TRUE(send(R"({"type":"native-question-closed","id":"q1"})"));
  EXPECT_EQ(held("c1").phase, PetNotificationPhase::Running);
  EXPECT_EQ(held("c1").excerpt, "Working on it.");
  EXPECT_TRUE(book.question_chats.empty());
  // Once closed, the question's chat is forgotten.
  EXPECT_FALSE(send(R"({"type":"native-question-closed","id":"q1"})"));
}

TEST_F(PetNotifications, QuestionRequestsNameTheirChatAndFirstQuestion) {
  struct Case {
    std::string request;  // the event's "request" member; empty for none
    std::map<std::string, std::string, std::less<>> question_chats;
    std::string excerpt;
  };
  // Recording the question's chat and finding its text are separate steps. An entry needs a string
  // id and a non-empty chat id within the request, so the second case records c9 while the
  // notification goes to the event's own c1. The text needs a string `question` in the first
  // entry; otherwise the running message's text is shown.
  const std::vector<Case> cases = {
      {R"({"id":"q1","chatId":"c1","questions":[{"question":"Go?"}]})", {{"q1", "c1"}}, "Go?"},
      {R"({"id":"q1","chatId":"c9","questions":[{"label":"Go?"}]})", {{"q1", "c9"}}, "Working on it."},
      {R"({"id":"q1","chatId":"","questions":[{"question":"Go?"}]})", {}, "Go?"},
      {R"({"id":7,"chatId":"c1","questions":[]})", {}, "Working on it."},
      {R"({"id":"q1","chatId":"c1","questions":[{"question":42}]})", {{"q1", "c1"}}, "Working on it."},
      {R"("q1")", {}, "Working on it."},
      {"", {}, "Working on it."},
  };
  for (const auto& c : cases) {
    // Clearing must empty question_chats as well: the second case leaves q1 pointing at c9, and
    // the third expects an empty map.
    book.clear();
    const std::string member = c.request.empty() ? "" : R"(,"request":)" + c.request;
    ASSERT_TRUE(send(R"({"type":"native-question","chatId":"c1")" + member + "}")) << c.request;
    EXPECT_EQ(held("c1").phase, PetNotificationPhase::Waiting) << c.request;
    EXPECT_EQ(held("c1").excerpt, c.excerpt) << c.request;
    EXPECT_EQ(book.question_chats, c.question_chats) << c.request;
  }
}

TEST_F(PetNotifications, QuestionNamingItsChatOnlyInItsRequestWaits) {
  // The core's question event names its chat in the request alone.
  ASSERT_TRUE(
      send(R"({"type":"native-question","request":{"id":"q1","chatId":"c1","questions":[{"question":"Go?"}]}})"));
  EXPECT_EQ(held("c1").phase, PetNotificationPhase::Waiting);
  EXPECT_EQ(held("c1").excerpt, "Go?");
  EXPECT_EQ(book.question_chats, (std::map<std::string, std::string, std::less<>>{{"q1", "c1"}}));
  ASSERT_TRUE(send(R"({"type":"native-question-closed","id":"q1"})"));
  EXPECT_EQ(held("c1").phase, PetNotificationPhase::Running);
  EXPECT_TRUE(book.question_chats.empty());
  // A request that names no chat either gives nothing to wait on.
  book.clear();
  // With no chat id in the event or its request there is nothing to look up, so the event is
  // refused even though it has a question text.
  EXPECT_FALSE(send(R"({"type":"native-question","request":{"id":"q2","questions":[{"question":"Go?"}]}})"));
  EXPECT_TRUE(book.notifications.empty());
}

TEST_F(PetNotifications, ApprovalsNeedARunningMessage) {
  host.put_chat(chat("c1", {assistant("m1", "done", "All set.")}));
  // The finished message gives a Done notification as the baseline. The refused events below must
  // leave it as it is, so that a late question or closing cannot turn a finished chat back to
  // Waiting or Running.
  ASSERT_TRUE(send(R"({"type":"finished","chatId":"c1"})"));
  const std::string before = written(book);
  for (const auto* event : {R"({"type":"approval","chatId":"c1","id":"a1","questionText":"Allow?"})",
                            R"({"type":"native-question","chatId":"c1","request":{"id":"q1","chatId":"c1",)"
                            R"("questions":[{"question":"Go?"}]}})",
                            R"({"type":"approval-closed","chatId":"c1","id":"a0"})",
                            R"({"type":"native-question-closed","chatId":"c1","id":"q0"})"}) {
    EXPECT_FALSE(send(event)) << event;
    EXPECT_EQ(written(book), before) << event;
  }
  // The chats of approvals are remembered before the message is looked at.
  EXPECT_EQ(book.question_chats, (std::map<std::string, std::string, std::less<>>{{"a1", "c1"}, {"q1", "c1"}}));
}

TEST_F(PetNotifications, UnusableEventsAreIgnored) {
  // Two chats that exist but give no notification: one is internal, the other has no assistant
  // message. Both can be told only after the chat is fetched, unlike the malformed events below.
  host.put_chat(chat("inner", {assistant("m1", "running", "Thinking")}, std::nullopt, std::nullopt, true));
  host.put_chat(chat("quiet", {MessageSnapshot{"u1", "user", "Hello", "", std::nullopt, std::nullopt}}));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1"})"));
  struct Case {
    std::string event;
    bool looked_up;  // whether the chat was fetched
  };
  // A missing, non-string or unknown type and an unusable chat id are turned away before the host
  // is asked. A finished event's `id` does not stand in for its chat id, and an approval-closed
  // with an unknown id finds no chat in question_chats.
  const std::vector<Case> cases = {
      {R"({"chatId":"c1"})", false},
      {R"({"type":5,"chatId":"c1"})", false},
      {R"({"type":"state-updated","chatId":"c1"})", false},
      {R"({"type":"delta"})", false},
      {R"({"type":"delta","chatId":7})", false},
      {R"({"type":"finished","id":"c1"})", false},
      {R"({"type":"approval-closed","id":"unknown"})", false},
      {R"({"type":"started","chatId":"inner"})", true},
      {R"({"type":"finished","chatId":"quiet"})", true},
  };
  const std::string before = written(book);
  for (const auto& c : cases) {
    const auto lookups = host.chat_lookups().size();
    EXPECT_FALSE(send(c.event)) << c.event;
    EXPECT_EQ(written(book), before) << c.event;
    EXPECT_EQ(host.chat_lookups().size(), lookups + (c.looked_up ? 1 : 0)) << c.event;
  }
  EXPECT_EQ(book.active, "c1");
}

TEST_F(PetNotifications, EventForAMissingChatRemovesItsNotification) {
  host.put_chat(chat("c2", {assistant("m2", "running", "Other")}));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1"})"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c2"})"));
  host.remove_chat("c2");
  // Removing c2 changes the state, so the event returns true. c2 was active as the last one
  // started, and its removal hands that place to c1.
  EXPECT_TRUE(send(R"({"type":"delta","chatId":"c2"})"));
  EXPECT_EQ(book.order, std::vector<std::string>{"c1"});
  EXPECT_FALSE(book.notifications.contains("c2"));
  EXPECT_EQ(book.active, "c1");
  // A chat that never had a notification still answers that the state goes out.
  EXPECT_TRUE(send(R"({"type":"finished","chatId":"ghost"})"));
  EXPECT_EQ(book.order, std::vector<std::string>{"c1"});
}

TEST_F(PetNotifications, TrimKeepsRunningAndWaitingNotifications) {
  struct Case {
    std::vector<PetNotificationPhase> oldest_phases;  // the first notifications; the rest up to 50 are done
    PetNotificationPhase new_phase;                   // the 51st
    std::optional<std::string> gone;
  };
  // Adding the 51st removes the oldest notification that is neither running nor waiting. In the
  // second case n0 and n1 are kept and the failed n2 goes. When all 51 run or wait none is
  // removed, so the limit can be exceeded.
  const std::vector<Case> cases = {
      {{PetNotificationPhase::Running}, PetNotificationPhase::Done, "n1"},
      {{PetNotificationPhase::Running, PetNotificationPhase::Waiting, PetNotificationPhase::Failed},
       PetNotificationPhase::Done,
       "n2"},
      {{PetNotificationPhase::Done}, PetNotificationPhase::Running, "n0"},
      {std::vector<PetNotificationPhase>(kMostPetNotifications, PetNotificationPhase::Running),
       PetNotificationPhase::Waiting, std::nullopt},
      // The walk reaches the newest one itself.
      {std::vector<PetNotificationPhase>(kMostPetNotifications, PetNotificationPhase::Waiting),
       PetNotificationPhase::Done, "new"},
  };
  for (const auto& c : cases) {
    book.clear();
    std::vector<std::string> order;
    for (std::size_t i = 0; i < kMostPetNotifications; ++i) {
      order.push_back("n" + std::to_string(i));
      upsert_notification(book, notification(order.back(), i < c.oldest_phases.size() ? c.oldest_phases[i]
                                                                                      : PetNotificationPhase::Done));
    }
    // Exactly 50 must fit untrimmed; otherwise the entry removed below would not be the effect of
    // the 51st alone.
    ASSERT_EQ(book.notifications.size(), kMostPetNotifications);
    upsert_notification(book, notification("new", c.new_phase));
    order.push_back("new");
    if (c.gone) std::erase(order, *c.gone);
    EXPECT_EQ(book.order, order) << c.gone.value_or("-");
    EXPECT_EQ(book.notifications.size(), order.size());
    // This holds even in the last case, where "new" is itself trimmed: active may then name a chat
    // the book no longer holds, so readers have to look it up and cope with its absence.
    EXPECT_EQ(book.active, "new");
  }
}

TEST_F(PetNotifications, UpsertKeepsThePlaceAndRemoveActivatesTheLastAdded) {
  upsert_notification(book, notification("a", PetNotificationPhase::Running));
  upsert_notification(book, notification("b", PetNotificationPhase::Done));
  upsert_notification(book, notification("c", PetNotificationPhase::Done));
  // Upserting a known chat replaces its content and makes it active, but leaves it at its first
  // place in the order.
  upsert_notification(book, notification("a", PetNotificationPhase::Waiting));
  EXPECT_EQ(book.order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(held("a").phase, PetNotificationPhase::Waiting);
  EXPECT_EQ(book.active, "a");

  // Removing the active a passes the role to the last in the order, c, not to the neighbouring b.
  // Removing b afterwards leaves active alone, and an unknown id changes nothing.
  remove_notification(book, "a");
  EXPECT_EQ(book.order, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(book.active, "c");
  remove_notification(book, "b");
  EXPECT_EQ(book.active, "c");
  remove_notification(book, "nobody");
  EXPECT_EQ(book.order, std::vector<std::string>{"c"});
  remove_notification(book, "c");
  EXPECT_TRUE(book.notifications.empty());
  EXPECT_TRUE(book.order.empty());
  EXPECT_EQ(book.active, std::nullopt);
}

TEST_F(PetNotifications, RefreshRenewsNamesAndDropsMissingChats) {
  host.put_chat(chat("c2", {assistant("m2", "running", "Other")}));
  host.put_chat(chat("c3", {assistant("m3", "running", "Third")}));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1"})"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c2"})"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c3"})"));
  host.put_chat(chat("c3", {assistant("m3", "running", "Third")}, "p1", "Bulbs"));
  host.set_project_name("p1", "Orchard");
  // Project p2 has no name in the host and the title is gone, so the refresh falls back to
  // "Project" and "Chat". The new text "Changed" must not appear: the refresh renews names but
  // keeps excerpt, phase and `seen`.
  host.put_chat(chat("c1", {assistant("m1", "running", "Changed")}, "p2", std::nullopt));
  host.remove_chat("c2");
  ASSERT_TRUE(send(R"({"type":"error","chatId":"c3"})"));
  upsert_notification(book, book.notifications.at("c1"));  // c1 active again, in its place

  // c2 is dropped because the host no longer has it. Renewing c3 after c1 must not make c3 active,
  // which is why c1 was made active beforehand.
  refresh_notifications(book, host);
  EXPECT_EQ(written(book), R"([{"chatId":"c1","messageId":"m1","phase":"running","excerpt":"","name":"Wren",)"
                           R"("projectName":"Project","chatName":"Chat"},)"
                           R"({"chatId":"c3","messageId":"m3","phase":"failed","excerpt":"Third","name":"Wren",)"
                           R"("projectName":"Orchard","chatName":"Bulbs","seen":false}])");
  EXPECT_EQ(book.active, "c1");
}

TEST_F(PetNotifications, DropMissingChatsKeepsTheOthersAsTheyAre) {
  host.put_chat(chat("c2", {assistant("m2", "running", "Other")}));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c1"})"));
  ASSERT_TRUE(send(R"({"type":"started","chatId":"c2"})"));
  // The new title is there to show the difference from a refresh: dropping missing chats leaves
  // the held name at "Seeds".
  host.put_chat(chat("c1", {assistant("m1", "running", "")}, "p1", "Renamed"));
  host.remove_chat("c2");
  drop_missing_chats(book, host);
  EXPECT_EQ(book.order, std::vector<std::string>{"c1"});
  EXPECT_EQ(held("c1").chat_name, "Seeds");
  EXPECT_EQ(book.active, "c1");
}

TEST_F(PetNotifications, CurrentChatGivesItsLatestAssistantMessage) {
  const MessageSnapshot user{"u9", "user", "Thanks", "", std::nullopt, std::nullopt};
  struct Case {
    ChatSnapshot current;
    std::optional<PetNotificationPhase> phase;  // none: no notification
    std::string message_id;
    std::string excerpt;
  };
  // The excerpt here is the whole message text with its paragraphs joined, "One Two", unlike the
  // last paragraph used for events. Error and pause notice decide nothing but the phase, their
  // texts are not shown, and a user message after the assistant's is passed over. Internal chats
  // and chats without an assistant message give none.
  const std::vector<Case> cases = {
      {chat("c1", {assistant("m1", "running", "One\n\n**Two**", "Broke")}), PetNotificationPhase::Failed, "m1",
       "One Two"},
      {chat("c1", {assistant("m1", "paused", "Held", std::nullopt, "Step limit")}), PetNotificationPhase::Waiting, "m1",
       "Held"},
      {chat("c1", {assistant("m1", "running", "Going")}), PetNotificationPhase::Running, "m1", "Going"},
      {chat("c1", {assistant("m0", "done", "Old"), assistant("m1", "", "Fine"), user}), PetNotificationPhase::Done,
       "m1", "Fine"},
      {chat("c1", {assistant("m1", "running", "Going")}, std::nullopt, std::nullopt, true), std::nullopt, "", ""},
      {chat("c1", {user}), std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    book.clear();
    host.put_chat(c.current);
    host.set_current_chat("c1");
    add_current_chat_notification(book, host);
    if (!c.phase) {
      EXPECT_TRUE(book.notifications.empty()) << c.current.messages.size();
      continue;
    }
    EXPECT_EQ(written(held("c1")), written(PetNotification{"c1", c.message_id, *c.phase, c.excerpt, "Wren", "Project",
                                                           "Chat", std::nullopt}));
    EXPECT_EQ(book.active, "c1");
  }
  book.clear();
  // With no current chat the call must leave the book empty, though c1 still exists in the host.
  host.set_current_chat(std::nullopt);
  add_current_chat_notification(book, host);
  EXPECT_TRUE(book.notifications.empty());
}

TEST_F(PetNotifications, StateJsonSkipsWhatTheMapLacks) {
  EXPECT_EQ(active_notification_json(book), bj::value(nullptr));
  EXPECT_EQ(written(book), "[]");

  upsert_notification(book, notification("a", PetNotificationPhase::Done));
  upsert_notification(book, notification("b", PetNotificationPhase::Running));
  EXPECT_EQ(cj::to_string(active_notification_json(book)), written(notification("b", PetNotificationPhase::Running)));

  // Order and map are made to disagree on purpose: "ghost" stands between a and b without a
  // notification. The writer must skip it without leaving a null or a stray comma, and an active
  // id missing from the map must be written as null.
  book.order.insert(book.order.begin() + 1, "ghost");
  book.active = "ghost";
  EXPECT_EQ(active_notification_json(book), bj::value(nullptr));
  EXPECT_EQ(written(book), "[" + written(notification("a", PetNotificationPhase::Done)) + "," +
                               written(notification("b", PetNotificationPhase::Running)) + "]");
}

}  // namespace
}  // namespace brackmoor::pets
