// PauseWindow and QuotaPause: reading and writing.
#include "app-core/records/quota_pause.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Reads and writes a quota pause together with the windows nested in it. Each record has a key
// table, a reader template shared by its const and rvalue overloads, and a writer template that
// fills a tree or text. The pause reader hands its window list to the window reader through
// `kReadWindow`, and the pause writer calls the window writer for each item. A pause carries
// unknown members along in `extra`, whereas a window drops them.
struct PauseWindowField {
  enum : std::size_t { kWindowId, kResetsAt };
};
constexpr std::array<std::string_view, 2> kWindowKeys = {"id", "resetsAt"};

// Must stay in the order of `QuotaPauseField`, whose values index it. A new key goes at the same
// position in both, with `Extra` kept last so that it equals the table's size.
constexpr std::array<std::string_view, 10> kQuotaPauseKeys = {"contextKey", "accountKey", "windows", "lastMessageId",
                                                              "pausedAt",   "waitReason", "role",    "providerId",
                                                              "roles",      "assignment"};

std::string_view key(QuotaPauseField field) { return kQuotaPauseKeys[static_cast<std::size_t>(field)]; }

// The caller's constness carries through `V` to the members. A failure returns at once, so a
// partly filled window is never handed out.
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
      case PauseWindowField::kWindowId:
        status = set_text(window.id, member.value());
        has_id = true;
        break;
      case PauseWindowField::kResetsAt:
        status = set_optional_f64(window.resets_at, member.value());
        break;
      // Unknown members are passed over without touching `status`, so they cannot fail the read.
      default:
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_id) return std::unexpected(cj::missing_field(kWindowKeys[PauseWindowField::kWindowId]));
  return window;
}

// A function argument cannot name an overload set, so this generic lambda stands in for it.
// Forwarding keeps the item's value category, which picks the const or the rvalue overload.
constexpr auto kReadWindow = [](auto&& value, const cj::RecordPath& path) {
  return pause_window_from_value(std::forward<decltype(value)>(value), path);
};

// "contextKey" is the one required member; the others keep their defaults when absent, for example
// an empty `windows` and a `paused_at` of 0.
template <class V>
cj::RecordResult<QuotaPause> read_quota_pause(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct QuotaPause");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kQuotaPauseKeys); !status)
    return std::unexpected(std::move(status.error()));
  QuotaPause pause;
  bool has_context_key = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    Status status;
    switch (quota_pause_field_index(name)) {
      case QuotaPauseField::ContextKey:
        status = set_text(pause.context_key, member.value());
        has_context_key = true;
        break;
      case QuotaPauseField::AccountKey:
        status = set_optional_text(pause.account_key, member.value());
        break;
      case QuotaPauseField::Windows:
        // The path is extended by this key so that the windows are read under their own place in
        // the document, not under the pause's.
        status = set_record_list(pause.windows, member.value(), path.member(name), kReadWindow);
        break;
      case QuotaPauseField::LastMessageId:
        status = set_optional_text(pause.last_message_id, member.value());
        break;
      case QuotaPauseField::PausedAt:
        status = set_i64(pause.paused_at, member.value());
        break;
      case QuotaPauseField::WaitReason:
        status = set_optional_text(pause.wait_reason, member.value());
        break;
      case QuotaPauseField::Role:
        status = set_optional_text(pause.role, member.value());
        break;
      case QuotaPauseField::ProviderId:
        status = set_optional_text(pause.provider_id, member.value());
        break;
      case QuotaPauseField::Roles:
        // Kept without a type check: `status` stays at its default here and for "assignment", so
        // neither can fail the read.
        set_optional_value(pause.roles, member.value());
        break;
      case QuotaPauseField::Assignment:
        set_optional_value(pause.assignment, member.value());
        break;
      case QuotaPauseField::Extra:
        keep_extra(pause.extra, name, member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  // Waits until the whole object has been walked, since the key may come last.
  if (!has_context_key) return std::unexpected(cj::missing_field(key(QuotaPauseField::ContextKey)));
  return pause;
}

}  // namespace

template <class Fields>
void write_pause_window_fields(Fields& out, const PauseWindow& window) {
  out.reserve(kWindowKeys.size());
  out.text(kWindowKeys[PauseWindowField::kWindowId], window.id);
  // The key is written even without a reset time; `f64_value` turns the optional into a JSON value
  // that `value` accepts.
  out.value(kWindowKeys[PauseWindowField::kResetsAt], f64_value(window.resets_at));
}
template void write_pause_window_fields(TreeFields&, const PauseWindow&);
template void write_pause_window_fields(TextFields&, const PauseWindow&);

bj::object pause_window_to_value(const PauseWindow& window) {
  return tree_of([&](TreeFields& out) { write_pause_window_fields(out, window); });
}

cj::RecordResult<PauseWindow> pause_window_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_pause_window(value, path);
}

