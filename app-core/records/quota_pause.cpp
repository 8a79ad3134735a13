// PauseWindow and QuotaPause: reading and writing.
#include "app-core/records/quota_pause.h"

#include "app-core/records/field_readers.h"

namespace brackmoor::core {
namespace {

using namespace detail;
using Field = QuotaPauseField;

enum PauseWindowField : std::size_t { kWindowId, kResetsAt };
constexpr std::array<std::string_view, 2> kWindowKeys = {"id", "resetsAt"};

constexpr std::array<std::string_view, 10> kKeys = {"contextKey", "accountKey", "windows", "lastMessageId",
                                                    "pausedAt",   "waitReason", "role",    "providerId",
                                                    "roles",      "assignment"};

std::string_view key(Field field) { return kKeys[static_cast<std::size_t>(field)]; }

template <class V>
cj::RecordResult<PauseWindow> read_pause_window(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct PauseWindow");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kWindowKeys); !status) return std::unexpected(std::move(status.error()));
  PauseWindow window;
  bool has_id = false;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kWindowKeys, key_of(member))) {
      case kWindowId:
        status = set_text(window.id, member.value());
        has_id = true;
        break;
      case kResetsAt:
        status = set_optional_f64(window.resets_at, member.value());
        break;
      default:
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_id) return std::unexpected(cj::missing_field(kWindowKeys[kWindowId]));
  return window;
}

constexpr auto kReadWindow = [](auto&& value, const cj::RecordPath& path) {
  return pause_window_from_value(std::forward<decltype(value)>(value), path);
};

template <class V>
cj::RecordResult<QuotaPause> read_quota_pause(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct QuotaPause");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kKeys); !status) return std::unexpected(std::move(status.error()));
  QuotaPause pause;
  bool has_context_key = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    Status status;
    switch (quota_pause_field_index(name)) {
      case Field::ContextKey:
        status = set_text(pause.context_key, member.value());
        has_context_key = true;
        break;
      case Field::AccountKey:
        status = set_optional_text(pause.account_key, member.value());
        break;
      case Field::Windows:
        status = set_record_list(pause.windows, member.value(), path.member(name), kReadWindow);
        break;
      case Field::LastMessageId:
        status = set_optional_text(pause.last_message_id, member.value());
        break;
      case Field::PausedAt:
        status = set_i64(pause.paused_at, member.value());
        break;
      case Field::WaitReason:
        status = set_optional_text(pause.wait_reason, member.value());
        break;
      case Field::Role:
        status = set_optional_text(pause.role, member.value());
        break;
      case Field::ProviderId:
        status = set_optional_text(pause.provider_id, member.value());
        break;
      case Field::Roles:
        set_optional_value(pause.roles, member.value());
        break;
      case Field::Assignment:
        set_optional_value(pause.assignment, member.value());
        break;
      case Field::Extra:
        keep_extra(pause.extra, name, member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_context_key) return std::unexpected(cj::missing_field(key(Field::ContextKey)));
  return pause;
}

}  // namespace

bj::object pause_window_to_value(const PauseWindow& window) {
  bj::object out;
  out.reserve(kWindowKeys.size());
  out.emplace(kWindowKeys[kWindowId], text(window.id));
  out.emplace(kWindowKeys[kResetsAt], f64_value(window.resets_at));
  return out;
}

cj::RecordResult<PauseWindow> pause_window_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_pause_window(value, path);
}

cj::RecordResult<PauseWindow> pause_window_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_pause_window(value, path);
}

QuotaPauseField quota_pause_field_index(std::string_view name) { return static_cast<Field>(key_index(kKeys, name)); }

bj::object quota_pause_to_value(const QuotaPause& pause) {
  bj::object out;
  out.reserve(kKeys.size() + pause.extra.size());
  out.emplace(key(Field::ContextKey), text(pause.context_key));
  out.emplace(key(Field::AccountKey), optional_text_value(pause.account_key));
  bj::array windows;
  windows.reserve(pause.windows.size());
  for (const PauseWindow& window : pause.windows) windows.emplace_back(pause_window_to_value(window));
  out.emplace(key(Field::Windows), std::move(windows));
  out.emplace(key(Field::LastMessageId), optional_text_value(pause.last_message_id));
  out.emplace(key(Field::PausedAt), pause.paused_at);
  if (pause.wait_reason) out.emplace(key(Field::WaitReason), text(*pause.wait_reason));
  if (pause.role) out.emplace(key(Field::Role), text(*pause.role));
  if (pause.provider_id) out.emplace(key(Field::ProviderId), text(*pause.provider_id));
  if (pause.roles) out.emplace(key(Field::Roles), *pause.roles);
  if (pause.assignment) out.emplace(key(Field::Assignment), *pause.assignment);
  append_extra(out, pause.extra);
  return out;
}

cj::RecordResult<QuotaPause> quota_pause_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_quota_pause(value, path);
}

cj::RecordResult<QuotaPause> quota_pause_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_quota_pause(value, path);
}

}  // namespace brackmoor::core
