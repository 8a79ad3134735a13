// What one setup detection run may look at, assembled by its caller just
// before the run; the run only reads it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::platform {

/// The part of one workspace provider that detection compares.
struct ProviderSummary {
  std::string kind;
  std::optional<std::string> protocol;
  std::optional<std::string> mode;
  /// The provider's command; present only when its text is not empty.
  std::optional<std::filesystem::path> command;
};

/// The app lock's check: its message while the lock is engaged, nothing
/// while it is open. An empty function counts as always open.
using AppLockCheck = std::function<std::optional<std::string>()>;

struct SetupContext {
  /// One per workspace provider, in the workspace's order.
  std::vector<ProviderSummary> providers;
  /// Extra program paths to try (at most 64 each are looked at).
  std::vector<std::filesystem::path> codex_candidates;
  std::vector<std::filesystem::path> claude_candidates;
  /// The user's home folder; empty when HOME is unset, so the candidates
  /// built on it are dropped.
  std::filesystem::path home;
  /// The PATH value; empty when it is missing.
  std::string path;
  /// The "enabled" member of the "nativeClaude" settings entry.
  bool native_claude_enabled = false;
  /// The Zeredazad service's credential, sent as "Bearer <it>". A plain
  /// value of the caller's; it never appears in a message or a log.
  std::string local_service_bearer;
  /// Checked before and after each program run.
  AppLockCheck app_lock;
};

}  // namespace brackmoor::platform
