// The platform's host operations over a strict recording desktop link and
// real launched programs: a fake editor that records its argv, its
// environment and its pid, and desktop entries in scratch XDG folders.
#include "platform/host/platform_host.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/testing/scoped_variable.h"
#include "platform/apps/launch_arguments.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace brackmoor::platform {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;
using Words = std::vector<std::string>;

/// The desktop link as the operations see it: every request recorded, each
/// answered by the test's script; a script may hold the request until its
/// scope is cancelled.
struct RecordingLink {
  struct Request {
    std::string method;
    std::string args;  ///< serialized, members in their order
  };
  // Guards `requests` only; `answer` and the hold settings are set by a test before it starts the
  // operation.
  std::mutex mutex;
  std::vector<Request> requests;
  // By default any request succeeds with an empty object, which is enough for operations that
  // ignore the reply's content.
  std::function<common::Result<bj::value>(const std::string& method)> answer = [](const std::string&) {
    return common::Result<bj::value>(bj::object());
  };
  bool hold_until_cancelled = false;
  // A copy of the request's token, kept so that a test can still read the cancel reason after the
  // operation has ended.
  std::optional<CancellationToken> held_scope;

  std::vector<Request> sent() {
    std::lock_guard lock(mutex);
    return requests;
  }

  // The returned function points back at this link, so the link must outlive any context that
  // holds it.
  HostRequestSender sender() {
    return [this](std::string method, bj::object args, CancellationToken scope) -> Task<common::Result<bj::value>> {
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply is decided, so a request that is held or answered with a
        // failure still appears in sent().
        requests.push_back({method, bj::serialize(args)});
      }
      if (hold_until_cancelled) {
        held_scope = scope;
        // Suspends until the scope is cancelled. Without a cancel this request would not finish,
        // which is how a test imitates a dialog left open.
        co_await scope.wait();
        co_return std::unexpected(common::CoreError::cancelled("Cancelled."));
      }
      co_return answer(method);
    };
  }
};

/// What one run of the fake editor recorded.
struct Recorded {
  pid_t pid = 0;
  std::string node_options;  ///< "unset" when it had none
  std::string electron;      ///< "unset" when it had none
  Words argv;                ///< the arguments after argv[0]
};

