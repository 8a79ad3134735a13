#include "engine/media/media_operations.h"

#include "engine/media/image_description_call.h"
#include "engine/media/media_service.h"
#include "media/attachments/text_attachments.h"
#include "media/images/image_description.h"
#include "media/images/image_import.h"
#include "media/images/image_store.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine::media_unit {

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
  auto turn = description_turn(std::move(runtime), turn_values, chat_id, events);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  media::ImageEvents activities = [events](bj::object event) {
    if (events) events->emit_event(bj::value(std::move(event)));
  };
  auto record =
      co_await media::describe_image(media->images, std::move(image_id), std::move(chat_id), std::move(turn->model),
                                     std::move(turn->describe), std::move(activities), scope);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (Status unlocked = ensure_media_unlocked(*media); !unlocked) co_return std::unexpected(unlocked.error());
  if (Status running = core::ensure_not_cancelled(scope); !running) co_return std::unexpected(running.error());
  co_return std::move(*record);
}

Task<Result<bj::object>> chat_attachment_record(std::shared_ptr<MediaService> media, std::string attachment_id,
                                                std::string chat_id, core::CancelHandle scope) {
  co_return co_await media::load_text_attachment(media->attachments, std::move(attachment_id), std::move(chat_id),
                                                 std::move(scope));
}

}  // namespace brackmoor::engine::media_unit
