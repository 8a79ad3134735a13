// The Codex stand-in (codex_peer.py) as the configured program, with its
// private home holding its plan and its log, and a run time to drive it.
#pragma once

#include "common/async/tests/support/async_test_support.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_options.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers::testing {

/// A fresh folder under the system's temporary folder, removed at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Writes `text` to `path`, replacing it.
void write_text_file(const std::filesystem::path& path, const std::string& text);

/// A test with the stand-in as the Codex program.
class CodexPeerTest : public common::async::testing::AsyncTest {
 protected:
  CodexPeerTest();

  /// The stand-in's private home (made by the launch, or by plan()).
  std::filesystem::path home() const { return scratch_.path() / "home"; }
  /// Options that start the stand-in with home() as its Codex home.
  CodexServerOptions peer_options() const;
  /// The stand-in's plan for its next start.
  void plan(const boost::json::object& plan) const;
  /// The lines the stand-in read, as read, in its home `in`.
  std::vector<std::string> peer_lines() const { return peer_lines(home()); }
  static std::vector<std::string> peer_lines(const std::filesystem::path& in);
  /// What the stand-in recorded at its start ("argv", "codexHome", "pid").
  boost::json::object peer_start() const { return peer_start(home()); }
  static boost::json::object peer_start(const std::filesystem::path& in);

  /// The stand-in launched and wired, without the handshake.
  std::shared_ptr<CodexSession> connect(const CodexServerOptions& options);
  std::shared_ptr<CodexSession> connect() { return connect(peer_options()); }

  /// The next event, failing the test when none comes within the bound.
  static common::async::Task<std::optional<CodexEvent>> next_event(CodexEvents& events);

  ScratchFolder scratch_;
};

/// The reply's JSON text, or "error <code or none> <message>".
std::string outcome_text(const CodexRpcResult& result);
/// Whether a process with `pid` is still there (a zombie counts as gone).
bool process_alive(std::int64_t pid);
/// Processes of the group `group` that are still there (zombies left out).
std::vector<std::int64_t> live_group_members(std::int64_t group);

}  // namespace brackmoor::providers::testing
