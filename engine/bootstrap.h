// The bootstrap handshake: the shell's first line tells the engine where the
// runtime and the user's data live, which version runs, and the key that
// protects stored secrets.
#pragma once

#include "common/crypto/crypto.h"
#include "engine/link/desktop_link_tasks.h"
#include "engine/unit/session_services.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace brackmoor::engine {

inline constexpr auto kBootstrapWait = std::chrono::seconds(15);
/// Largest update trust key file read.
inline constexpr std::uint64_t kTrustKeyFileLimit = 64 * 1024;

/// What application start takes over from the handshake.
struct StartRequest {
  std::filesystem::path root;
  std::filesystem::path profile;
  std::filesystem::path executable;
  std::string version;
  std::optional<common::crypto::SecretBytes> master_key;
  bj::value environment;
  bj::value monitors;
  bool first_start = false;
  bool second_start = true;
};

/// The former name of the session's services as application start receives them.
using StartHooks = std::shared_ptr<const SessionServices>;

struct BootstrapResult {
  StartRequest request;
  /// The desktop session's services, handed to application start.
  std::shared_ptr<const SessionServices> services;
};

/// Waits for and checks the bootstrap message (the first inbound item).
Task<Result<BootstrapResult>> run_bootstrap(DesktopLinkHandle& handle);

/// Takes "masterKey" out of the message: none when absent or null, the
/// decoded bytes for canonical Base64 text, else "Invalid native protection
/// key.". The Base64 text is wiped before it is released.
Result<std::optional<common::crypto::SecretBytes>> take_master_key(bj::object& message);

/// Reads a required absolute path member: "Incomplete native bootstrap." or
/// "Native bootstrap paths must be absolute.".
Result<std::filesystem::path> read_bootstrap_path(const bj::object& message, std::string_view key);

}  // namespace brackmoor::engine
