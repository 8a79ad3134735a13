// The switches the end-to-end tests turn on the remote access service of a
// fault-injection build (hold, hang, a huge project list, a failing token
// save) and the backend that serves them: every call counted, then passed
// to the engine's own backend.
#pragma once

#include "engine/remote_access/remote_access_faults.h"
#include "remote/backend/backend.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brackmoor::engine::remote_access_fixture_unit {

using common::async::Task;

/// The fifteen operations, in the backend's order.
enum class Operation : std::uint8_t {
  IsPrivacyLocked,
  GetStatus,
  GetUiAsset,
  ListProjects,
  ListModels,
  ListProjectChats,
  LookupChatProject,
  ReadChatDetail,
  CreateChat,
  SendMessage,
  SteerChat,
  StopChat,
  ReadUsage,
  PetView,
  PetSprite,
};
inline constexpr std::size_t kOperationCount = 15;
/// "is_privacy_locked" … "pet_sprite".
std::string_view operation_name(Operation operation) noexcept;

/// What the tests set.
struct FixtureSwitches {
  /// Each operation but the three that answer at once first waits this long.
  std::atomic<std::int64_t> hold_ms{0};
  /// Those operations never answer.
  std::atomic<bool> hang{false};
  /// The project list answers about 4 MiB of names.
  std::atomic<bool> huge{false};
  /// Saving the tokens fails.
  std::atomic<bool> fail_save{false};
  std::array<std::atomic<std::uint64_t>, kOperationCount> calls{};
};

/// The size of the huge project list's names, all told.
inline constexpr std::size_t kHugeListBytes = 4u << 20;
/// Why a save fails while the tests say so.
inline constexpr const char* kSaveSwitchedOffText = "Saving remote tokens is switched off for this test.";

/// Lends the remote access unit the switched backend and the failing save.
class FixtureFaults final : public remote_access_unit::RemoteAccessFaults {
 public:
  explicit FixtureFaults(std::shared_ptr<FixtureSwitches> switches) : switches_(std::move(switches)) {}
  std::shared_ptr<remote::RemoteBackend> served(std::shared_ptr<remote::RemoteBackend> backend) override;
  std::optional<std::string> save_failure() override;

 private:
  std::shared_ptr<FixtureSwitches> switches_;
};

}  // namespace brackmoor::engine::remote_access_fixture_unit
