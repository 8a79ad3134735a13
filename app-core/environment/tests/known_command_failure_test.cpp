/*
 * Exercises the check that refuses a command whose failure the project memory already holds,
 * driving it through a core opened on a prepared workspace. The fixture replaces the project
 * memory and the environment probe with doubles, so a check passes from the chat to the recorded
 * failures, then to the probe, and ends in either a refusal text or no value. Tests shape one of
 * four inputs: the workspace, the memory's answer, the probed environment or the time. They then
 * look at the result and at the calls the doubles kept. Changes to `workspace` must come before
 * the core is opened, while the other inputs are read at each call.
 */
#include "app-core/environment/known_command_failure.h"

#include "app-core/core/tests/support/core_test.h"
#include "app-core/environment/environment_receipts.h"
#include "common/json/json.h"
#include "common/text/time.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// The check takes its time as an argument, so ages in these tests are exact offsets from this
// instant and do not depend on the real clock.
const std::int64_t kCheckTime = *common::text::parse_rfc3339_ms("2026-03-01T12:00:00.000Z");
constexpr std::string_view kFailureQuote = "bash: npm: command not found";
// Compared as a whole, so it pins three things at once: the quote taken from the record, the
// record's id and the wording around them.
constexpr std::string_view kRefusalOfMem9 =
    "This exact command already failed in the current OS/environment: bash: npm: command not found. Use an "
    "appropriate alternative or recheck the environment. Memory mem-9 can be edited or removed; an explicit user "
    "retry is allowed.";

// One question put to the project memory.
struct MemoryCall {
  std::string operation;
  std::string project_id;
  std::string chat_id;
  // Id and title of each chat handed over, in the order received.
  std::vector<std::pair<std::string, std::string>> chats;
  bj::object args;
};

// One environment probe the host was asked for.
struct ProbeCall {
  ProjectRef project;
  bj::value operation;
};

// The three null members describe an environment where no path state was noted and no program was
// found. The probe gives the same value by default, so a fresh record holds until a test changes
// one side.
bj::value recorded_environment() {
  return parse(R"({"id":"env-a","os":"linux","architecture":"x86_64","shell":"/bin/bash","pathState":null,)"
               R"("executableState":null,"resolvedExecutable":null})");
}

