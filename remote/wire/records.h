// The records of the remote API: scopes and principals, the request bodies
// of the four mutations and the pairing, the reply records of the read and
// write routes, the remote-access settings and a saved token.
#pragma once

#include "remote/wire/uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::remote {

/// The nine remote permissions, in their fixed order.
enum class Scope : std::uint8_t {
  ProjectsRead,
  ModelsRead,
  ChatsRead,
  ChatsCreate,
  MessagesSend,
  ChatsSteer,
  ChatsStop,
  UsageRead,
  PetRead,
};
inline constexpr std::size_t kScopeCount = 9;

/// "projects:read" … "pet:read".
std::string_view scope_name(Scope scope) noexcept;
/// The nine names in scope order.
std::span<const std::string_view> scope_names() noexcept;
std::optional<Scope> scope_from_name(std::string_view name) noexcept;

/// A set of scopes, iterated and written in scope order.
class ScopeSet {
 public:
  ScopeSet() = default;
  ScopeSet(std::initializer_list<Scope> scopes) {
    for (Scope scope : scopes) insert(scope);
  }
  void insert(Scope scope) noexcept { bits_ |= static_cast<std::uint16_t>(1u << static_cast<unsigned>(scope)); }
  bool contains(Scope scope) const noexcept { return (bits_ >> static_cast<unsigned>(scope)) & 1u; }
  bool empty() const noexcept { return bits_ == 0; }
  /// The members in scope order.
  std::vector<Scope> members() const;
  friend bool operator==(const ScopeSet&, const ScopeSet&) = default;

 private:
  std::uint16_t bits_ = 0;
};

/// The holder of a remote credential.
struct Principal {
  Uuid credential_id;
  std::string name;
  ScopeSet scopes;
  /// Ordered by bytes, each once.
  std::set<std::string, std::less<>> project_ids;

  bool sees_project(std::string_view project_id) const { return project_ids.contains(project_id); }
  friend bool operator==(const Principal&, const Principal&) = default;
};

/// A SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

/// One entry of remote-tokens.json.
struct SavedToken {
  Digest digest{};
  Principal principal;
  /// Whole Unix seconds.
  std::uint64_t expires_at = 0;
  friend bool operator==(const SavedToken&, const SavedToken&) = default;
};

enum class ChatStatus : std::uint8_t { Idle, Queued, Running, WaitingForApproval, Finished, Failed, Cancelled };
std::string_view chat_status_name(ChatStatus status) noexcept;
std::optional<ChatStatus> chat_status_from_name(std::string_view name) noexcept;
/// "idle" … "cancelled", in status order.
std::span<const std::string_view> chat_status_names() noexcept;

enum class MessageRole : std::uint8_t { User, Assistant, System, Tool };
std::string_view message_role_name(MessageRole role) noexcept;

enum class PetMood : std::uint8_t { Calm, Happy, Curious, Sleeping };
std::string_view pet_mood_name(PetMood mood) noexcept;

enum class SpriteFormat : std::uint8_t { Png, Webp, Jpeg };
std::string_view sprite_format_name(SpriteFormat format) noexcept;

struct ModelSelection {
  std::string reference;
  std::optional<std::string> effort;
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

struct CreateChatRequest {
  Uuid request_id;
  std::string project_id;
  std::optional<std::string> title;
  std::optional<ModelSelection> selection;
};

struct SendMessageRequest {
  Uuid request_id;
  std::string content;
  std::optional<ModelSelection> selection;
};

struct SteerRequest {
  Uuid request_id;
  std::string content;
};

struct StopRequest {
  Uuid request_id;
};

struct PairRequest {
  std::string code;
};

struct ChatSummary {
  std::string id;
  std::string project_id;
  std::string title;
  ChatStatus status = ChatStatus::Idle;
  std::optional<std::string> revision;
  friend bool operator==(const ChatSummary&, const ChatSummary&) = default;
};

struct ChatPage {
  std::vector<ChatSummary> items;
  std::optional<std::string> next_cursor;
};

struct RemoteMessage {
  std::string id;
  MessageRole role = MessageRole::User;
  std::string content;
};

struct ChatDetail {
  ChatSummary chat;
  std::vector<RemoteMessage> messages;
  std::optional<std::string> next_cursor;
};

struct ProjectSummary {
  std::string id;
  std::string name;
  std::optional<std::string> revision;
};

struct ModelRecord {
  std::string reference;
  std::string display_name;
  std::vector<std::string> allowed_efforts;
};

struct ProjectUsage {
  std::string project_id;
  std::uint64_t reported_tokens = 0;
  std::uint64_t estimated_tokens = 0;
  std::optional<std::uint64_t> reported_cost_micros;
  std::optional<std::uint64_t> estimated_cost_micros;
};

struct UsageSummary {
  std::optional<std::string> refreshed_at;
  std::vector<ProjectUsage> projects;
};

struct PetBubble {
  std::string chat_id;
  std::string project_id;
  std::string chat_title;
  ChatStatus status = ChatStatus::Idle;
  std::string excerpt;
};

struct PetView {
  bool enabled = false;
  std::string id;
  std::string display_name;
  std::uint8_t sprite_version_number = 2;
  std::string sprite_revision;
  std::vector<PetBubble> bubbles;
  PetMood mood = PetMood::Calm;
  std::optional<SpriteFormat> sprite;
};

/// The current pet's sprite sheet as the backend gives it.
struct PetSprite {
  SpriteFormat format = SpriteFormat::Png;
  std::string bytes;
};

struct MutationReceipt {
  std::string chat_id;
  ChatStatus state = ChatStatus::Idle;
  std::optional<std::uint64_t> sequence;
  friend bool operator==(const MutationReceipt&, const MutationReceipt&) = default;
};

struct ChatCreated {
  ChatSummary chat;
};

/// The remote-access settings (the "remoteAccess" setting).
struct Settings {
  bool enabled = false;
  bool lan = false;
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace brackmoor::remote
