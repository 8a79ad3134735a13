// The operations the allowance waits perform on one chat's pause: the
// chat's pause context and its key, the tests of an account reading, the
// check for other work, the gate for automatic work, clearing, the
// "quota-waiting" broadcast and the resume.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/quota_pause.h"
#include "app-core/records/resolved_model.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class AppCore;
struct WorkspaceState;

inline constexpr const char* kAllowancePauseReason = "Paused for the account allowance to reset.";
inline constexpr const char* kWaitOtherWorkText = "Waiting for other work on this account or project to finish.";
inline constexpr const char* kWaitFreshReadingText = "Waiting for a fresh account reading.";
inline constexpr const char* kWaitVerifyAccountText = "Waiting to verify the signed-in account.";
inline constexpr const char* kWaitRenewalText = "Waiting for the provider to confirm renewed allowance.";
/// How long an account reading counts as fresh.
inline constexpr std::int64_t kFreshReadingMs = 120'000;

/// One of a chat's models with its role, "primary" or "secondary".
struct RoleModel {
  ResolvedModel model;
  std::string role;
};

/// The models a chat's work uses and the key that tells when that setup changed.
struct PauseContext {
  std::vector<RoleModel> roles;
  std::string context_key;  ///< 64 lower-case hex digits
};

struct LimitReadingWindow {
  std::optional<double> resets_at;  ///< Unix milliseconds
  std::string id;
  std::string scope;  ///< empty: every model
  double remaining = 0;  ///< percent left
};

/// One account-limits reading as the host's table keeps it.
struct AccountReading {
  std::string protocol;
  std::vector<LimitReadingWindow> windows;
  std::optional<std::string> account_key;
  std::optional<std::string> error;
  std::int64_t checked_at = 0;  ///< Unix milliseconds
};

/// The reading in the host's JSON form ({"protocol", "windows", "identity",
/// "error", "checkedAt"}); none when it is not one.
std::optional<AccountReading> account_reading_from_value(const bj::value& value);

/// Ready, unlocked and not closing.
bool automatic_work_allowed(AppCore& core);
/// Removes the chat's pause; true when it had one.
bool clear_quota_pause(AppCore& core, std::string_view chat_id);
/// Sends {"type": "quota-waiting", "state": <state view>}; done once the
/// window has it.
Task<void> broadcast_quota_waiting(std::shared_ptr<AppCore> core);

/// The chat's roles and context key in `workspace`; none without the chat,
/// its project or a model.
std::optional<PauseContext> pause_context_in(const WorkspaceState& workspace, std::string_view chat_id);
/// The same under the core lock.
std::optional<PauseContext> chat_pause_context(AppCore& core, std::string_view chat_id);

/// The model's "resolvedModel" text, else its id.
std::string model_limit_name(const ModelInfo& model);
/// The windows whose scope is empty or occurs in the model name, both lower-cased.
std::vector<LimitReadingWindow> windows_for_model(const std::vector<LimitReadingWindow>& windows,
                                                  std::string_view model_name);
/// The applicable windows at or below the threshold of a fresh, good reading.
std::vector<LimitReadingWindow> exhausted_limit_windows(const std::optional<AccountReading>& reading,
                                                        std::string_view model_name, double threshold,
                                                        std::int64_t now_ms);
/// Whether a fresh reading of the same account, taken after the reset and
/// the pause, shows every pause window rolled over and every applicable
/// window above the threshold.
bool allowance_renewed(const std::optional<AccountReading>& reading, const QuotaPause& pause,
                       std::string_view model_name, double threshold, std::int64_t now_ms);

/// A running turn on one of the roles' providers or in the project's folder.
bool other_work_running(AppCore& core, const std::vector<RoleModel>& roles, std::string_view project_id);

/// The prompt the model receives when the chat resumes.
std::string continuation_prompt(const QuotaPause& pause);
/// The text the chat shows for the resume message.
std::string resume_label(const QuotaPause& pause);
/// Starts the send task with the continuation; does not wait for the turn.
void resume_paused_chat(std::shared_ptr<AppCore> core, std::string chat_id, const QuotaPause& pause);

}  // namespace brackmoor::core