// Gives each test a scratch folder with a runnable fake editor, plus a context wired to the
// recording link and a switchable lock. The helpers read back what the editor recorded and build
// listings that look into the scratch folders.
class PlatformHostTest : public common::async::testing::AsyncTest {
 protected:
  PlatformHostTest() {
    // Process id and random number together keep test processes running at the same time out of
    // each other's folders.
    folder_ = fs::temp_directory_path() /
              ("platform-host-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_ / "bin");
    fs::create_directories(folder_ / "data/applications");
    fs::create_directories(folder_ / "project");
    editor_ = folder_ / "bin/fake-editor";
    // Records, then publishes by rename, so a reader never sees half a record.
    std::ofstream(editor_) << "#!/bin/sh\n"
                              "record=\"$0.record\"\n"
                              "{ echo \"$$\"; echo \"${NODE_OPTIONS-unset}\"; echo \"${ELECTRON_RUN_AS_NODE-unset}\";\n"
                              "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$record.tmp\"\n"
                              "mv \"$record.tmp\" \"$record\"\n"
                              "exit 3\n";
    ::chmod(editor_.c_str(), 0755);
    context_.send_host_request = link_.sender();
    // Reads `locked_` at each call, so a test can lock or unlock between two operations without
    // rebuilding the context.
    context_.ensure_unlocked = [this]() -> std::expected<void, std::string> {
      if (locked_) return std::unexpected(std::string(common::kLockedText));
      return {};
    };
  }
  ~PlatformHostTest() override { fs::remove_all(folder_); }

  fs::path record_path() const { return fs::path(editor_.string() + ".record"); }

  /// Waits (bounded) for the fake editor's record and reads it.
  Recorded wait_for_record() {
    const bool written =
        run([this]() -> Task<bool> { co_return co_await eventually([this] { return fs::exists(record_path()); }); }());
    // Does not stop the test: without a record the reading below yields pid 0 and no arguments,
    // and the comparisons that follow fail too.
    EXPECT_TRUE(written);
    Recorded out;
    std::ifstream in(record_path(), std::ios::binary);
    std::string line;
    std::getline(in, line);
    // std::stol throws on empty text, so a missing first line is read as "0" instead.
    out.pid = static_cast<pid_t>(std::stol(line.empty() ? "0" : line));
    std::getline(in, out.node_options);
    std::getline(in, out.electron);
    // The lines come in the order the script echoes them: pid, NODE_OPTIONS, ELECTRON_RUN_AS_NODE.
    // The arguments follow, each ended by a NUL, the one byte an argument cannot contain, so
    // spaces and line breaks in them survive.
    std::string argument;
    while (std::getline(in, argument, '\0')) out.argv.push_back(argument);
    return out;
  }

  /// Whether the process is gone for good: reaped, not even a zombie.
  bool reaped(pid_t pid) {
    return run([pid]() -> Task<bool> {
      // A zombie keeps its /proc entry until its parent collects it, so only a missing entry
      // proves the reaping.
      co_return co_await eventually([pid] { return !fs::exists("/proc/" + std::to_string(pid)); });
    }());
  }

  // Writes into the "applications" folder below the XDG_DATA_HOME that listing() passes on; call
  // it before the listing is discovered.
  void desktop_entry(const std::string& file, const std::string& name, const std::string& exec) {
    std::ofstream(folder_ / "data/applications" / file)
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
  }

  std::unique_ptr<ApplicationListing> listing(bool browsers) {
    ListingParts parts;
    // Home, PATH and data folders all point into the scratch folder, and "none" is not created, so
    // applications installed on the test machine do not turn up through these variables.
    parts.discovery = app_discovery_from(browsers, {{"HOME", folder_.string()},
                                                    {"PATH", (folder_ / "bin").string()},
                                                    {"XDG_DATA_HOME", (folder_ / "data").string()},
                                                    {"XDG_DATA_DIRS", (folder_ / "none").string()}});
    parts.pool = &runtime.blocking_pool();
    return std::make_unique<ApplicationListing>(std::move(parts));
  }

  fs::path folder_;
  fs::path editor_;
  RecordingLink link_;
  bool locked_ = false;
  PlatformHostContext context_;
};

TEST_F(PlatformHostTest, LaunchesWithEachArgumentWholeAndReapsTheChild) {
  // Set in the test process itself, which the child would inherit from; the "unset" values checked
  // below therefore show that the launch removed them.
  common::testing::ScopedVariable node_options("NODE_OPTIONS", "--require /tmp/inject.js");
  common::testing::ScopedVariable electron("ELECTRON_RUN_AS_NODE", "1");
  const fs::path pwned = folder_ / "pwned";
  // A shell on the way would give itself away: "$(touch ...)" would create the "pwned" file, ";"
  // would end the command, "two words" would split and "*" would expand to file names.
  const Words arguments{"--new-window", (folder_ / "project").string() + "/-rf $(touch " + pwned.string() + ") ; x.txt",
                        "two words", "*"};
  auto opened = run(open_with_application(context_, editor_, arguments, CancelFlag()));
  ASSERT_TRUE(opened) << opened.error().message;
  const auto record = wait_for_record();
  // The whole list is compared, so a lost, split or reordered argument fails here.
  EXPECT_EQ(record.argv, arguments);
  EXPECT_EQ(record.node_options, "unset");
  EXPECT_EQ(record.electron, "unset");
  EXPECT_FALSE(fs::exists(pwned));
  // The editor exited with an error; that still counts as opened, and its
  // exit is collected in the background.
  EXPECT_TRUE(reaped(record.pid));
}

/// Whether the process still runs (not gone, not a zombie).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  // The state letter stands two characters after the last ")": in "42 (sh) S 1" the bracket is at
  // index 6 and the "S" at index 8. The length check covers a line cut short before it.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(PlatformHostTest, WhatALauncherLeavesBehindKeepsRunning) {
  // A launcher that starts the application in the background and exits at
  // once, as many editors' launchers do.
  const fs::path launcher = folder_ / "bin/launcher";
  // The background part waits for the file "go" and then writes "done", so the test decides when
  // it ends. The launcher records its own pid ($$) and that of the background part ($!), renames
  // the file into place and exits.
  std::ofstream(launcher) << "#!/bin/sh\n"
                             "dir=\"$(dirname \"$0\")\"\n"
                             "( while [ ! -e \"$dir/go\" ]; do sleep 0.05; done; : > \"$dir/done\" ) &\n"
                             "echo \"$$ $!\" > \"$dir/pids.tmp\"; mv \"$dir/pids.tmp\" \"$dir/pids\"\n";
  ::chmod(launcher.c_str(), 0755);
  ASSERT_TRUE(run(open_with_application(context_, launcher, {}, CancelFlag())));
  const fs::path pids_file = folder_ / "bin/pids";
  // Waiting for the renamed file means both pids are complete when they are read.
  ASSERT_TRUE(run([&]() -> Task<bool> { co_return co_await eventually([&] { return fs::exists(pids_file); }); }()));
  pid_t leader = 0;
  pid_t background = 0;
  std::ifstream(pids_file) >> leader >> background;
  // Satisfied by a zombie as well, which is what the launcher stays while its group still has a
  // member.
  ASSERT_TRUE(run([&]() -> Task<bool> { co_return co_await eventually([&] { return !running(leader); }); }()));
  // Taken after the launcher has ended, so it shows that collecting the exit did not end the rest
  // of the group.
  EXPECT_TRUE(running(background));
  // Creating "go" lets the background loop finish; until then the group cannot become empty.
  std::ofstream(folder_ / "bin/go") << "";
  // "done" shows that the background part ran to its end and was not killed; the second condition
  // waits for the process itself to stop.
  EXPECT_TRUE(run([&]() -> Task<bool> {
    co_return co_await eventually([&] { return fs::exists(folder_ / "bin/done") && !running(background); });
  }()));
  // With its group empty the launcher itself is collected.
  EXPECT_TRUE(reaped(leader));
}

