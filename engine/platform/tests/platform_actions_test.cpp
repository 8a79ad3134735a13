/*
 * Runs the platform actions by name against a temporary folder tree, with a shell script as the
 * installed browser and a recorder as the desktop host. The fixture fills a PlatformService by
 * hand, and act sends a request through handle_platform_action and flattens the outcome to one
 * string. Tests then look at three traces: the reply, the host requests kept in sent, and the
 * files left on disk. They steer the service by changing the fixture's locked flag and attachment
 * record between calls.
 */
#include "engine/platform/platform_actions.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "platform/apps/app_discovery.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::engine::platform_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::os::testing::TempDir;
using namespace std::chrono_literals;

// Has the form of a UUID because an attachment id of another shape is refused.
constexpr const char* kAttachmentId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a missing copy shows up as a failed comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The service's closures capture this fixture and read its members at call time, so a test can
// change locked or attachment and the next action sees it.
class PlatformActionsTest : public common::async::testing::AsyncTest {
 protected:
  PlatformActionsTest() {
    fs::create_directories(applications);
    fs::create_directories(data);
    // A browser that writes down what it was started with.
    const fs::path browser = root.path() / "browser.sh";
    // The script prints each argument on its own line into argv_file, so an address that was split
    // or joined by extra arguments would show. It needs the execute permission set below to be
    // startable.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << argv_file.string() << "\n";
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(applications / "testfox.desktop")
        << "[Desktop Entry]\nType=Application\nName=Firefox Test\nExec=" << browser.string() << " %u\n";

    service->data_dir = data;
    service->locked = [this] { return locked; };
    // Records the request as its method, a space and its arguments as JSON, then answers null, so
    // tests can compare exactly what the desktop was asked to do.
    service->host.send_host_request = [this](std::string method, bj::object args,
                                             CancellationToken) -> common::async::Task<common::Result<bj::value>> {
      sent.push_back(method + " " + bj::serialize(args));
      co_return bj::value(nullptr);
    };
    service->host.ensure_unlocked = [this]() -> std::expected<void, std::string> {
      if (locked) return std::unexpected(std::string("Wrenhollow is locked. Unlock it to continue."));
      return {};
    };
    // The data home points at the folder holding testfox.desktop and the data dirs at one that
    // does not exist, which keeps the applications of the machine running the tests out of the
    // listings.
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", root.path().string()},
        {"XDG_DATA_HOME", (root.path() / "share").string()},
        {"XDG_DATA_DIRS", (root.path() / "none").string()}};
    const auto listing = [&](bool browsers) {
      return std::make_shared<platform::ApplicationListing>(
          platform::ListingParts{.discovery = platform::app_discovery_from(browsers, environment),
                                 .icons = {},
                                 .pool = &runtime.blocking_pool(),
                                 .clock = {},
                                 .scanner = {}});
    };
    service->editors = listing(false);
    service->browsers = listing(true);
    service->pool = &runtime.blocking_pool();
    // Checks that the request's attachment and chat ids arrive unchanged, then hands back the
    // fixture's record whatever it holds. The record's own id may therefore differ from the
    // requested one, which the attachment test uses.
    service->attachment_record = [this](std::string id, std::string chat,
                                        core::CancelHandle) -> common::async::Task<Result<bj::object>> {
      EXPECT_EQ(id, kAttachmentId);
      EXPECT_EQ(chat, "chat-1");
      co_return attachment;
    };
  }

  // The reply as "ok <json>", or the error's text.
  std::string act(std::string name, bj::object args, std::optional<std::string> chat = "chat-1") {
    // Passing std::nullopt as the chat stands for a request made with no chat open.
    core::HostActionContext context;
    context.chat_id = std::move(chat);
    auto outcome = run(handle_platform_action(service, std::move(name), std::move(args), std::move(context)));
    return outcome ? "ok " + bj::serialize(outcome->value) : outcome.error().display();
  }

  // What the fake browser was started with, one argument a line.
  std::string browser_argv() {
    // The browser is a process of its own and may write its file after the action has answered, so
    // this polls for up to 400 times 10 ms, about four seconds. If the file never appears the
    // result is empty.
    for (int n = 0; n < 400 && !fs::exists(argv_file); ++n) std::this_thread::sleep_for(10ms);
    return read_text(argv_file);
  }

  // Members are initialized in the order they are declared, and the paths below are built from
  // root, so root must stay first.
  TempDir root;
  fs::path data = root.path() / "data";
  fs::path applications = root.path() / "share" / "applications";
  fs::path argv_file = root.path() / "argv.txt";
  std::shared_ptr<PlatformService> service = std::make_shared<PlatformService>();
  bool locked = false;
  std::vector<std::string> sent;
  bj::object attachment{{"id", kAttachmentId}, {"name", "notes/a.txt"}, {"content", "hello"}};
};

