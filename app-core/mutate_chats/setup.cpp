// "setup", "assistant" and "selection": the workspace-wide records.
#include "app-core/core/chat_context.h"
#include "app-core/core/image_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_chats/operations.h"
#include "app-core/mutate_chats/value_members.h"
#include "common/text/text.h"

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core::mutations {

namespace {

constexpr std::string_view kSetupIncomplete = "Configure a provider and select a model first.";
constexpr std::string_view kInvalidProfileImage = "Choose a valid profile image.";
constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
// The limit counts the characters of the whole data URL, prefix and base64 included, not the
// decoded picture. A text of exactly 300,000 bytes still passes.
constexpr std::size_t kMaxProfileImageBytes = 300'000;
constexpr std::size_t kMaxProfileName = 80;
constexpr std::size_t kMaxBio = 64'000;
constexpr std::string_view kDefaultUserName = "You";

/// The picture to store for a profile: a PNG data URL goes to the host's
/// picture preparation; any other non-empty text is refused; everything
/// else (no value, an empty text, another JSON type) means no picture.
Task<Result<std::string>> prepare_profile_image(ImageHost& host, const bj::value* value) {
  // The empty text is a success, not an error: assistant() stores it, which clears the picture
  // that was there.
  if (!value || !value->is_string() || value->get_string().empty()) co_return std::string();
  const std::string_view text = value->get_string();
  if (text.size() <= kMaxProfileImageBytes && text.starts_with(kPngDataUrlPrefix)) {
    std::string data_url(text);
    co_return co_await host.prepare_avatar(std::move(data_url));
  }
  co_return std::unexpected(CoreError::invalid(std::string(kInvalidProfileImage)));
}

}  // namespace

// The check and the write share one with_workspace step, so the flag is set on the same state that
// was judged. With a provider but no selection, setup is refused unless native Claude is enabled.
Task<Status> setup(MutationContext& context, const bj::value&) {
  co_return with_workspace(*context.core, [](WorkspaceState& workspace) -> Status {
    const bj::value* native = workspace.settings.if_contains("nativeClaude");
    // Each level may be missing or of another type, and all of these count as off: "nativeClaude":
    // true or "enabled": "true" does not enable it, only a JSON true inside an object does.
    const bj::value* enabled = native && native->is_object() ? native->get_object().if_contains("enabled") : nullptr;
    const bool native_claude = enabled && enabled->is_bool() && enabled->get_bool();
    // With no providers a leftover selection does not count, since no configured provider could
    // serve it; only native Claude lets setup finish then.
    const bool may_complete = workspace.providers.empty() ? native_claude : workspace.selection || native_claude;
    if (!may_complete) return std::unexpected(CoreError::invalid(std::string(kSetupIncomplete)));
    workspace.setup_complete = true;
    return Status();
  });
}

// Everything that can fail or has to wait runs before the single with_workspace step at the end. A
// refused name or picture therefore leaves both profiles as they were, even when the other half of
// the request was valid.
Task<Status> assistant(MutationContext& context, const bj::value& value) {
  auto name = required_text(member_ptr(value, "name"), "Assistant name", kMaxProfileName);
  if (!name) co_return std::unexpected(std::move(name.error()));

  const bj::value& bio_member = member_of(value, "bio");
  // A long bio is cut at the limit, while a long name is refused. A bio that is missing or not a
  // string empties the stored one.
  std::string bio =
      bio_member.is_string() ? std::string(common::text::truncate_scalars(bio_member.get_string(), kMaxBio)) : "";

  // Keeps two cases apart: unset means the request named no avatar and the stored one stays, while
  // an empty text means the picture is cleared.
  std::optional<std::string> assistant_avatar;
  if (const bj::value* avatar = member_ptr(value, "avatar")) {
    auto prepared = co_await prepare_profile_image(context.host->role<ImageHost>(), avatar);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    assistant_avatar = std::move(*prepared);
  }

  std::optional<std::pair<std::string, std::string>> user;
  if (const bj::value* user_value = member_ptr(value, "user"); user_value && user_value->is_object()) {
    const bj::value* given_name = member_ptr(*user_value, "name");
    // A named local, because required_text receives a pointer to it. The fallback serves only a
    // name that is missing or not a string; a string is checked as given.
    const bj::value fallback_name(kDefaultUserName);
    auto user_name = required_text(given_name && given_name->is_string() ? given_name : &fallback_name, "Your name",
                                   kMaxProfileName);
    if (!user_name) co_return std::unexpected(std::move(user_name.error()));
    // Unlike the assistant's avatar, a missing one is not told apart here: it prepares to an empty
    // text, which replaces the user's stored picture.
    const bj::value* user_avatar = member_ptr(*user_value, "avatar");
    auto prepared = co_await prepare_profile_image(context.host->role<ImageHost>(), user_avatar);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    user.emplace(std::move(*user_name), std::move(*prepared));
  }

  with_workspace(*context.core, [&](WorkspaceState& workspace) {
    Profile& profile = workspace.assistant;
    profile.name = std::move(*name);
    profile.bio = std::move(bio);
    if (assistant_avatar) profile.avatar = std::move(*assistant_avatar);
    if (user) {
      workspace.user.name = std::move(user->first);
      workspace.user.avatar = std::move(user->second);
    }
  });
  co_return Status();
}

// Sets the workspace-wide model and, in the same step, collects the chats that follow it, so the
// list matches the state in which the selection changed.
Task<Status> selection(MutationContext& context, const bj::value& value) {
  auto following_default =
      with_workspace(*context.core, [&](WorkspaceState& workspace) -> Result<std::vector<std::string>> {
        auto resolved = resolve_selection(workspace, value);
        // Returning before the assignment keeps the previous selection when the request does not
        // resolve.
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        workspace.selection = std::move(*resolved);
        std::vector<std::string> ids;
        for (const Chat& chat : workspace.chats) {
          // A chat with a selection of its own does not use the workspace-wide one, so its pause
          // is left alone.
          if (!chat.selection) ids.push_back(chat.id);
        }
        return ids;
      });
  if (!following_default) co_return std::unexpected(std::move(following_default.error()));
  // Runs on copied ids once the with_workspace step is over, and only after a successful change.
  clear_quota_pauses(*context.core, *following_default);
  co_return Status();
}

}  // namespace brackmoor::core::mutations
