/*
 * Moves long texts out of JSON records into blobs in the store and leaves references in their
 * place. Records are edited in place, each blob being saved before its text is dropped, so a
 * failed save loses no text. The preview runs the same move on a copy and then loads the texts
 * back through the references, which lets old records with inline texts and newer ones with
 * references take one path.
 */
#include "engine/saved_changes/saved_change_texts.h"

#include "common/text/text.h"
#include "files/saved_changes/change_blob.h"
#include "files/saved_changes/change_refs_json.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::engine::saved_changes_unit {

namespace bj = boost::json;
using common::CoreError;

namespace saved_change_texts_detail {

struct TextMember {
  std::string_view text;       // the inline text's member
  std::string_view reference;  // the member that replaces it
};
// The order matters on failure: if saving "after" fails, "before" has already become "beforeRef"
// while "after" and "patch" are still inline.
constexpr std::array<TextMember, 3> kChangeTextMembers = {
    TextMember{"before", "beforeRef"}, TextMember{"after", "afterRef"}, TextMember{"patch", "patchRef"}};
constexpr std::string_view kEllipsis = "\u2026";

/// Replaces the member's value where it stands, or appends it.
void set_member(bj::object& object, std::string_view key, bj::value value) {
  if (bj::value* existing = object.if_contains(key)) {
    *existing = std::move(value);
  } else {
    object.emplace(key, std::move(value));
  }
}

}  // namespace saved_change_texts_detail

common::Status store_change_texts(const std::filesystem::path& store, bj::value& change) {
  using namespace saved_change_texts_detail;
  bj::object* object = change.if_object();
  if (object == nullptr) return std::unexpected(CoreError::invalid(kInvalidSavedChangeText));
  for (const TextMember& member : kChangeTextMembers) {
    const bj::value* text = object->if_contains(member.text);
    if (text == nullptr) continue;
    // A fresh value is null, which is what a null text leaves behind. For example, {"before": "a",
    // "after": null} ends with a blob reference in "beforeRef" and null in "afterRef".
    bj::value reference;
    if (text->is_string()) {
      auto saved = files::save_change_blob(store, std::string_view(text->get_string()));
      if (!saved) return std::unexpected(CoreError::storage(std::move(saved.error().message)));
      reference = bj::string(*saved);
    } else if (!text->is_null()) {
      continue;
    }
    // Adding a member may move the object's storage, so `text` must not be used from here on; the
    // erase below goes by key for that reason.
    set_member(*object, member.reference, std::move(reference));
    // The plain erase moves the last member into the hole: a reference just
    // appended takes the place where its text stood.
    object->erase(member.text);
  }
  return {};
}

common::Status activity_detail_preview(const std::filesystem::path& store, bj::value& activity) {
  using namespace saved_change_texts_detail;
  bj::object* object = activity.if_object();
  if (object == nullptr) return {};
  // A reference marks a detail that was moved before. Running this again on the same activity
  // therefore does not store the shortened preview as if it were the detail.
  if (const bj::value* existing = object->if_contains("detailRef"); existing != nullptr && !existing->is_null()) {
    return {};
  }
  const bj::value* detail = object->if_contains("detail");
  if (detail == nullptr || !detail->is_string()) return {};
  const std::string_view text = detail->get_string();
  // The limit itself still stays inline: 2,000 units are kept, 2,001 are moved.
  if (common::text::count_utf16_units(text) <= kInlineDetailUnits) return {};

  auto saved = files::save_change_blob(store, text);
  if (!saved) return std::unexpected(CoreError::storage(std::move(saved.error().message)));
  // `text` is a view into the activity, so the preview is copied out before either member is set.
  // A detail of 2,001 plain ASCII letters leaves its first 240 letters and the ellipsis.
  std::string preview(common::text::truncate_utf16(text, kDetailPreviewUnits));
  preview += kEllipsis;
  set_member(*object, "detailRef", bj::string(*saved));
  set_member(*object, "detail", bj::string(preview));
  return {};
}

common::Result<bj::value> build_change_preview(const std::filesystem::path& store, const bj::value& change) {
  using namespace saved_change_texts_detail;
  bj::value copy = change;
  // This also proves that the copy is an object, which get_object below relies on. The caller's
  // record stays untouched.
  if (auto stored = store_change_texts(store, copy); !stored) return std::unexpected(std::move(stored.error()));
  auto refs = files::change_refs_from_json(copy);
  if (!refs) return std::unexpected(CoreError::storage(std::move(refs.error().message)));
  auto preview = files::load_change_preview(store, *refs);
  if (!preview) return std::unexpected(CoreError::storage(std::move(preview.error().message)));

  bj::object& object = copy.get_object();
  set_member(object, "patch", bj::string(preview->patch));
  // Null says that there is no after text, while an empty string is an after text with nothing in
  // it.
  set_member(object, "after", preview->after ? bj::value(bj::string(*preview->after)) : bj::value(nullptr));
  set_member(object, "previewTruncated", preview->truncated);
  return copy;
}

}  // namespace brackmoor::engine::saved_changes_unit
