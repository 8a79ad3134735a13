// The option record of one connection to a Codex app server. Every Codex use
// starts from the defaults and sets only the program and the private home of
// its provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brackmoor::providers {

struct CodexServerOptions {
  /// The version text sent in "initialize".
  std::string client_version = "0.7.0";
  /// The configured Codex program; searched for when none.
  std::optional<std::string> executable;
  /// The private Codex home: created before the start, passed as CODEX_HOME.
  std::optional<std::filesystem::path> codex_home;
  /// How long one request waits for its reply.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(45);
  /// Longest line accepted from the server's standard output.
  std::uint64_t max_message_bytes = 16'777'216;
  /// Most requests of one session awaiting replies at once.
  std::uint64_t max_pending = 256;
};

/// The defaults: no program, no private home.
inline CodexServerOptions default_codex_server_options() { return CodexServerOptions{}; }

}  // namespace brackmoor::providers