TEST_F(PlatformHostTest, LaunchRefusesAProgramThatIsGone) {
  // Three ways to be unavailable: a file that does not exist, a relative path, and a folder in
  // place of a program. All give the same error.
  for (const fs::path& program : {folder_ / "bin/deleted", fs::path("bin/fake-editor"), folder_ / "bin"}) {
    EXPECT_EQ(run(open_with_application(context_, program, {}, CancelFlag())),
              std::unexpected(OperationError::invalid(kSelectedApplicationUnavailableText)))
        << program;
  }
}

TEST_F(PlatformHostTest, NothingStartsOrIsSentWhileLockedOrCancelled) {
  // The lock is tried with a fresh flag, and the flag with the lock open, so each refusal has one
  // cause.
  locked_ = true;
  const auto locked = OperationError::failed(common::kLockedText);
  EXPECT_EQ(run(reveal_path(context_, folder_ / "project/a.txt", CancelFlag())), std::unexpected(locked));
  EXPECT_EQ(run(open_with_application(context_, editor_, {"/x"}, CancelFlag())), std::unexpected(locked));
  locked_ = false;
  CancelFlag cancel;
  cancel.set();
  EXPECT_EQ(run(reveal_path(context_, folder_ / "project/a.txt", cancel)),
            std::unexpected(OperationError::cancelled()));
  EXPECT_EQ(run(open_with_application(context_, editor_, {"/x"}, cancel)),
            std::unexpected(OperationError::cancelled()));
  // Covers all four calls above: neither reveal reached the link.
  EXPECT_TRUE(link_.sent().empty());
  // No launch took place, so there is no record to wait for and a single look is enough.
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(PlatformHostTest, RevealSendsThePathAndAFailedRequestIsFailed) {
  ASSERT_TRUE(run(reveal_path(context_, "/home/u/a \"b\".txt", CancelFlag())));
  ASSERT_EQ(link_.sent().size(), 1u);
  EXPECT_EQ(link_.sent()[0].method, "reveal");
  // The quotes in the file name come out escaped, so the path stays one JSON string.
  EXPECT_EQ(link_.sent()[0].args, R"({"path":"/home/u/a \"b\".txt"})");
  link_.answer = [](const std::string&) {
    return common::Result<bj::value>(std::unexpected(common::CoreError::service("The desktop link closed.")));
  };
  // The link's own message is carried over as the text of the Failed error.
  EXPECT_EQ(run(reveal_path(context_, "/home/u/a.txt", CancelFlag())),
            std::unexpected(OperationError::failed("The desktop link closed.")));
  // The link still answers with a failure here, so getting the invalid-path error instead shows
  // that the path was refused before anything was sent.
  EXPECT_EQ(run(reveal_path(context_, "/home/u/\xFF.txt", CancelFlag())),
            std::unexpected(OperationError::invalid(kPathNotTextText)));
}