// `value` is an lvalue inside the body, so the reader is instantiated with a mutable `bj::value`
// and may change what it was given.
cj::RecordResult<PauseWindow> pause_window_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_pause_window(value, path);
}

// "pausedAt" is entry 4, matching `PausedAt`. The `Extra` case depends on `key_index` giving 10
// for a name not in the table.
QuotaPauseField quota_pause_field_index(std::string_view name) {
  return static_cast<QuotaPauseField>(key_index(kQuotaPauseKeys, name));
}

template <class Fields>
void write_quota_pause_fields(Fields& out, const QuotaPause& pause) {
  // An upper bound, as up to five of the ten named members may be left out below. The text form
  // ignores it.
  out.reserve(kQuotaPauseKeys.size() + pause.extra.size());
  out.text(key(QuotaPauseField::ContextKey), pause.context_key);
  out.optional_text(key(QuotaPauseField::AccountKey), pause.account_key);
  // `nested` is `auto` because it is a `TreeFields` or a `TextFields`, depending on the form being
  // filled.
  out.records(key(QuotaPauseField::Windows), pause.windows,
              [](auto& nested, const PauseWindow& window) { write_pause_window_fields(nested, window); });
  out.optional_text(key(QuotaPauseField::LastMessageId), pause.last_message_id);
  out.value(key(QuotaPauseField::PausedAt), bj::value(pause.paused_at));
  // From here absent members are left out, while "accountKey" and "lastMessageId" above become
  // null. A pause with just a context key therefore writes five members: "contextKey", a null
  // "accountKey", an empty "windows", a null "lastMessageId" and a "pausedAt" of 0.
  if (pause.wait_reason) out.text(key(QuotaPauseField::WaitReason), *pause.wait_reason);
  if (pause.role) out.text(key(QuotaPauseField::Role), *pause.role);
  if (pause.provider_id) out.text(key(QuotaPauseField::ProviderId), *pause.provider_id);
  // Tests presence, not content: a stored JSON null is still written as null.
  if (pause.roles) out.value(key(QuotaPauseField::Roles), *pause.roles);
  if (pause.assignment) out.value(key(QuotaPauseField::Assignment), *pause.assignment);
  // Must come last so that the named members take their keys first.
  out.extras(pause.extra);
}
// Also instantiates the nested window writer's calls for the same two forms; any further form has
// to be added for both writers.
template void write_quota_pause_fields(TreeFields&, const QuotaPause&);
template void write_quota_pause_fields(TextFields&, const QuotaPause&);

bj::object quota_pause_to_value(const QuotaPause& pause) {
  return tree_of([&](TreeFields& out) { write_quota_pause_fields(out, pause); });
}

cj::RecordResult<QuotaPause> quota_pause_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_quota_pause(value, path);
}

cj::RecordResult<QuotaPause> quota_pause_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_quota_pause(value, path);
}

}  // namespace brackmoor::core