// A learned record of "npm test" failing because npm is missing, observed a
// minute before the check.
bj::object failure_record(std::string_view id) {
  // These values form the one baseline that is refused. Tests change a single member at a time, so
  // a different outcome can be traced to that member.
  bj::object operation{{"kind", "missing"},
                       {"resourceType", "executable"},
                       {"capability", "npm"},
                       {"command", "npm test"},
                       {"quote", kFailureQuote},
                       {"path", nullptr},
                       {"observedAt", common::text::format_rfc3339_ms(kCheckTime - 60'000)},
                       {"environment", recorded_environment()}};
  // The text repeats the quote of the operation because a record whose two quotes differ is not
  // refused, as the table of changes below shows.
  return bj::object{{"id", id},           {"text", kFailureQuote},
                    {"status", "active"}, {"origin", "learned"},
                    {"kind", "fact"},     {"metadata", bj::object{{"operation", std::move(operation)}}}};
}

// Returns a reference into `record`, so edits through it change the record itself. It ends with
// the record or when "metadata" is replaced, and as_object throws if either level is not an
// object.
bj::object& operation_of(bj::object& record) { return record["metadata"].as_object()["operation"].as_object(); }

// The project memory and the environment probe are strict recording
// doubles: each call is kept, and the memory answers with `memory_answer`,
// the probe with `current`.
class KnownFailureTest : public CoreTest {
 protected:
  // Both callbacks capture `this` and read `memory_answer` and `current` when called, not when
  // installed. A test can therefore change an answer after the core is open.
  KnownFailureTest() {
    host->chat_index.on_project_memory_operation = [this](std::string_view operation, std::string_view project_id,
                                                          std::string_view chat_id, const std::vector<Chat>& chats,
                                                          const bj::object& args) -> Result<bj::value> {
      // The names arrive as views, so they are copied into owned strings; the test reads them
      // after the call has ended.
      MemoryCall call{std::string(operation), std::string(project_id), std::string(chat_id), {}, args};
      for (const Chat& chat : chats) call.chats.emplace_back(chat.id, chat.title);
      memory_calls.push_back(std::move(call));
      return memory_answer;
    };
    host->environment.on_probe_environment = [this](const ProjectRef& project, const bj::value& operation) {
      probes.push_back(ProbeCall{project, operation});
      return current;
    };
    // Each chat stands for one situation. In c1 an older user message says "retry" while the
    // latest does not, c2 has no user message, and c3 has no messages at all. The chats w1, n1 and
    // agent each carry a different internal flag, and lost names a project that is not in the
    // list.
    workspace = parse(
        R"({"setupComplete":true,)"
        R"("projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"},)"
        R"({"id":"p2","name":"Docs","path":"/srv/docs","access":"full"}],)"
        R"("chats":[)"
        R"({"id":"c1","projectId":"p1","title":"Build","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
        R"({"id":"u1","role":"user","content":"If it breaks, retry later","at":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"a1","role":"assistant","content":"ok","at":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"u2","role":"user","content":"Run the tests","at":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"a2","role":"assistant","content":"","at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"c2","projectId":"p1","title":"Quiet","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
        R"({"id":"a3","role":"assistant","content":"hello","at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"w1","projectId":"p1","title":"Worker","createdAt":"2026-01-01T00:00:00.000Z",)"
        R"("multiModelWorker":true,"messages":[)"
        R"({"id":"u3","role":"user","content":"Run the tests","at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"n1","projectId":"p1","title":"Native","createdAt":"2026-01-01T00:00:00.000Z",)"
        R"("internalNative":true,"messages":[)"
        R"({"id":"u4","role":"user","content":"Run the tests","at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"agent","projectId":"p1","title":"Agent","createdAt":"2026-01-01T00:00:00.000Z",)"
        R"("internalAgent":true,"messages":[)"
        R"({"id":"u5","role":"user","content":"Run the tests","at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"c3","projectId":"p2","title":"Docs chat","createdAt":"2026-01-01T00:00:00.000Z","messages":[]},)"
        R"({"id":"lost","projectId":"gone","title":"Lost","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
        R"({"id":"u6","role":"user","content":"Run the tests","at":"2026-01-01T00:00:00.000Z"}]}]})");
    current = recorded_environment().as_object();
  }

  // Writes the workspace as it stands now, so an edit to `workspace` after this call does not
  // reach the returned core.
  std::shared_ptr<AppCore> open_workspace() {
    write_workspace(workspace);
    return open();
  }

  void answer_records(bj::array records) {
    // The total stays 0 whatever the list holds, so the refusals in these tests rest on the
    // records alone.
    memory_answer = bj::value(bj::object{{"records", std::move(records)}, {"total", 0}});
  }

  std::optional<std::string> check(AppCore& core, std::string chat_id, std::string command,
                                   std::int64_t now = kCheckTime) {
    return run(check_known_command_failure(core, std::move(chat_id), std::move(command), now));
  }

  // Starting content that a test may edit before open_workspace.
  bj::value workspace;
  // Until a test sets it, the memory answers successfully with an empty list.
  Result<bj::value> memory_answer = bj::value(bj::object{{"records", bj::array()}, {"total", 0}});
  // What the probe reports as the environment at the time of the check.
  bj::object current;
  std::vector<MemoryCall> memory_calls;
  std::vector<ProbeCall> probes;
};

// Puts three entries that must be passed over in front of two that match. The string, the user's
// record and the discovery are skipped without a probe, mem-9 is refused, and mem-10 is not
// reached.
TEST_F(KnownFailureTest, AMatchingFailureInTheSameEnvironmentIsRefusedWithItsRecord) {
  bj::object by_user = failure_record("mem-user");
  by_user["origin"] = "user";
  bj::object discovery = failure_record("mem-discovery");
  operation_of(discovery)["kind"] = "discovery";
  answer_records({bj::value("not a record"), by_user, discovery, failure_record("mem-9"), failure_record("mem-10")});
  auto core = open_workspace();

  EXPECT_EQ(check(*core, "c1", " npm test\n"), std::string(kRefusalOfMem9));

  // The memory was asked for the project's list once, from the chat, with
  // the project's ordinary chats and no arguments.
  ASSERT_EQ(memory_calls.size(), 1u);
  EXPECT_EQ(memory_calls[0].operation, "list");
  EXPECT_EQ(memory_calls[0].project_id, "p1");
  EXPECT_EQ(memory_calls[0].chat_id, "c1");
  // Of the chats in p1, those flagged as worker, native or agent are left out. c3 and lost belong
  // to other projects.
  const std::vector<std::pair<std::string, std::string>> ordinary = {{"c1", "Build"}, {"c2", "Quiet"}};
  EXPECT_EQ(memory_calls[0].chats, ordinary);
  EXPECT_TRUE(memory_calls[0].args.empty());
  // Only the first candidate was probed, for the project's own folder.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].project, (ProjectRef{.id = "p1", .name = "Site", .root = "/srv/site"}));
  // The probe must receive the operation exactly as recorded, so it is compared with a freshly
  // built copy.
  bj::object probed = failure_record("mem-9");
  EXPECT_EQ(probes[0].operation, bj::value(operation_of(probed)));
}

