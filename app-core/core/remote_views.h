// What a paired device sees of the workspace: small records built for the
// remote access service under the core lock, instead of whole chat records.
// Chat summaries with their stored status, a project's chat list, the chat
// excerpts of the pet bubbles, a page of one chat's messages, the models
// with their opaque references, and the projects a principal may see. Each
// reader takes the core lock once, for its whole result, and copies what it
// returns; the live run state (queued, running, waiting for approval) is the
// service's to add after the lock is released.
#pragma once

#include "app-core/core/app_core.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// The project ids a remote principal may see, sorted; empty sees nothing.
using RemoteProjectIds = std::set<std::string, std::less<>>;

/// The most excerpts `remote_chat_excerpts` gives, and the characters of each.
inline constexpr std::size_t kRemoteExcerptLimit = 1000;
inline constexpr std::size_t kRemoteExcerptCharacters = 220;
/// The characters of a message's content a remote page carries.
inline constexpr std::size_t kRemoteMessageCharacters = 48'000;
/// An excerpt of a chat without any assistant message.
inline constexpr std::string_view kRemoteNoReplyExcerpt = "Ready when you are.";

/// A chat's status as its stored messages tell it.
enum class StoredChatStatus : std::uint8_t { Idle, Finished, Failed, Cancelled };

/// One chat as the remote API lists it.
struct RemoteChatSummary {
  std::string id;
  std::string project_id;
  std::string title;
  StoredChatStatus status = StoredChatStatus::Idle;
  /// The id of the chat's last message; none without messages.
  std::optional<std::string> revision;
  friend bool operator==(const RemoteChatSummary&, const RemoteChatSummary&) = default;
};

/// The source of one pet bubble.
struct RemoteChatExcerpt {
  std::string chat_id;
  std::string project_id;
  std::string chat_title;
  StoredChatStatus status = StoredChatStatus::Idle;
  /// The last assistant message's content, cut to kRemoteExcerptCharacters
  /// characters, or kRemoteNoReplyExcerpt.
  std::string excerpt;
  friend bool operator==(const RemoteChatExcerpt&, const RemoteChatExcerpt&) = default;
};

/// One user or assistant message of a page.
struct RemoteMessageEntry {
  std::string id;
  /// The message is the assistant's (else the user's).
  bool assistant = false;
  /// Cut to kRemoteMessageCharacters characters.
  std::string content;
  friend bool operator==(const RemoteMessageEntry&, const RemoteMessageEntry&) = default;
};

/// A page of one chat's messages, newest first.
struct RemoteMessagePage {
  /// The chat's user and assistant messages in all.
  std::uint64_t total = 0;
  std::vector<RemoteMessageEntry> messages;
};

/// One model a remote client may choose.
struct RemoteModelEntry {
  /// `remote_model_id` of its provider and model.
  std::string reference;
  /// "<model name, or id when the name is empty> · <provider name>".
  std::string display_name;
  std::vector<std::string> allowed_efforts;
  friend bool operator==(const RemoteModelEntry&, const RemoteModelEntry&) = default;
};

/// The model a remote reference and effort name.
struct ResolvedRemoteModel {
  std::string provider_id;
  std::string model_id;
  /// One of the model's efforts, or the empty text.
  std::string effort;
  friend bool operator==(const ResolvedRemoteModel&, const ResolvedRemoteModel&) = default;
};

/// A project as the remote API lists it.
struct RemoteProjectEntry {
  std::string id;
  std::string name;
  friend bool operator==(const RemoteProjectEntry&, const RemoteProjectEntry&) = default;
};

/// A chat's summary: its last message's status ("completed" finished,
/// "failed" failed, "paused" cancelled, anything else idle) and id.
RemoteChatSummary chat_summary(const Chat& chat);

/// The SHA-256 of the provider id, one zero byte and the model id, as 64
/// lower-case hex digits.
std::string remote_model_id(std::string_view provider_id, std::string_view model_id);

/// The chat with this id when it is not internal, its project exists and
/// the principal may see it.
std::optional<RemoteChatSummary> remote_chat_summary(AppCore& core, std::string_view chat_id,
                                                     const RemoteProjectIds& principal);
/// The visible chats of one project, newest first. The caller has checked
/// the project against the principal.
std::vector<RemoteChatSummary> remote_chat_list(AppCore& core, std::string_view project_id);
/// The excerpts of the newest kRemoteExcerptLimit visible chats the
/// principal may see whose projects exist.
std::vector<RemoteChatExcerpt> remote_chat_excerpts(AppCore& core, const RemoteProjectIds& principal);
/// From the newest of the chat's user and assistant messages, `offset`
/// skipped, at most `limit` taken; none when no chat has the id.
std::optional<RemoteMessagePage> remote_chat_messages(AppCore& core, std::string_view chat_id, std::uint64_t offset,
                                                      std::uint64_t limit);
/// The models of the providers and models not marked "enabled": false, in
/// stored order.
std::vector<RemoteModelEntry> remote_model_list(AppCore& core);
/// The first listed model with this reference, and the effort when it is
/// empty, not given or one of the model's; none otherwise (no later model
/// is tried).
std::optional<ResolvedRemoteModel> resolve_remote_model(AppCore& core, std::string_view reference,
                                                        const std::optional<std::string>& effort);
/// Copies of the projects the principal may see, in stored order.
std::vector<Project> remote_project_list(AppCore& core, const RemoteProjectIds& principal);
/// The same projects as remote entries.
std::vector<RemoteProjectEntry> remote_allowed_projects(AppCore& core, const RemoteProjectIds& principal);
/// Whether every id names a project (true for none).
bool remote_projects_exist(AppCore& core, const RemoteProjectIds& project_ids);

}  // namespace brackmoor::core
