/*
 * Puts image import, image description, attachment loading and media removal behind calls on one
 * MediaService. Import and description check the lock, do the store's work and check the lock
 * again; the second check decides whether the answer goes out and does not undo what was stored.
 * Removal has two forms: an awaited pool job for named chats that reports an error, and a blocking
 * sweep at the start that returns a count. The coroutines take the service by shared_ptr, so it
 * outlives their suspensions.
 */
#include "engine/media/media_operations.h"

#include "app-core/mutate_projects/kept_chats.h"
#include "common/async/offload.h"
#include "engine/media/image_description_call.h"
#include "engine/media/media_service.h"
#include "media/attachments/attachment_removal.h"
#include "media/attachments/text_attachments.h"
#include "media/images/image_description.h"
#include "media/images/image_import.h"
#include "media/images/image_removal.h"
#include "media/images/image_store.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine::media_unit {

// Asks the probe anew on every call, so two checks around an await can give different answers. A
// service without a probe counts as unlocked; the first half of the condition also keeps an empty
// std::function from being called, which would throw.
Status ensure_media_unlocked(const MediaService& media) {
  if (media.app_locked && media.app_locked()) {
    return std::unexpected(CoreError::service(std::string(services::kAppLockedText)));
  }
  return {};
}

Task<Result<bj::object>> import_chat_image(std::shared_ptr<MediaService> media, std::string data_url, std::string name,
                                           std::string source, std::string chat_id, core::CancelHandle scope) {
  if (Status unlocked = ensure_media_unlocked(*media); !unlocked) co_return std::unexpected(unlocked.error());
  auto bytes = media::decode_image_data_url(data_url);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // A coroutine's parameters live until it ends, so the base64 text would otherwise stay in memory
  // beside the decoded bytes through the whole import.
  data_url.clear();
  data_url.shrink_to_fit();
  auto record = co_await media::import_image(media->images, std::move(*bytes), std::move(name), std::move(source),
                                             std::move(chat_id), scope);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The image stays stored; only the answer is withheld.
  if (Status unlocked = ensure_media_unlocked(*media); !unlocked) co_return std::unexpected(unlocked.error());
  co_return std::move(*record);
}

Task<Result<bj::object>> describe_chat_image(std::shared_ptr<MediaService> media,
                                             std::shared_ptr<core::ProviderRuntime> runtime, std::string image_id,
                                             std::string chat_id, bj::value turn_values, core::CancelHandle scope,
                                             std::shared_ptr<core::TurnEventSink> events) {
  if (Status unlocked = ensure_media_unlocked(*media); !unlocked) co_return std::unexpected(unlocked.error());
  // Runs before the image is touched, so a turn that cannot be built ends here with nothing read
  // or saved. It also has to come before the call below, which moves chat_id away.
  auto turn = description_turn(std::move(runtime), turn_values, chat_id, events);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // A null sink is allowed: the progress events are then dropped and the description goes on.
  media::ImageEvents activities = [events](bj::object event) {
    if (events) events->emit_event(bj::value(std::move(event)));
  };
  auto record =
      co_await media::describe_image(media->images, std::move(image_id), std::move(chat_id), std::move(turn->model),
                                     std::move(turn->describe), std::move(activities), scope);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The lock is looked at before the stop, so when both happened the caller gets the lock's error.
  // The record is saved or not by then; these two checks only withhold it.
  if (Status unlocked = ensure_media_unlocked(*media); !unlocked) co_return std::unexpected(unlocked.error());
  if (Status running = core::ensure_not_cancelled(scope); !running) co_return std::unexpected(running.error());
  co_return std::move(*record);
}

namespace {

/// Removes from both stores; the first failure, after both were tried. Blocking.
Status remove_media_of_chats(const MediaService& media, const std::set<std::string>& chat_ids,
                             const std::set<std::string>& kept) {
  // Both calls run before either result is looked at, so a failing image store does not leave the
  // attachments behind. If both fail, the image error is returned and the other is dropped.
  auto images = media::remove_images_of_chats(media.images->root(), chat_ids, kept);
  auto attachments = media::remove_text_attachments_of_chats(media.attachments->folder(), chat_ids, kept);
  if (!images) return std::unexpected(std::move(images.error()));
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  return {};
}

}  // namespace

Task<Status> remove_chat_media(std::shared_ptr<MediaService> media, std::set<std::string> chat_ids,
                               std::set<std::string> kept) {
  // The job owns the sets and a share of the service, so it depends on nothing in the coroutine's
  // frame while it runs on the pool.
  auto remove = [media, chat_ids = std::move(chat_ids), kept = std::move(kept)] {
    return remove_media_of_chats(*media, chat_ids, kept);
  };
  auto removed = co_await common::async::offload_unless_lost(media->images->pool(), std::move(remove));
  // Two results are nested here: the outer one is missing when the worker never delivered, the
  // inner one is the removal's own status.
  if (!removed) co_return std::unexpected(CoreError::service(std::string(media::kImageWorkerStoppedText)));
  co_return std::move(*removed);
}

std::size_t remove_media_of_gone_chats(core::AppCore& core, const MediaService& media) {
  // The stores are null when the unit was opened for its rows only; there is nothing to sweep
  // then.
  if (!media.images || !media.attachments) return 0;
  // Joins the chats found in both stores, so a chat with only attachments is found too. A store
  // that cannot be listed adds no chats instead of ending the sweep.
  auto list = [&] {
    std::set<std::string> chats = media::image_chats(media.images->root()).value_or(std::set<std::string>());
    chats.merge(media::text_attachment_chats(media.attachments->folder()).value_or(std::set<std::string>()));
    return chats;
  };
  // A record that a kept chat names survives even if its own chat is gone, which is why
  // named_records is passed on. A store whose removal fails adds 0, and the other is still tried.
  auto remove = [&](const std::set<std::string>& gone, const core::KeptChats& kept) {
    std::size_t removed = media::remove_images_of_chats(media.images->root(), gone, kept.named_records).value_or(0);
    removed +=
        media::remove_text_attachments_of_chats(media.attachments->folder(), gone, kept.named_records).value_or(0);
    return removed;
  };
  return core::sweep_gone_chats(core, list, remove);
}

// Makes no lock check of its own; the attachment store is given the lock probe when the unit opens
// it.
Task<Result<bj::object>> chat_attachment_record(std::shared_ptr<MediaService> media, std::string attachment_id,
                                                std::string chat_id, core::CancelHandle scope) {
  co_return co_await media::load_text_attachment(media->attachments, std::move(attachment_id), std::move(chat_id),
                                                 std::move(scope));
}

}  // namespace brackmoor::engine::media_unit