TEST_F(PlatformHostTest, PickerOutcomesFollowTheReply) {
  struct Case {
    DiscoveryPlatform platform;
    const char* reply;
    PickerOutcome outcome;
  };
  // Replies of the wrong shape are included on purpose. "canceled":"true" is a string, not a
  // boolean, so it is ignored and the first of the two paths is chosen; a bare array is not an
  // object and chooses nothing.
  const std::vector<Case> cases{
      {DiscoveryPlatform::Linux, R"({"canceled":true,"filePaths":["/usr/bin/zed"]})", NothingChosen{}},
      {DiscoveryPlatform::Linux, R"({"canceled":false,"filePaths":[]})", NothingChosen{}},
      {DiscoveryPlatform::Linux, R"({"canceled":false,"filePaths":[1,"/usr/bin/zed"]})", NothingChosen{}},
      {DiscoveryPlatform::Linux, R"({"canceled":"true","filePaths":["/usr/bin/zed","/x"]})", Chosen{"/usr/bin/zed"}},
      {DiscoveryPlatform::Linux, R"(["/usr/bin/zed"])", NothingChosen{}},
      {DiscoveryPlatform::Windows, R"({"cancelled":true})", NothingChosen{}},
      {DiscoveryPlatform::Windows, R"({"cancelled":false})", SystemPicker{}},
      {DiscoveryPlatform::Windows, R"({})", SystemPicker{}},
      {DiscoveryPlatform::Windows, R"(null)", SystemPicker{}},
  };
  for (const auto& c : cases) {
    // Holds the loop's case by reference, which works because run() finishes the picker before the
    // next round replaces the answer.
    link_.answer = [&](const std::string&) { return common::Result<bj::value>(bj::parse(c.reply)); };
    auto got = run(open_with_picker(context_, "/home/u/a.txt", kDifferentApplicationTitle, c.platform, CancelFlag()));
    ASSERT_TRUE(got) << c.reply;
    EXPECT_EQ(*got, c.outcome) << c.reply;
  }
  // The cases run in order, so the first request belongs to a Linux case and the last to a Windows
  // one. Their exact text also fixes the order of the members and shows that Linux sends no
  // filter.
  const auto sent = link_.sent();
  EXPECT_EQ(sent.front().method, "dialog-open");
  EXPECT_EQ(sent.front().args,
            R"({"title":"Use a Different Application","properties":["openFile"],"defaultPath":"/usr/bin/"})");
  EXPECT_EQ(sent.back().method, "open-with-dialog");
  EXPECT_EQ(sent.back().args, R"({"path":"/home/u/a.txt"})");
}

TEST_F(PlatformHostTest, SettingTheFlagWithdrawsAShownDialog) {
  link_.hold_until_cancelled = true;
  CancelFlag cancel;
  run([&]() -> Task<void> {
    auto picking = co_await common::async::testing::start_here(
        open_with_picker(context_, "/home/u/a.txt", kDifferentApplicationTitle, DiscoveryPlatform::Linux, cancel));
    // The flag may be set only once the request is out. Set earlier, the start check would answer
    // Cancelled by itself and no scope would have been held.
    CO_ASSERT_TRUE(co_await eventually([&] { return link_.sent().size() == 1; }));
    cancel.set();
    EXPECT_EQ(co_await common::async::testing::finish(picking), std::unexpected(OperationError::cancelled()));
  }());
  // The request was withdrawn through its scope.
  ASSERT_TRUE(link_.held_scope);
  // This is the reason withdraw_on_flag gives, so the cancel came from the flag and reached the
  // link's copy of the token.
  EXPECT_EQ(link_.held_scope->reason(), "Cancelled.");
}

TEST_F(PlatformHostTest, IconsAreDataUrlsOrNothing) {
  struct Case {
    common::Result<std::optional<std::string>> helper;
    OperationResult<std::optional<std::string>> expected;
  };
  // An icon passes through unchanged, no icon and an empty text both become none, and the helper's
  // failure keeps its message.
  const std::vector<Case> cases{
      {std::optional<std::string>("data:image/png;base64,iVBO"),
       std::optional<std::string>("data:image/png;base64,iVBO")},
      {std::optional<std::string>(), std::optional<std::string>()},
      {std::optional<std::string>(""), std::optional<std::string>()},
      {std::unexpected(common::CoreError::service("Native helper timed out.")),
       std::unexpected(OperationError::failed("Native helper timed out."))},
  };
  std::vector<std::string> asked;
  for (const auto& c : cases) {
    context_.file_icon = [&](std::string path, CancellationToken) -> Task<common::Result<std::optional<std::string>>> {
      asked.push_back(path);
      co_return c.helper;
    };
    EXPECT_EQ(run(application_icon_data_url(context_, "/usr/bin/zed", CancelFlag())), c.expected);
  }
  // Four equal entries, one for each case: the helper is asked exactly once per call, also when it
  // fails or has no icon.
  EXPECT_EQ(asked, Words(4, "/usr/bin/zed"));
}

