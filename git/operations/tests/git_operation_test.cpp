/*
 * Drives JSON argument texts through parse_git_operation_request and run_git_operation against a
 * real repository in a scratch folder, with settings, tokens and approval answers set by the test.
 * The fixture builds the repository and a service with one verified provider, and operate()
 * flattens a reply or a failure into one line to compare. The run count of the service's runner
 * shows how far an operation got before it was refused. Steps within a test often build on each
 * other, so their order matters.
 */
#include "git/operations/git_operation.h"

#include "common/async/tests/support/async_test_support.h"
#include "git/process/tests/support/git_test_support.h"

#include <boost/json/parse.hpp>

#include <fstream>

namespace brackmoor::git {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;
using testing::ScratchFolder;

// The id has to match both the token key and the git_provider_id used by the fixture. A filled
// verified_at is what makes the connection usable: the order test blanks it and expects a refusal.
ProviderConnection github() {
  ProviderConnection connection;
  connection.id = "git-1";
  connection.kind = ProviderKind::GitHub;
  connection.name = "GitHub";
  connection.verified_at = "2026-01-01T00:00:00.000Z";
  return connection;
}

std::string failure_of(const common::Result<GitOperationRequest>& parsed) {
  return parsed ? "ok" : parsed.error().display();
}

// A missing action, an empty one and arguments that are no object at all end up as "status". An
// empty url and an absent one are the same to the caller, while paths keep their blanks and empty
// entries for later checks.
TEST(GitOperationRequests, ParsingByMember) {
  EXPECT_EQ(parse_git_operation_request(boost::json::parse("{}"))->action, "status");
  EXPECT_EQ(parse_git_operation_request(boost::json::parse(R"({"action":""})"))->action, "status");
  EXPECT_EQ(parse_git_operation_request(boost::json::parse("[1]"))->action, "status");
  auto full = parse_git_operation_request(boost::json::parse(
      R"({"action":"commit","paths":[" a ",""],"url":"","branch":null,"message":"m","staged":true})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->paths, (std::vector<std::string>{" a ", ""}));
  EXPECT_EQ(full->url, std::nullopt);
  EXPECT_EQ(full->message, "m");
  EXPECT_TRUE(full->staged);
  // Left without its closing bracket on purpose: "]}" closes it at 100 paths, which is accepted,
  // and one more "p" makes 101, which is refused.
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += std::string(i ? "," : "") + "\"p\"";
  EXPECT_EQ(failure_of(parse_git_operation_request(boost::json::parse(R"({"paths":)" + hundred + "]}"))), "ok");
  for (const std::string& text : std::vector<std::string>{R"({"action":3})", R"({"paths":"a"})", R"({"paths":["a",1]})", R"({"staged":"yes"})",
                                 R"({"url":1})", R"({"branch":[]})", R"({"message":false})",
                                 R"({"paths":)" + hundred + R"(,"p"]})"}) {
    EXPECT_EQ(failure_of(parse_git_operation_request(boost::json::parse(text))), kInvalidGitActionText) << text;
  }
}

class GitOperationTest : public common::async::testing::AsyncTest {
 public:
  // The branch name is fixed with -b because the expected outputs spell out "main", whatever the
  // machine's default is. The first commit gets its author on the command line; "Ada" in the
  // settings is kept for commits made through the service, so the two can be told apart.
  GitOperationTest() : hosts(service.service) {
    fs::create_directories(repo);
    git({"init", "-q", "-b", "main"});
    std::ofstream(repo / "README.md") << "hi\n";
    git({"add", "README.md"});
    git({"-c", "user.name=A", "-c", "user.email=a@x", "commit", "-q", "-m", "first"});
    GitSettings settings;
    settings.enabled = true;
    settings.providers.push_back(github());
    settings.identity = {"Ada", "ada@example.invalid"};
    service.settings->settings = settings;
    service.tokens->tokens["git-1"] = "T0KEN";
  }

  // Runs Git beside the service, so it adds nothing to runner->runs(). The lock test relies on
  // that: it expects 0 although the constructor has already called this.
  std::string git(const std::vector<std::string>& args) { return testing::run_git(repo, args); }

  // An empty folder means the fixture's repository. The default "full" access lets a test stage or
  // commit without a question; a push is still asked about.
  GitProjectContext context(std::string access = "full", fs::path folder = {}) {
    GitProjectContext made;
    made.project_id = "p";
    made.folder = folder.empty() ? repo : folder;
    made.git_provider_id = "git-1";
    made.access = std::move(access);
    made.chat_id = "chat";
    return made;
  }

  std::string operate(std::string_view arguments, GitProjectContext made) {
    auto request = parse_git_operation_request(boost::json::parse(arguments));
    if (!request) return request.error().display();
    auto reply = run(run_git_operation(hosts, std::move(*request), std::move(made)));
    if (!reply) return "error: " + reply.error().display();
    return reply->action + "|" + reply->output + "|" + reply->details;
  }
  std::string operate(std::string_view arguments) { return operate(arguments, context()); }

  // Members are built in this order, and each needs the ones before it: repo and the service's
  // data folder lie inside scratch, and hosts is taken from service.
  ScratchFolder scratch{"operation"};
  // The two spaces are deliberate. Approval questions must carry this path unchanged, so joining
  // white space in it, as is done for output, would make the comparison fail.
  fs::path repo = scratch.path() / "repo  two";
  testing::TestService service{runtime.blocking_pool(), scratch.path() / "data", "/usr/bin/git"};
  GitServiceHandle hosts;
};

// Several cases break two rules at once, and the error that comes back shows which check is first.
// An unknown action with Git switched off reports "off"; "Status" with read access reports an
// unknown action, so names are case-sensitive and are looked up before access is judged.
TEST_F(GitOperationTest, ChecksBeforeAnyGitRunsInTheirOrder) {
  struct Case {
    std::function<void(GitOperationTest&)> arrange;
    std::string arguments;
    std::string access;
    std::string expected;
  };
  const Case cases[] = {
      {[](auto& t) { t.service.settings->settings->enabled = false; }, R"({"action":"merge"})", "full",
       "error: Git integration is off."},
      {[](auto& t) { t.service.settings->settings->providers.clear(); }, "{}", "full",
       "error: Configure and verify a Git provider first."},
      {[](auto& t) { t.service.settings->settings->providers[0].verified_at = ""; }, "{}", "full",
       "error: Configure and verify a Git provider first."},
      {[](auto& t) { t.service.tokens->tokens["git-1"] = ""; }, "{}", "full",
       "error: Configure and verify a Git provider first."},
      {[](auto& t) { t.service.tokens->tokens.clear(); }, "{}", "full",
       "error: Configure and verify a Git provider first."},
      {[](auto& t) { t.service.settings->settings.reset(); }, "{}", "full", "error: Saved Git settings need repair."},
      {[](auto&) {}, R"({"action":"merge"})", "full", "error: Unknown Git action."},
      {[](auto&) {}, R"({"action":"Status"})", "read", "error: Unknown Git action."},
      {[](auto&) {}, R"({"action":"fetch"})", "read", "error: This project has read-only access."},
      {[](auto& t) { t.service.approval->answer = false; }, R"({"action":"stage","paths":["README.md"]})", "ask",
       "error: User declined this Git action."},
  };
  for (const auto& item : cases) {
    // A new service for each case keeps one case's changes out of the next and starts the run
    // count at zero. After the swap the previous service sits in fresh and goes away with it at
    // the end of the round.
    testing::TestService fresh{runtime.blocking_pool(), scratch.path() / "data", "/usr/bin/git"};
    std::swap(service, fresh);
    // The handle still points at the service that was swapped out, so it has to be taken again
    // before operate() uses it.
    hosts = service.service;
    GitSettings settings;
    settings.enabled = true;
    settings.providers.push_back(github());
    service.settings->settings = settings;
    service.tokens->tokens["git-1"] = "T0KEN";
    // Runs after the working setup is in place, because the cases break single parts of it.
    item.arrange(*this);
    EXPECT_EQ(operate(item.arguments, context(item.access)), item.expected) << item.arguments;
    EXPECT_EQ(service.runner->runs(), 0) << item.arguments;
  }
  // The settings still hold a verified provider here; a project that names none is refused all the
  // same, with no fallback to the only one there is.
  GitProjectContext unlinked = context();
  unlinked.git_provider_id.reset();
  EXPECT_EQ(operate("{}", unlinked), "error: Configure and verify a Git provider first.");
}

// Staging and unstaging ask under "ask" and "workspace" but not under "full"; a push asks even
// there. Reading the status asks nothing, and pre_approved silences a question that "ask" would
// otherwise raise.
TEST_F(GitOperationTest, ApprovalsByAccess) {
  std::ofstream(repo / "a.txt") << "a";
  struct Case {
    std::string access;
    std::string arguments;
    bool pre_approved;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"ask", R"({"action":"stage","paths":["a.txt"]})", false, {"Git: stage|Modify the Git repository in this project."}},
      {"workspace", R"({"action":"unstage","paths":["a.txt"]})", false,
       {"Git: unstage|Modify the Git repository in this project."}},
      {"full", R"({"action":"stage","paths":["a.txt"]})", false, {}},
      {"ask", R"({"action":"status"})", false, {}},
      {"ask", R"({"action":"stage","paths":["a.txt"]})", true, {}},
      {"full", R"({"action":"push"})", false, {"Git: push|Send the current branch to the configured Git provider."}},
  };
  for (const auto& item : cases) {
    service.approval->asked.clear();
    // Only the push is answered with no: its question is still recorded, but nothing is sent, so
    // the case needs no remote.
    service.approval->answer = item.arguments.find("push") == std::string::npos;
    auto made = context(item.access);
    made.pre_approved = item.pre_approved;
    // The outcome is not compared, only printed when the questions differ; this test is about what
    // was asked.
    const std::string outcome = operate(item.arguments, made);
    std::vector<std::string> asked;
    for (const auto& question : service.approval->asked) {
      asked.push_back(question.title + "|" + question.detail);
      EXPECT_EQ(question.path, repo.string());
      EXPECT_EQ(question.chat_id, "chat");
    }
    EXPECT_EQ(asked, item.asked) << item.arguments << " " << outcome;
  }
}

TEST_F(GitOperationTest, TheMainRoadOnARealRepository) {
  std::ofstream(repo / "a.txt") << "a";
  EXPECT_EQ(operate(R"({"action":"status"})"), "status|## main ?? a.txt|");
  EXPECT_EQ(operate(R"({"action":"stage","paths":["a.txt"]})"), "stage||");
  // The paths member has no effect on a diff: "x" does not exist, yet the staged a.txt is shown.
  // The first 20 characters are "diff|", "diff --git " and "a/a.", 5 + 11 + 4.
  EXPECT_EQ(operate(R"({"action":"diff","staged":true,"paths":["x"]})").substr(0, 20), "diff|diff --git a/a.");
  // Cut after 12 characters, since the commit hash that follows differs from run to run.
  EXPECT_EQ(operate(R"({"action":"commit","paths":["a.txt"],"message":" add a "})").substr(0, 12), "commit|[main");
  // Proves that the author comes from the settings and that the blanks around the message were
  // trimmed.
  EXPECT_EQ(git({"log", "-1", "--format=%an|%ae|%s"}), "Ada|ada@example.invalid|add a\n");
  // Git reports the switch on its error stream, which is why the text lands in the details and the
  // output stays empty.
  EXPECT_EQ(operate(R"({"action":"branch","branch":" topic "})"), "branch||Switched to a new branch 'topic'");
  EXPECT_EQ(operate(R"({"action":"checkout","branch":"a..b"})"), "error: fatal: 'a..b' is not a valid branch name");
  EXPECT_EQ(operate(R"({"action":"checkout"})"), "error: Enter a branch name.");
  EXPECT_EQ(operate(R"({"action":"checkout","branch":"main"})"), "checkout||Switched to branch 'main'");
  EXPECT_EQ(operate(R"({"action":"branches"})"), "branches|* main topic|");
  EXPECT_EQ(operate(R"({"action":"set_remote"})"), "error: Enter a repository URL.");
  EXPECT_EQ(operate(R"({"action":"set_remote","url":"https://github.com/ada/demo.git"})"), "set_remote||");
  EXPECT_EQ(operate(R"({"action":"remote"})"),
            "remote|origin https://github.com/ada/demo.git (fetch) origin https://github.com/ada/demo.git (push)|");
  // The message is missing here as well, so this also shows that paths are checked before it.
  EXPECT_EQ(operate(R"({"action":"commit","paths":[]})"), "error: Choose specific project-relative files.");
  EXPECT_EQ(operate(R"({"action":"commit","paths":["a.txt"]})"), "error: Enter a valid commit message.");
  // A name of blanks counts as no name. The change lasts for the rest of the test; the stage step
  // below needs no author.
  service.settings->settings->identity.name = " ";
  EXPECT_EQ(operate(R"({"action":"commit","paths":["a.txt"],"message":"m"})"), "error: Enter a valid Git author name.");
  EXPECT_EQ(operate(R"({"action":"stage","paths":["../x"]})"), "error: Use explicit paths inside the project.");
}

TEST_F(GitOperationTest, RemotesOnAnotherHostAreRefusedBeforeAnyRequest) {
  git({"remote", "add", "origin", "https://elsewhere.example/ada/demo.git"});
  const int before = service.runner->runs();
  EXPECT_EQ(operate(R"({"action":"fetch"})"),
            "error: Use a clean HTTPS repository URL from the selected Git provider.");
  // rev-parse, the configuration listing and the first remote listing; no fetch.
  EXPECT_EQ(service.runner->runs() - before, 3);
  // The host is right from here on, so the next refusal can only come from the second address.
  git({"remote", "set-url", "origin", "https://github.com/ada/demo.git"});
  // Every listed address counts, not only the first.
  git({"remote", "set-url", "--add", "origin", "https://github.com/ada/demo/"});
  EXPECT_EQ(operate(R"({"action":"push"})"), "error: Repository URL does not match this provider or organization.");
  // A push address of its own is itself refused as a repository setting.
  git({"remote", "set-url", "--delete", "origin", "demo/$"});
  // The pattern above removed only the address ending in "demo/", leaving demo.git as the fetch
  // address. This adds a push address of its own, equal to it, and the setting alone is enough for
  // a refusal.
  git({"remote", "set-url", "--add", "--push", "origin", "https://github.com/ada/demo.git"});
  EXPECT_EQ(operate(R"({"action":"push"})"), "error: Repository Git configuration contains an unsafe setting.");
  git({"config", "--unset-all", "remote.origin.pushurl"});
  git({"remote", "remove", "origin"});
  // The first "error: " is put there by operate(), the second is part of Git's own message.
  EXPECT_EQ(operate(R"({"action":"pull"})"), "error: error: No such remote 'origin'");
}

TEST_F(GitOperationTest, FoldersRootsAndConfiguration) {
  fs::create_directories(repo / "sub");
  EXPECT_EQ(operate(R"({"action":"status"})", context("full", repo / "sub")),
            "error: Open the repository root as its own project before using Git here.");
  EXPECT_EQ(operate(R"({"action":"status"})", context("full", scratch.path() / "gone")),
            "error: Unable to resolve project path.");
  EXPECT_EQ(operate(R"({"action":"status"})", context("full", repo / "README.md")),
            "error: Project folder is unavailable.");
  const fs::path plain = scratch.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(operate(R"({"action":"init"})", context("full", plain)), "init|Initialized empty Git repository in " +
                                                                          (plain / ".git").string() + "/|");
  // The same call succeeded one step earlier; the .git folder it made is now the reason for the
  // refusal.
  EXPECT_EQ(operate(R"({"action":"init"})", context("full", plain)), "error: This project already has Git metadata.");
  const fs::path linked = scratch.path() / "linked";
  fs::create_directories(linked);
  // A .git that is a file, as linked work trees have, counts as metadata too, even when the folder
  // it names does not exist.
  std::ofstream(linked / ".git") << "gitdir: /nowhere\n";
  EXPECT_EQ(operate(R"({"action":"init"})", context("full", linked)), "error: This project already has Git metadata.");

  // A file named NUL in the work tree is only a file.
  std::ofstream(repo / "NUL") << "[core]\n\taskpass = /bin/false\n";
  EXPECT_EQ(operate(R"({"action":"status"})"), "status|## main ?? NUL|");
  git({"config", "core.hooksPath", "/tmp"});
  EXPECT_EQ(operate(R"({"action":"status"})"), "error: Repository Git configuration contains an unsafe setting.");
  // Removed first, so that the include below is the only setting left to refuse.
  git({"config", "--unset", "core.hooksPath"});
  // The value holds an equals sign of its own, and the entry must still be recognised by its key.
  // The action is "log", so reading is refused as well as writing.
  git({"config", "include.path", "/x/a=b/c.cfg"});
  EXPECT_EQ(operate(R"({"action":"log"})"), "error: Repository Git configuration contains an unsafe setting.");
}

TEST_F(GitOperationTest, OperationsOnOneFolderRunInOrderAndAWaiterCanBeCancelled) {
  // The closure is a temporary whose captures the coroutine uses while it is suspended. It lives
  // to the end of this full expression, and run() has finished by then.
  const auto first = run([&]() -> Task<std::vector<std::string>> {
    // The added empty part ends the path with a slash. The operations below use the plain spelling
    // and must still meet this lock.
    auto held = co_await wait_for_repository_lock(*hosts, repo / "", {});
    if (!held) throw std::runtime_error("the lock was not granted");
    CancellationToken cancel;
    auto made = context("full", repo);
    // Both tokens share one state, so cancelling the local one later reaches the operation that
    // got this copy. The second operation has a token of its own and is not touched.
    made.cancellation = cancel;
    auto request = *parse_git_operation_request(boost::json::parse(R"({"action":"status"})"));
    auto waiting = co_await common::async::testing::start_here(run_git_operation(hosts, request, made));
    auto other = co_await common::async::testing::start_here(run_git_operation(hosts, request, context("full", repo)));
    // Both wait for the held lock; neither has run git.
    co_await common::async::testing::eventually([&] { return service.runner->runs() == 0; });
    cancel.cancel();
    auto cancelled = co_await common::async::testing::finish(waiting);
    std::vector<std::string> out;
    out.push_back(cancelled ? "ran" : cancelled.error().display());
    // The first waiter has left by now, but the lock is still held, so its leaving must not let
    // the second one through.
    out.push_back(common::async::testing::is_ready(other) ? "early" : "waiting");
    // Releases the lock in the middle of the coroutine. An empty Hold is then built in the same
    // place, because the result still destroys its value when it goes out of scope.
    held->~Hold();
    new (&*held) common::async::KeyedLocks::Hold();
    auto finished = co_await common::async::testing::finish(other);
    out.push_back(finished ? finished->output : finished.error().display());
    co_return out;
  }());
  EXPECT_EQ(first, (std::vector<std::string>{"Git operation cancelled.", "waiting", "## main"}));
}

}  // namespace
}  // namespace brackmoor::git
