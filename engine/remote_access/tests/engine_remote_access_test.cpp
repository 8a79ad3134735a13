/*
 * Tests the engine's remote access service against a real core, a real server on loopback and the
 * token file in a scratch data folder. The fixture builds core, executor, backend and service in
 * that order, since each is handed to the next; a test then writes a token file or stored
 * settings, starts the server through the service and looks at the server, the file or the error
 * text. A server that started is kept in the fixture, which stops it at the end.
 */
#include "engine/remote_access/engine_remote_access.h"

#include "app-core/core/tests/support/core_test.h"
#include "engine/remote_access/tests/support/remote_test_core.h"
#include "remote/auth/token_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace brackmoor::engine::remote_access_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace engine_remote_access_test {

namespace bj = boost::json;
using core::testing::CoreTest;
using core::testing::parse;

// A socket bound to a free loopback port, listening, until it is closed.
class HeldPort {
 public:
  // The address keeps port 0, so the system picks a free port and getsockname reads back which
  // one. Listening as well makes the port count as in use for a server that tries to bind it.
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no free port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }
  /// Frees the port for a server of the test.
  void release() {
    // The descriptor is set to -1 after closing, so the destructor does not close it a second time
    // when a test has released the port early. The port number stays readable.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Digests differ for seeds 0 to 255, and each token gets a random credential id. The expiry lies
// an hour ahead so that the token still counts as live when a server loads it.
remote::SavedToken saved_token(std::uint8_t seed, std::string name = "Phone") {
  remote::SavedToken token;
  token.digest.fill(seed);
  token.digest[1] = static_cast<std::uint8_t>(seed >> 1);
  token.principal = remote::Principal{.credential_id = remote::Uuid::random_v4(),
                                      .name = std::move(name),
                                      .scopes = {remote::Scope::ChatsRead},
                                      .project_ids = {"p1"}};
  token.expires_at = unix_now() + 3600;
  return token;
}

class EngineRemoteAccessTest : public CoreTest {
 protected:
  void SetUp() override {
    core = open_sample();
    auto executor = testing::test_executor(core->handle_cell, {}, data.path(), runtime, unix_now);
    backend = std::make_shared<RemoteAccessBackend>("1.2.3", RemoteUiAssets(), executor);
    service = std::make_shared<EngineRemoteAccess>(data.path(), runtime.blocking_pool(), core->handle_cell, backend);
  }

  // A test whose start was refused has no server to stop.
  void TearDown() override {
    if (server) run(server->stop());
  }

  /// The started server's URL, or the failure's text.
  std::string started(const remote::Settings& settings) {
    // The refusal prefix keeps a failure from being mistaken for a URL. The server is stored only
    // on success, which is what TearDown relies on.
    auto result = run(service->start_remote_access(settings));
    if (!result) return "refused: " + result.error().display();
    server = std::move(*result);
    return server->url();
  }

  void write_tokens(std::size_t count, std::string name = "Phone") {
    std::vector<remote::SavedToken> tokens;
    // The seed is a single byte, so it wraps after 256 tokens: the 257th has seed 0 again and
    // repeats the first one's digest.
    for (std::size_t n = 0; n < count; ++n) tokens.push_back(saved_token(static_cast<std::uint8_t>(n), name));
    ASSERT_TRUE(remote::write_remote_tokens(data.path(), tokens));
  }

  std::string token_file() const {
    // A missing file reads as empty text, so before and after can be compared also when no token
    // file was written.
    std::ifstream in(data.path() / remote::kTokenFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<RemoteAccessBackend> backend;
  std::shared_ptr<EngineRemoteAccess> service;
  std::shared_ptr<remote::RemoteServer> server;
};

TEST_F(EngineRemoteAccessTest, AServerStartsOnItsPlanWithTheSavedTokens) {
  write_tokens(3);
  HeldPort port;
  // The number was reserved only to learn a free port; it must be released before the server can
  // bind it.
  port.release();
  EXPECT_EQ(started({.enabled = true, .lan = false, .address = "192.168.1.20", .port = port.port()}),
            "http://127.0.0.1:" + std::to_string(port.port()) + "/");
  // The three tokens were only in the file, so finding them live shows that the start loaded them.
  EXPECT_EQ(server->auth().collect_live_tokens().size(), 3u);
  EXPECT_EQ(server->state()->backend.get(), backend.get());
  EXPECT_TRUE(server->state()->accepted_hosts.contains("127.0.0.1:" + std::to_string(port.port())));

  // A save writes the live tokens back, privately.
  ASSERT_TRUE(run(service->save_remote_tokens(server)));
  auto saved = remote::read_remote_tokens(data.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 3u);
  struct stat info {};
  ASSERT_EQ(::stat((data.path() / remote::kTokenFileName).c_str(), &info), 0);
  // Only the owner may read or write the token file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(EngineRemoteAccessTest, AStartThatCannotServeGivesItsTextAndLeavesTheFileAsItWas) {
  HeldPort held;
  struct Case {
    const char* name;
    remote::Settings settings;
    std::size_t tokens;
    std::string token_name;
    std::string refusal;
  };
  // The last two cases use port 1 but expect the text of the token check, not one about the port.
  // 257 tokens are one more than the table holds.
  const Case cases[] = {
      {"an address outside the LAN rules", {.enabled = true, .lan = true, .address = "8.8.8.8", .port = 0}, 0, "",
       "LAN service requires a private or loopback bind address"},
      {"no LAN address", {.enabled = true, .lan = true, .address = "", .port = 0}, 0, "",
       "Choose this computer's private LAN IP address."},
      {"a port in use", {.enabled = true, .lan = false, .address = "", .port = held.port()}, 0, "",
       "Address already in use"},
      {"too many saved tokens", {.enabled = true, .lan = false, .address = "", .port = 1}, 257, "Phone",
       "capacity (503 Service Unavailable)"},
      {"a saved token with a blank name", {.enabled = true, .lan = false, .address = "", .port = 1}, 1, "   ",
       "invalid_input (400 Bad Request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file the previous one left, so only its own tokens can cause
    // the refusal.
    std::filesystem::remove(data.path() / remote::kTokenFileName);
    if (c.tokens != 0) write_tokens(c.tokens, c.token_name);
    const std::string before = token_file();
    const std::string outcome = started(c.settings);
    EXPECT_TRUE(outcome.starts_with("refused: ")) << outcome;
    EXPECT_NE(outcome.find(c.refusal), std::string::npos) << outcome;
    // A refused start must not rewrite the file, not even when its tokens are what was refused.
    EXPECT_EQ(token_file(), before);
  }
}

TEST_F(EngineRemoteAccessTest, StoredSettingsAreReadLenientlyAndTheLastErrorIsKept) {
  struct Case {
    const char* stored;
    remote::Settings settings;
  };
  // Both the object and the array form are read, and missing members take their defaults. A wrong
  // type, a port above 65535 or an unknown member gives the default settings as a whole:
  // {"enabled":true,"port":70000} reads as disabled.
  const Case cases[] = {
      {R"({"enabled":true})", {.enabled = true, .lan = false, .address = "", .port = 0}},
      {R"([true,true,"192.168.1.4",9000])", {.enabled = true, .lan = true, .address = "192.168.1.4", .port = 9000}},
      {R"({"enabled":"yes"})", {}},
      {R"({"enabled":true,"port":70000})", {}},
      {R"({"enabled":true,"extra":1})", {}},
      {R"("on")", {}},
  };
  for (const Case& c : cases) {
    with_workspace(*core, [&](core::WorkspaceState& workspace) { workspace.settings["remoteAccess"] = parse(c.stored); });
    EXPECT_EQ(service->read_remote_settings(), c.settings) << c.stored;
  }
  EXPECT_EQ(service->last_start_error(), std::nullopt);
  service->record_start_error("Address already in use");
  // Two texts in a row show that a later error replaces the earlier one.
  service->record_start_error("capacity (503 Service Unavailable)");
  EXPECT_EQ(service->last_start_error(), "capacity (503 Service Unavailable)");
  service->clear_last_start_error();
  EXPECT_EQ(service->last_start_error(), std::nullopt);
}

}  // namespace engine_remote_access_test
}  // namespace brackmoor::engine::remote_access_unit