TEST_F(PlatformHostTest, OpensAFileWithAListedEditor) {
  desktop_entry("zt.desktop", "Zed Test", editor_.string() + " --new-window %F");
  // Present only to be left out: the listing below must hold one entry, not two.
  desktop_entry("shell.desktop", "Zed Shell", "sh -c foo");
  auto editors = listing(false);
  auto listed = run(editors->discover(CancelFlag(), false));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, "Zed Test");
  // The name starts with "-", but the absolute path is what gets passed, so the editor does not
  // see it as an option.
  const fs::path file = folder_ / "project/-notes.txt";
  std::ofstream(file) << "x";

  auto opened = run(open_file_with_listed_application(context_, *editors, listed->at(0).id, file, CancelFlag()));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "Zed Test");
  const auto record = wait_for_record();
  // The "%F" of the entry has become the file's path, while the fixed option before it is kept.
  EXPECT_EQ(record.argv, (Words{"--new-window", file.string()}));
  EXPECT_TRUE(reaped(record.pid));

  EXPECT_EQ(run(open_file_with_listed_application(context_, *editors, "", file, CancelFlag())),
            std::unexpected(OperationError::invalid(kApplicationNoLongerAvailableText)));
  // A relative file is refused before the editor is looked up, although the id is valid.
  EXPECT_EQ(run(open_file_with_listed_application(context_, *editors, listed->at(0).id, "notes.txt", CancelFlag())),
            std::unexpected(OperationError::invalid(kChooseValidFileText)));
  // The entry stays known while its program is gone, which gives a different message from that for
  // an unknown id.
  fs::rename(editor_, folder_ / "moved-editor");
  EXPECT_EQ(run(open_file_with_listed_application(context_, *editors, listed->at(0).id, file, CancelFlag())),
            std::unexpected(OperationError::invalid(kApplicationMovedText)));
}

TEST_F(PlatformHostTest, OpensASignInAddressInAListedBrowser) {
  desktop_entry("browser.desktop", "Firefox Test", editor_.string() + " --new-window %u");
  auto browsers = listing(true);
  auto listed = run(browsers->discover(CancelFlag(), false));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Contains "&", "?" and "%20", which a shell or the expansion of the Exec line's own "%" codes
  // could alter; the record must show the address unchanged.
  const std::string address = "https://auth.example.com/oauth/authorize?state=a%20b&x=1";
  ASSERT_TRUE(run(open_address_with_listed_browser(context_, *browsers, listed->at(0).id, address, CancelFlag())));
  const auto record = wait_for_record();
  EXPECT_EQ(record.argv, (Words{"--new-window", address}));
  EXPECT_TRUE(reaped(record.pid));

  EXPECT_EQ(run(open_address_with_listed_browser(context_, *browsers, "unknown", address, CancelFlag())),
            std::unexpected(OperationError::invalid(kBrowserNoLongerAvailableText)));
  // The id is valid here, so the refusal comes from the address alone.
  EXPECT_EQ(run(open_address_with_listed_browser(context_, *browsers, listed->at(0).id, "--remote-debugging-port=1",
                                                 CancelFlag())),
            std::unexpected(OperationError::invalid(kOnlyApprovedSignInText)));
  // With the program deleted but its entry still listed, the lookup answers with the browser's own
  // "moved" text.
  fs::remove(editor_);
  EXPECT_EQ(run(open_address_with_listed_browser(context_, *browsers, listed->at(0).id, address, CancelFlag())),
            std::unexpected(OperationError::invalid(kBrowserMovedText)));
}

TEST_F(PlatformHostTest, OpensAFileWithAChosenApplication) {
  const fs::path file = folder_ / "project/a b.txt";
  const fs::path plain = folder_ / "bin/plain";
  // A newly written file has no execute permission, which is what the first refusal below rests
  // on.
  std::ofstream(plain) << "not a program";
  EXPECT_EQ(run(open_file_with_chosen_application(context_, plain, DiscoveryPlatform::Linux, file, CancelFlag())),
            std::unexpected(OperationError::invalid(kChooseExecutableApplicationText)));
  // A bare name is refused as not valid, even though a program of that name exists in the scratch
  // "bin" folder.
  EXPECT_EQ(
      run(open_file_with_chosen_application(context_, "fake-editor", DiscoveryPlatform::Linux, file, CancelFlag())),
      std::unexpected(OperationError::invalid(kChooseValidApplicationText)));
  ASSERT_TRUE(run(open_file_with_chosen_application(context_, editor_, DiscoveryPlatform::Linux, file, CancelFlag())));
  const auto record = wait_for_record();
  // The space in "a b.txt" does not split the path: the program receives exactly one argument.
  EXPECT_EQ(record.argv, Words{file.string()});
  EXPECT_TRUE(reaped(record.pid));
}

}  // namespace
}  // namespace brackmoor::platform