// Only HTTPS addresses on the account service's own domains, on the default
// port and without credentials, reach a listed browser; each other one is
// refused before any browser is looked up.
TEST_F(PlatformActionsTest, OnlyApprovedSignInAddressesReachAListedBrowser) {
  auto listed = act("login-browsers", {});
  ASSERT_TRUE(listed.starts_with("ok [{\"id\":\"")) << listed;
  // Skips the three characters of "ok " to parse the JSON list, and takes the id of its first
  // browser, the fake one.
  const std::string id = bj::parse(listed.substr(3)).as_array().at(0).at("id").as_string().c_str();
  EXPECT_EQ(id.size(), 24u);
  struct Case {
    const char* url;
    const char* refusal;
  };
  // Each address breaks one rule while the browser id stays valid, so the refusal can come only
  // from the address. "evilopenai.com" ends with the letters of an approved domain but has no dot
  // before them, which a bare suffix comparison would let through.
  const Case cases[] = {
      {"http://auth.openai.com/authorize", "Invalid native sign-in URL."},
      {"https://user@auth.openai.com/authorize", "Invalid native sign-in URL."},
      {"https://user:pw@auth.openai.com/authorize", "Invalid native sign-in URL."},
      {"https://auth.openai.com:8443/authorize", "Invalid native sign-in URL."},
      {"https://evilopenai.com/authorize", "Invalid native sign-in URL."},
      {"https://1.2.3.4/authorize", "Invalid native sign-in URL."},
      {"not a url", "Invalid native sign-in URL."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(act("core:open-login-browser", bj::object{{"url", c.url}, {"browserId", id}}), c.refusal) << c.url;
  }
  EXPECT_FALSE(fs::exists(argv_file)) << "no browser was started";
  // The address is approved and the id has the usual 24 characters, so this gets past the address
  // check and fails because no listed browser has that id.
  EXPECT_EQ(act("core:open-login-browser",
                bj::object{{"url", "https://auth.openai.com/authorize"}, {"browserId", "0123456789abcdef01234567"}}),
            "That browser is no longer available.");
  // Port 443 written out is still the default port for HTTPS, so the address passes; the query
  // must reach the browser too.
  EXPECT_EQ(act("core:open-login-browser",
                bj::object{{"url", "https://auth.openai.com:443/authorize?x=1"}, {"browserId", id}}),
            R"(ok {"opened":true})");
  EXPECT_EQ(browser_argv(), "https://auth.openai.com:443/authorize?x=1\n") << "the address as it was given";
}

// An attachment's text is copied once into a private folder named by its
// id, under its name's last part, and that copy is what is revealed.
TEST_F(PlatformActionsTest, AnAttachmentIsOpenedThroughItsPrivateCopy) {
  // The application id "__reveal" asks for the copy to be shown through the host's "reveal"
  // request instead of being opened in an editor.
  const bj::object reveal{{"attachmentId", kAttachmentId}, {"applicationId", "__reveal"}};
  EXPECT_EQ(act("open-with-open", reveal), R"(ok {"revealed":true,"copy":true})");
  // The record's name is "notes/a.txt"; its folder part is dropped, leaving "a.txt" below the
  // folder named by the id.
  const fs::path copy = data / "open-with-copies" / kAttachmentId / "a.txt";
  EXPECT_EQ(read_text(copy), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 lets the owner alone read
  // and write the file, and 0700 below keeps others out of the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "reveal " + bj::serialize(bj::object{{"path", copy.string()}}));

  attachment["content"] = "changed";
  EXPECT_EQ(act("open-with-open", reveal), R"(ok {"revealed":true,"copy":true})");
  EXPECT_EQ(read_text(copy), "hello") << "the copy made first is reused";

  // The new id has no copy on disk yet, so the earlier copy cannot be reused in place of the
  // oversized text.
  attachment["content"] = std::string(2'000'001, 'x');
  attachment["id"] = "1f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(act("open-with-open", reveal), "Attachment copy exceeds its limit.");
  // The request still carries a valid id; it is the id in the returned record that is malformed,
  // so the record is checked as well.
  attachment["id"] = "not-a-uuid";
  EXPECT_EQ(act("open-with-open", reveal), "Invalid attachment reference.");
  // The record is still malformed here, yet the reply is about the chat, which shows that the
  // missing chat is noticed first.
  EXPECT_EQ(act("open-with-open", reveal, std::nullopt), "Open a chat first.");
  EXPECT_EQ(act("open-with-open", bj::object{{"attachmentId", kAttachmentId}, {"applicationId", "0000"}}),
            "Invalid attachment reference.");
}

// The copies' own sweep takes what a killed copy write left and every copy
// stays, however its attachment was named.
TEST_F(PlatformActionsTest, TheCopiesSweepTakesKilledWritesAndKeepsEveryCopy) {
  const fs::path folder = data / "open-with-copies" / kAttachmentId;
  fs::create_directories(folder);
  const std::string killed = ".brackmoor-copy-0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp";
  // Near misses that must survive: the first three end in ".tmp" but lack the ".brackmoor-copy-"
  // prefix, and the last has the prefix but "x" where the UUID belongs.
  const std::vector<std::string> copies = {"backup.2024-05.tmp", "0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d.tmp",
                                           "notes.4242-1735660800123456789.tmp", ".brackmoor-copy-x.tmp"};
  for (const std::string& name : copies) std::ofstream(folder / name) << "a copy";
  std::ofstream(folder / killed) << "half";
  // A leftover directly in "open-with-copies" counts as well as one inside an attachment's folder,
  // hence the two removals expected below.
  std::ofstream(data / "open-with-copies" / killed) << "half";

  EXPECT_EQ(remove_leftover_copy_writes(data), 2u);
  EXPECT_FALSE(fs::exists(folder / killed));
  EXPECT_FALSE(fs::exists(data / "open-with-copies" / killed));
  for (const std::string& name : copies) EXPECT_EQ(read_text(folder / name), "a copy") << name;
  // A data folder that does not exist gives zero and no exception.
  EXPECT_EQ(remove_leftover_copy_writes(data / "missing"), 0u);
}

// Action names and guide ids are matched with letter case: "Setup-detect" and "Codex" are both
// unknown.
TEST_F(PlatformActionsTest, NamesLocksAndCopyNamesAreCheckedFirst) {
  EXPECT_EQ(act("Setup-detect", {}), "Unknown platform operation: Setup-detect");
  EXPECT_EQ(act("setup-help", bj::object{{"id", "Codex"}}), "Unknown setup guide.");
  EXPECT_EQ(act("setup-help", bj::object{{"id", "ollama"}}), R"(ok {"opened":true})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("open-external {\"url\":\"https://")) << sent[0];
  locked = true;
  EXPECT_EQ(act("setup-help", bj::object{{"id", "ollama"}}), "Wrenhollow is locked. Unlock it to continue.");
  // The count is still one from the unlocked call, so the locked request was turned away before it
  // reached the host.
  EXPECT_EQ(sent.size(), 1u);

  // A null copy marks the case whose expected result is built in the loop instead of written in
  // the table.
  struct Case {
    bj::value name;
    const char* copy;
  };
  // "a\b\c.txt" keeps what follows its last backslash, while "dir/" has nothing after its slash
  // and falls back to "attachment.txt". The line break in "x\ny.txt" is a control character, so
  // the whole name is replaced, not trimmed. The 200 letters are cut to their first 160.
  const Case names[] = {
      {"a\\b\\c.txt", "c.txt"},    {"dir/", "attachment.txt"},     {"..", "attachment.txt"},
      {nullptr, "attachment.txt"}, {"x\ny.txt", "attachment.txt"}, {bj::value(std::string(200, 'n')), nullptr},
  };
  for (const Case& c : names) {
    const std::string copy = attachment_copy_name(&c.name);
    if (c.copy) {
      EXPECT_EQ(copy, c.copy) << bj::serialize(c.name);
    } else {
      EXPECT_EQ(copy, std::string(160, 'n'));
    }
  }
}

}  // namespace
}  // namespace brackmoor::engine::platform_unit
