/*
 * Answers the images role by passing each request to the native helper, the saved-changes
 * directory or the media service. Methods that need the helper or the media service check that
 * handle first and answer with the action-unavailable error when it is missing. Media records
 * arrive as JSON objects and are wrapped into plain values on the way out, while errors pass
 * through unchanged.
 */
#include "engine/media/image_role.h"

#include "app-core/assets/saved_image_asset.h"
#include "app-core/core/core_work.h"
#include "app-core/core/provider_runtime.h"
#include "engine/media/media_operations.h"
#include "engine/native_helpers/image_operations.h"
#include "files/saved_changes/saved_image.h"

#include <utility>

namespace brackmoor::engine::media_unit {

namespace {

// A coroutine, so that methods which are not coroutines themselves can return a failed task from
// one branch and the real work from the other.
template <class T>
Task<Result<T>> unavailable() {
  co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
}

/// A record as the core takes it.
Task<Result<bj::value>> as_value(Task<Result<bj::object>> work) {
  // `work` is a by-value parameter and so lives in this coroutine's frame until the wait is over.
  auto record = co_await std::move(work);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return bj::value(std::move(*record));
}

}  // namespace

Task<Result<std::string>> ImageRole::prepare_avatar(std::string data_url) {
  if (!helpers_) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  // A scope of its own, named: nothing but the end of the wait stops it.
  core::CancelHandle scope = core::new_cancel_scope();
  co_return co_await native_helpers_unit::prepare_profile_picture(helpers_, std::move(data_url), std::move(scope));
}

Result<std::string> ImageRole::save_inline_image(std::string_view text) {
  auto saved = files::saved_image_data_url(saved_changes_dir_, text);
  if (!saved) return std::unexpected(CoreError::storage(std::move(saved.error().message)));
  // Three outcomes: a failure becomes a storage error, an empty optional returns the text
  // unchanged below, and a value replaces the text. The first star opens the result, the second
  // the optional.
  if (*saved) return std::move(**saved);
  return std::string(text);
}

Result<std::string> ImageRole::resolve_saved_image(std::string_view image) {
  // Text without the saved-image prefix returns before the store is read.
  if (!image.starts_with(files::kSavedImagePrefix)) return std::string(image);
  auto asset = core::read_saved_image_asset(saved_changes_dir_, image);
  if (!asset) return std::unexpected(std::move(asset.error()));
  // A mime of "image/png" with data "AAAA" gives "data:image/png;base64,AAAA". Both members must
  // be present as strings, since `at` and `as_string` throw otherwise.
  std::string url = "data:";
  url += asset->at("mime").as_string();
  url += ";base64,";
  url += asset->at("data").as_string();
  return url;
}

Task<Result<bj::value>> ImageRole::import_chat_image(std::string data_url, std::string name, std::string source,
                                                     std::string chat_id, core::CancelHandle scope) {
  if (!media_) return unavailable<bj::value>();
  return as_value(media_unit::import_chat_image(media_, std::move(data_url), std::move(name), std::move(source),
                                          std::move(chat_id), std::move(scope)));
}

Task<Result<bj::value>> ImageRole::describe_chat_image(std::string image_id, std::string chat_id, bj::value turn_values,
                                                       core::CancelHandle scope,
                                                       std::shared_ptr<core::TurnEventSink> events) {
  // Only `media_` is checked; `runtime_` may be null by the constructor's default and is handed on
  // as it is.
  if (!media_) return unavailable<bj::value>();
  return as_value(media_unit::describe_chat_image(media_, runtime_, std::move(image_id), std::move(chat_id),
                                            std::move(turn_values), std::move(scope), std::move(events)));
}

Task<Status> ImageRole::remove_chat_media(std::vector<std::string> chat_ids, std::set<std::string> still_named) {
  // Stricter than the other methods: both stores must exist as well, so a removal never starts
  // with just one of them.
  if (!media_ || !media_->images || !media_->attachments)
    co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  // Building a set drops chat ids that were listed twice.
  co_return co_await media_unit::remove_chat_media(media_, std::set<std::string>(chat_ids.begin(), chat_ids.end()),
                                                   std::move(still_named));
}

Task<Result<bj::value>> ImageRole::attachment_record(std::string attachment_id, std::string chat_id,
                                                     core::CancelHandle scope) {
  if (!media_) return unavailable<bj::value>();
  return as_value(chat_attachment_record(media_, std::move(attachment_id), std::move(chat_id), std::move(scope)));
}

}  // namespace brackmoor::engine::media_unit