// Both sides are trimmed: the record holds "\tnpm test " and still matches "npm test". Inner
// spacing, letter case and further arguments count as differences, and an empty command matches
// nothing here.
TEST_F(KnownFailureTest, CommandsAreTheSameOnlyWhenEqualAfterTrimmingTheirEnds) {
  bj::object record = failure_record("mem-9");
  operation_of(record)["command"] = "\tnpm test ";
  answer_records({record});
  auto core = open_workspace();
  struct Case {
    const char* command;
    bool refused;
  };
  const Case cases[] = {
      {"npm test", true},  {"  npm test\r\n", true},    {"npm  test", false},
      {"NPM test", false}, {"npm test --watch", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(*core, "c1", c.command).has_value(), c.refused) << c.command;
  }
}

// Applies one change at a time to a refused baseline, either to the record, to its operation or to
// the current environment. Where a case sets several members, they together make up one situation.
TEST_F(KnownFailureTest, OnlyActiveLearnedFailuresThatStillHoldAreRefused) {
  using Change = std::function<void(bj::object & record, bj::object & operation, bj::object & current)>;
  struct Case {
    const char* what;
    Change change;
    bool refused;
  };
  // A compatibility failure about the project's package.json, whose state
  // was `recorded` then and is `now` now.
  const auto about_package_json = [](bj::object& operation, bj::object& current, const char* recorded,
                                     const char* now) {
    operation["kind"] = "compatibility";
    operation["path"] = "/srv/site/package.json";
    operation["environment"].as_object()["pathState"] = parse(recorded);
    current["pathState"] = parse(now);
  };
  const char* const kPackageState = R"({"bytes":10,"modified":"5"})";
  const std::vector<Case> cases = {
      {"unchanged", [](auto&, auto&, auto&) {}, true},
      {"written by the user", [](auto& r, auto&, auto&) { r["origin"] = "user"; }, false},
      {"superseded", [](auto& r, auto&, auto&) { r["status"] = "superseded"; }, false},
      {"a discovery", [](auto&, auto& o, auto&) { o["kind"] = "discovery"; }, false},
      {"a version", [](auto&, auto& o, auto&) { o["kind"] = "version"; }, false},
      {"a package", [](auto&, auto& o, auto&) { o["kind"] = "package"; }, false},
      {"a compatibility failure", [](auto&, auto& o, auto&) { o["kind"] = "compatibility"; }, true},
      {"quote differs from the text", [](auto&, auto& o, auto&) { o["quote"] = "other output"; }, false},
      {"no observed operation", [](auto& r, auto&, auto&) { r["metadata"] = bj::object(); }, false},
      {"another environment", [](auto&, auto&, auto& c) { c["id"] = "env-b"; }, false},
      {"the program is found now", [](auto&, auto&, auto& c) { c["resolvedExecutable"] = "/usr/bin/npm"; }, false},
      {"a missing package although a program of its name is found",
       [](auto&, auto& o, auto& c) {
         // A program called npm says nothing about a package called npm, so finding one does not
         // end a missing-package failure. The case before it has the same resolved program with
         // resourceType "executable", and there the failure no longer holds.
         o["resourceType"] = "package";
         c["resolvedExecutable"] = "/usr/bin/npm";
       },
       true},
      {"the resolved program changed",
       [](auto&, auto& o, auto& c) {
         // The kind is switched so that the comparison of program states decides, not the rule for
         // missing programs. The environment id is the same on both sides; 10 bytes against 11 is
         // enough to drop the failure.
         o["kind"] = "compatibility";
         o["environment"].as_object()["executableState"] = parse(R"({"bytes":10,"modified":"5"})");
         c["executableState"] = parse(R"({"bytes":11,"modified":"5"})");
       },
       false},
      {"the named path is unchanged",
       [&](auto&, auto& o, auto& c) { about_package_json(o, c, kPackageState, kPackageState); }, true},
      {"the named path was touched",
       [&](auto&, auto& o, auto& c) { about_package_json(o, c, kPackageState, R"({"bytes":10,"modified":"6"})"); },
       false},
      {"the named path is gone, as it was when observed",
       [&](auto&, auto& o, auto& c) { about_package_json(o, c, "null", "null"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bj::object record = failure_record("mem-9");
    // Reset for each case, since an earlier change would otherwise stay in the fixture and decide
    // later cases too.
    current = recorded_environment().as_object();
    // The operation reference is taken before the change runs. A change that replaces "metadata",
    // as "no observed operation" does, must not use that reference afterwards.
    c.change(record, operation_of(record), current);
    answer_records({record});
    auto core = open_workspace();
    EXPECT_EQ(check(*core, "c1", "npm test").has_value(), c.refused);
  }
}

// The age is cut to whole seconds before it is compared. 659,999 ms gives 659 and is still
// refused, while 660,000 ms gives 660 and is not. A time in the future counts as recent, and a
// missing or unreadable time lifts the refusal.
TEST_F(KnownFailureTest, AMissingProgramCountsAsMissingFor659WholeSeconds) {
  struct Case {
    const char* what;
    bj::value observed_at;
    bool refused;
  };
  const Case cases[] = {
      {"659.999 seconds ago", bj::value(common::text::format_rfc3339_ms(kCheckTime - 659'999)), true},
      {"660 seconds ago", bj::value(common::text::format_rfc3339_ms(kCheckTime - 660'000)), false},
      {"in five minutes", bj::value(common::text::format_rfc3339_ms(kCheckTime + 300'000)), true},
      {"written with an offset", bj::value("2026-03-01T13:50:00+02:00"), true},
      {"not a time", bj::value("a minute ago"), false},
      {"absent", bj::value(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bj::object record = failure_record("mem-9");
    // A null in the table stands for a member that is removed, not for one stored as null.
    if (c.observed_at.is_null()) {
      operation_of(record).erase("observedAt");
    } else {
      operation_of(record)["observedAt"] = c.observed_at;
    }
    answer_records({record});
    auto core = open_workspace();
    EXPECT_EQ(check(*core, "c1", "npm test").has_value(), c.refused);
  }

  // A compatibility failure holds as long as its environment does.
  bj::object old = failure_record("mem-9");
  // Years old and still refused, which shows that the age limit belongs to the "missing" kind.
  operation_of(old)["kind"] = "compatibility";
  operation_of(old)["observedAt"] = "2020-01-01T00:00:00.000Z";
  answer_records({old});
  auto core = open_workspace();
  EXPECT_EQ(check(*core, "c1", "npm test"), std::string(kRefusalOfMem9));
}

// The words are found in any letter case and also inside longer words, so "retrying" lifts the
// check as "retry" does. "Try it again" does not, because "try again" must appear unbroken.
TEST_F(KnownFailureTest, ARetryWordInTheLatestUserMessageLiftsTheCheck) {
  answer_records({failure_record("mem-9")});
  struct Case {
    const char* latest;
    bool refused;
  };
  const Case cases[] = {
      {"Please RETRY", false},
      {"try again now", false},
      {"I have Installed npm", false},
      {"UPDATED the PATH", false},
      {"I fixed the environment", false},
      {"Recheck, please", false},
      {"retrying is fine", false},
      {"Run the tests", true},
      {"Try it again", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest);
    // Index 2 is u2, the latest user message of c1, although the assistant's a2 comes after it.
    // The older u1 keeps its "retry later" in each case, so the refused cases also show that
    // earlier messages do not count.
    workspace.as_object()["chats"].as_array()[0].as_object()["messages"].as_array()[2].as_object()["content"] =
        c.latest;
    // The fixture lives across the cases, so the calls are cleared to make the count below apply
    // to this case alone.
    memory_calls.clear();
    auto core = open_workspace();
    EXPECT_EQ(check(*core, "c1", "npm test").has_value(), c.refused);
    // A lifted check does not ask the memory at all.
    EXPECT_EQ(memory_calls.size(), c.refused ? 1u : 0u);
  }
}

// The memory holds a matching failure throughout, so a missing refusal comes from the chat. The
// empty call lists show that these chats are turned away before the memory or the probe is asked.
TEST_F(KnownFailureTest, ChatsWithoutOperationalNotesAreNeverChecked) {
  answer_records({failure_record("mem-9")});
  auto core = open_workspace();
  for (const char* chat : {"no-such-chat", "agent", "w1", "n1", "c2", "c3", "lost"}) {
    EXPECT_EQ(check(*core, chat, "npm test"), std::nullopt) << chat;
  }
  EXPECT_TRUE(memory_calls.empty());
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(operational_chat_project(*core, "c1")->path, "/srv/site");
  // c2 and c3 are not in this list: they lack a user message, whereas the chats named here are
  // unknown, flagged or without their project.
  for (const char* chat : {"no-such-chat", "agent", "w1", "n1", "lost"}) {
    EXPECT_FALSE(operational_chat_project(*core, chat).has_value()) << chat;
  }
}

// The check gives way when it cannot read the records: after an error, with "records" as an
// object, with an array in place of the answer object, and with "records" absent. None of these
// reaches the probe.
TEST_F(KnownFailureTest, AFailedOrMalformedMemoryAnswerLetsTheCommandRun) {
  auto core = open_workspace();
  const Result<bj::value> answers[] = {
      std::unexpected(CoreError::service("Wrenhollow is locked. Unlock it to continue.")),
      bj::value(bj::object{{"records", bj::object{{"0", failure_record("mem-9")}}}}),
      bj::value(bj::array{failure_record("mem-9")}),
      bj::value(bj::object{{"total", 1}}),
  };
  for (const auto& answer : answers) {
    memory_answer = answer;
    EXPECT_EQ(check(*core, "c1", "npm test"), std::nullopt);
  }
  EXPECT_TRUE(probes.empty());
}

// With 499 unrelated records in front, the match is the 500th and is found. With 500 in front it
// is the 501st and is ignored.
TEST_F(KnownFailureTest, OnlyTheFirst500RecordsAreSearched) {
  auto core = open_workspace();
  bj::object unrelated = failure_record("mem-other");
  operation_of(unrelated)["command"] = "make";
  for (const std::size_t position : {499u, 500u}) {
    // The parentheses matter: they make `position` copies of the record, where braces would make
    // an array of two elements.
    bj::array records(position, bj::value(unrelated));
    records.push_back(failure_record("mem-9"));
    answer_records(std::move(records));
    EXPECT_EQ(check(*core, "c1", "npm test").has_value(), position < 500) << position;
  }
}

// Calls the applicability test directly, without a chat or a command, to fix its answers at the
// edges: true for a record with no operation object, false for an unknown project. Neither case
// needs a probe.
TEST_F(KnownFailureTest, TheApplicabilityTestWithoutAnOperationOrAProject) {
  auto core = open_workspace();
  // Records that are no operation observations always hold, unprobed.
  for (const char* record : {R"({"id":"m","text":"x"})", R"({"metadata":{"operation":"npm"}})", "[]"}) {
    EXPECT_TRUE(run(probe_project_environment(*core, "p1", parse(record), kCheckTime))) << record;
  }
  EXPECT_TRUE(probes.empty());
  // A project that is gone holds nothing.
  EXPECT_FALSE(run(probe_project_environment(*core, "gone", bj::value(failure_record("mem-9")), kCheckTime)));
  EXPECT_TRUE(probes.empty());
  // The folder comes from the project id passed in, so the same record is probed in /srv/docs
  // here.
  EXPECT_TRUE(run(probe_project_environment(*core, "p2", bj::value(failure_record("mem-9")), kCheckTime)));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].project, (ProjectRef{.id = "p2", .name = "Docs", .root = "/srv/docs"}));
}

// Compares the written text and not the parsed value, because equality of JSON objects would not
// notice a changed member order.
TEST(OperationalReceipt, WritesItsMembersInOrder) {
  EXPECT_EQ(common::json::to_string(operational_receipt("c1", "m1", "npm: not found", "r-1")),
            R"({"chatId":"c1","messageId":"m1","quote":"npm: not found","receiptId":"r-1","kind":"operation"})");
}

}  // namespace
}  // namespace brackmoor::core
