/*
 * Carries out the desktop's actions for attaching and reading back a chat's pictures and text
 * files. Each action first requires a chat id, then reads its arguments, awaits the media stores
 * and wraps the record in an outcome; the first error ends it. Picking files adds a dialog round
 * trip through the desktop link, followed by reading and storing each chosen path in turn.
 */
#include "engine/media/media_actions.h"

#include "common/text/text.h"
#include "engine/media/media_operations.h"
#include "engine/media/media_service.h"
#include "engine/pickers/file_dialogs.h"
#include "engine/pickers/file_transfer.h"
#include "engine/pickers/pickers.h"
#include "media/attachments/text_attachments.h"
#include "media/images/image_import.h"
#include "media/images/image_store.h"

#include <utility>

namespace brackmoor::engine::media_unit {

namespace {

core::HostActionOutcome reply(bj::value value) { return core::HostActionOutcome{std::move(value), {}}; }

/// The request's chat, which every media action needs.
Result<std::string> request_chat(const core::HostActionContext& context) {
  // A missing id and an empty one are treated alike, so the actions can rely on a non-empty id.
  if (!context.chat_id || context.chat_id->empty()) {
    return std::unexpected(CoreError::invalid(std::string(media::kOpenChatFirstText)));
  }
  return *context.chat_id;
}

/// A text member, or `fallback` when it is missing or of another type.
std::string text_argument(const bj::object& args, std::string_view key, std::string_view fallback) {
  // A member of the wrong type silently gives the fallback. An empty string is still a string and
  // is kept.
  const bj::value* value = args.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string(fallback);
}

/// The name a picked file is stored under.
std::string picked_file_name(std::string_view path) {
  // "/home/a/cat.png" gives "cat.png", and a path without a slash is used whole. A path ending in
  // a slash leaves nothing, and that, like a name that is not valid UTF-8, gives the default name.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || !common::text::is_valid_utf8(name)) return std::string(media::kDefaultAttachmentName);
  return std::string(name);
}

/// Reads and stores one chosen file.
Task<Result<bj::object>> store_picked_file(const MediaActionServices& services, std::string path, bool picture,
                                           std::string chat_id, core::CancelHandle scope) {
  // `services` is a reference held across this wait, so the caller must keep it alive until the
  // task ends; `pick_media_action` does so by awaiting it directly. `path` and `scope` are not
  // moved because both are needed again below. Pictures may be larger than texts: 15,000,000
  // against 2,000,000.
  auto bytes =
      co_await pickers_unit::run_file_import(*services.blocking_pool, path, scope, picture ? kPickedPictureLimit : kPickedTextLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  std::string name = picked_file_name(path);
  if (picture) {
    std::string source = "upload";
    co_return co_await media::import_image(services.media->images, std::move(*bytes), std::move(name),
                                           std::move(source), std::move(chat_id), std::move(scope));
  }
  co_return co_await media::attach_text_files(services.media->attachments, std::move(*bytes), std::move(name),
                                              std::move(chat_id), std::move(scope));
}

}  // namespace

Task<Result<core::HostActionOutcome>> pick_media_action(MediaActionServices services, bool pictures_only,
                                                        core::HostActionContext context) {
  auto chat_id = request_chat(context);
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  pickers_unit::DialogRequest dialog = pictures_only ? pickers_unit::pick_images_dialog() : pickers_unit::pick_files_dialog();
  auto answer = co_await pickers_unit::show_dialog(services.link, std::move(dialog), context.scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The reading holds one of two things: a reply that is already complete, returned at once, or
  // the array of chosen paths. The privacy lock is dereferenced here and must not be null.
  auto reading = pickers_unit::read_open_files_answer(*answer, *services.privacy_lock, context.scope);
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  if (auto* immediate = std::get_if<pickers_unit::DialogReply>(&*reading)) co_return reply(std::move(immediate->value));
  // Refers into `reading`, which stays in this coroutine's frame for the whole loop.
  const bj::array& paths = std::get<bj::array>(*reading);
  // Checked before any file is read, so five pictures under "pick-images" are refused without
  // storing the first four.
  if (paths.size() > (pictures_only ? 4u : 8u)) {
    co_return std::unexpected(
        CoreError::invalid(pictures_only ? kSelectUpToFourImagesText : kSelectUpToEightFilesText));
  }
  bj::array records;
  // One after the other: each path is judged just before its file is read.
  for (const bj::value& element : paths) {
    if (!element.is_string()) co_return std::unexpected(CoreError::invalid(kInvalidFileSelectionText));
    std::string path(element.get_string());
    // Decided from the path alone, before the file is opened; it selects both the size limit and
    // the store.
    const bool picture = pickers_unit::picture_subtype(path).has_value();
    if (!picture && pictures_only) co_return std::unexpected(CoreError::invalid(kChooseImageFileText));
    // The chat id and scope are passed without a move, since the next file needs them too.
    auto record = co_await store_picked_file(services, std::move(path), picture, *chat_id, context.scope);
    // If the third file fails, the action ends with that error and the two records gathered so far
    // are not returned.
    if (!record) co_return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  co_return reply(std::move(records));
}

Task<Result<core::HostActionOutcome>> attach_image_action(MediaActionServices services, bj::object args,
                                                          core::HostActionContext context) {
  auto chat_id = request_chat(context);
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  std::string data_url = text_argument(args, "dataUrl", "");
  std::string name = text_argument(args, "name", "Image");
  std::string source = text_argument(args, "source", "paste");
  // The strings above are copies. Clearing the arguments frees the original data URL, which can be
  // large and would otherwise stay in memory for the whole import.
  args.clear();
  // A scope of its own: nothing stops an import but its end or the caller
  // abandoning the wait.
  auto record = co_await import_chat_image(services.media, std::move(data_url), std::move(name), std::move(source),
                                           std::move(*chat_id), core::new_cancel_scope());
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return reply(std::move(*record));
}

Task<Result<core::HostActionOutcome>> attach_file_action(MediaActionServices services, bj::object args,
                                                         core::HostActionContext context) {
  auto chat_id = request_chat(context);
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  const bj::value* content = args.if_contains("content");
  // Unlike the name, the content has no fallback: missing or non-text content is refused. An empty
  // string passes this check and goes on to the store.
  if (!content || !content->is_string()) co_return std::unexpected(CoreError::invalid(kSupplyTextText));
  std::string bytes(content->get_string());
  std::string name = text_argument(args, "name", media::kDefaultAttachmentName);
  auto record = co_await media::attach_text_files(services.media->attachments, std::move(bytes), std::move(name),
                                                  std::move(*chat_id), context.scope);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return reply(std::move(*record));
}

Task<Result<core::HostActionOutcome>> image_record_action(MediaActionServices services, bj::object args,
                                                          core::HostActionContext context) {
  auto chat_id = request_chat(context);
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  std::string image_id = text_argument(args, "imageId", "");
  // Looked up together with the chat id, so a failed lookup ends the action before any image data
  // is loaded. Both ids are used again in the next call and must not be moved here.
  auto record = co_await media::resolve_image_reference(services.media->images, image_id, *chat_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto image = co_await media::load_image_base64(services.media->images, std::move(image_id), std::move(*chat_id),
                                                 context.scope);
  if (!image) co_return std::unexpected(std::move(image.error()));
  (*record)["image"] = std::move(*image);
  co_return reply(std::move(*record));
}

Task<Result<core::HostActionOutcome>> file_record_action(MediaActionServices services, bj::object args,
                                                         core::HostActionContext context) {
  auto chat_id = request_chat(context);
  if (!chat_id) co_return std::unexpected(std::move(chat_id.error()));
  std::string attachment_id = text_argument(args, "attachmentId", "");
  // `services` is this coroutine's own copy, so the media service stays alive during the wait.
  auto record =
      co_await chat_attachment_record(services.media, std::move(attachment_id), std::move(*chat_id), context.scope);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return reply(std::move(*record));
}

}  // namespace brackmoor::engine::media_unit
