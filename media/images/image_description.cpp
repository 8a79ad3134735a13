/*
 * Takes an image record through up to two stages, text recognition and then a description by a
 * model, and writes the record to the store after each stage that runs. describe_image holds the
 * image's lock across both and passes one in-memory record by reference, so the second stage saves
 * the first one's results too. Failed recognition or an unusable model reply becomes a status and
 * a note in the record; cancellation, a closed recognition lock and failed loads or saves end the
 * call with an error. A stage runs only while its status is "pending", so a stage cut short by
 * cancellation before its save can run again later.
 */
#include "media/images/image_description.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/semaphore.h"
#include "common/text/text.h"
#include "media/images/image_store.h"
#include "media/ocr/ocr_runner.h"

#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::media {

namespace bj = boost::json;
namespace async = common::async;
using common::CoreError;
using common::Result;

// Named rather than anonymous: the folder's sources are compiled as one unit.
namespace describe_steps {

constexpr std::string_view kPending = "pending";
constexpr std::size_t kOcrTextLimit = 32'000;
constexpr std::size_t kDescriptionLimit = 2'500;
constexpr std::size_t kOcrEngineLimit = 100;

CoreError cancelled_error(const async::CancellationToken& scope) {
  return CoreError::cancelled(scope.reason().value_or(std::string(kDescriptionCancelledText)));
}

// A missing or non-text status counts as not pending, so such a record skips the stage.
bool is_pending(const bj::object& record, std::string_view field) {
  const bj::value* status = record.if_contains(field);
  return status != nullptr && status->is_string() && status->get_string() == kPending;
}

/// The field's text, or `fallback` when it is missing or not a text.
std::string text_or(const bj::object& record, std::string_view field, std::string_view fallback) {
  const bj::value* value = record.if_contains(field);
  if (value != nullptr && value->is_string()) return std::string(value->get_string());
  return std::string(fallback);
}

/// Outside text made fit for the record: valid UTF-8, trimmed, cut to `limit`.
std::string bounded_text(std::string_view text, std::size_t limit) {
  // The repair comes first because trimming and cutting work on the repaired text. The limit
  // counts UTF-16 units, not bytes.
  const std::string valid = common::text::to_valid_utf8_lossy(text);
  return std::string(common::text::truncate_utf16(common::text::trim(valid), limit));
}

void emit_activity(const ImageEvents& events, std::string_view title, bj::value detail, std::string_view status) {
  if (!events) return;
  bj::object event;
  event["type"] = "activity";
  event["title"] = title;
  event["detail"] = std::move(detail);
  event["status"] = status;
  events(std::move(event));
}

/// The recognition lock's permit while watching the scope; nothing when the
/// scope was cancelled first.
async::Task<Result<std::optional<async::Permit>>> take_ocr_permit(async::Semaphore& lock,
                                                                  async::CancellationToken scope) {
  if (lock.is_closed()) co_return std::unexpected(CoreError::invalid(std::string(kImageTextReaderClosedText)));
  try {
    auto waiting = lock.acquire();
    auto permit = co_await async::run_until_cancelled(scope, std::move(waiting));
    co_return std::move(permit);
  } catch (const boost::system::system_error&) {
    // A system error counts as the reader closing only if the lock is in fact closed by now; any
    // other one goes on to the caller.
    if (!lock.is_closed()) throw;
  }
  co_return std::unexpected(CoreError::invalid(std::string(kImageTextReaderClosedText)));
}

// A failed recognition is an outcome to store, not an error to return: "failed" replaces
// "pending", so once saved, later calls do not try again.
void record_recognition(bj::object& record, const Result<OcrOutput>& output) {
  if (!output) {
    record["ocrStatus"] = "failed";
    add_image_note(record, "OCR unavailable: " + output.error().display());
    return;
  }
  record["ocrText"] = bounded_text(output->text, kOcrTextLimit);
  const std::optional<double>& confidence = output->confidence;
  // NaN, infinities and values outside 0 to 100 are stored as null, as is a missing confidence:
  // 87.5 is kept, 100.5 becomes null.
  if (confidence && std::isfinite(*confidence) && *confidence >= 0.0 && *confidence <= 100.0) {
    record["ocrConfidence"] = *confidence;
  } else {
    record["ocrConfidence"] = nullptr;
  }
  record["ocrEngine"] =
      common::text::truncate_utf16(common::text::to_valid_utf8_lossy(output->engine), kOcrEngineLimit);
  record["ocrStatus"] = "complete";
}

/// The model's reply as a description, or why it is none.
Result<std::string> usable_description(const Result<DescriptionReply>& reply) {
  if (!reply) return std::unexpected(reply.error());
  std::string text = bounded_text(reply->text, kDescriptionLimit);
  // A reply of nothing but whitespace is empty after trimming and is refused. A tool request is
  // refused even when text came with it.
  if (reply->requested_tools || text.empty()) {
    return std::unexpected(CoreError::invalid(std::string(kNoUsableDescriptionText)));
  }
  return text;
}

/// Reads the image's text under the recognition lock and saves the record
/// before letting the lock go, so one recognition runs at a time.
async::Task<common::Status> recognize_text(std::shared_ptr<ImageStore> store, bj::object& record,
                                           const std::string& image_id, const ImageEvents& events,
                                           async::CancellationToken scope) {
  const bj::value* name = record.if_contains("name");
  emit_activity(events, "Reading image text", name != nullptr ? *name : bj::value(nullptr), "running");

  auto taking = take_ocr_permit(store->ocr_lock(), scope);
  auto permit = co_await std::move(taking);
  // Two layers to tell apart: an error means the lock was closed, an empty optional means the
  // scope was cancelled while waiting.
  if (!permit) co_return std::unexpected(permit.error());
  if (!*permit) co_return std::unexpected(cancelled_error(scope));

  std::filesystem::path png = store->root() / (image_id + ".png");
  auto reading = store->ocr().recognize(std::move(png), scope);
  auto output = co_await async::run_until_cancelled(scope, std::move(reading));
  if (!output) co_return std::unexpected(cancelled_error(scope));
  // Cancellation can also surface as a failed recognition. Without this check it would be recorded
  // as "failed" and the text would not be read again.
  if (!*output && scope.is_cancelled()) co_return std::unexpected(cancelled_error(scope));
  record_recognition(record, *output);

  // A result that arrives after cancellation is dropped before the save, so the stored status
  // stays "pending".
  if (scope.is_cancelled()) co_return std::unexpected(cancelled_error(scope));
  auto saving = save_image_record(store, record);
  auto saved = co_await std::move(saving);
  if (!saved) co_return saved;
  (*permit)->release();
  co_return common::Status();
}

/// Asks the model for the description (unless it cannot see images) and
/// saves the record with the outcome.
async::Task<common::Status> describe_visually(std::shared_ptr<ImageStore> store, bj::object& record,
                                              const std::string& image_id, const std::string& chat_id,
                                              const DescriptionModel& model, const DescribeCall& describe,
                                              const ImageEvents& events, async::CancellationToken scope) {
  // No model call is made here, yet the status still leaves "pending". Once saved, a later call
  // with a model that can see images will not describe this image either.
  if (model.reports_no_vision) {
    record["descriptionStatus"] = "unavailable";
    add_image_note(record, kNoImageSupportNote);
  } else {
    const std::string& shown_model = model.model_name.empty() ? model.model_id : model.model_name;
    emit_activity(events, "Describing image", bj::value(text_or(record, "name", "Image") + " \u00b7 " + shown_model),
                  "running");

    auto loading = load_image_base64(store, image_id, chat_id, scope);
    auto data_url = co_await std::move(loading);
    // Nothing has been changed for this stage yet, so a failed load leaves the description pending
    // while the recognized text saved earlier remains.
    if (!data_url) co_return std::unexpected(data_url.error());

    auto asking = describe(std::move(*data_url), scope);
    auto reply = co_await std::move(asking);
    auto description = usable_description(reply);
    if (description) {
      record["description"] = std::move(*description);
      record["descriptionStatus"] = "complete";
      // Stores the model's id even when the activity above showed its name.
      record["descriptionModel"] = model.provider_name + " / " + model.model_id;
    } else {
      // Checked before the failure is recorded, since a reply may have failed only because the
      // scope was cancelled; "unavailable" would then stop later attempts.
      if (scope.is_cancelled()) co_return std::unexpected(cancelled_error(scope));
      record["descriptionStatus"] = "unavailable";
      add_image_note(record, "Visual description unavailable: " + description.error().display());
    }
  }
  // Also covers a good description that came in too late: it is discarded unsaved.
  if (scope.is_cancelled()) co_return std::unexpected(cancelled_error(scope));
  auto saving = save_image_record(store, record);
  co_return co_await std::move(saving);
}

}  // namespace describe_steps

async::Task<Result<bj::object>> describe_image(std::shared_ptr<ImageStore> store, std::string image_id,
                                               std::string chat_id, DescriptionModel model, DescribeCall describe,
                                               ImageEvents events, async::CancellationToken scope) {
  using namespace describe_steps;
  if (scope.is_cancelled()) co_return std::unexpected(cancelled_error(scope));
  // Only the failure of this first lookup matters: a bad reference is answered without waiting for
  // the image's lock. Its record is not used.
  auto resolving = resolve_image_reference(store, image_id, chat_id);
  auto first = co_await std::move(resolving);
  if (!first) co_return std::unexpected(first.error());

  // Held to the end: two descriptions of one image never overlap, and the
  // second sees what the first saved.
  auto locking = store->image_locks().acquire(image_id);
  auto hold = co_await async::run_until_cancelled(scope, std::move(locking));
  if (!hold) co_return std::unexpected(cancelled_error(scope));

  // Read again because the record may have changed during the wait. If two calls arrive together,
  // the second finds the statuses the first saved, such as "complete", and skips both stages.
  auto resolving_again = resolve_image_reference(store, image_id, chat_id);
  auto current = co_await std::move(resolving_again);
  if (!current) co_return std::unexpected(current.error());
  bj::object record = std::move(*current);

  if (is_pending(record, "ocrStatus")) {
    // The stage keeps references to record, image_id and events, which live in this coroutine's
    // frame, so it must be awaited to its end here.
    auto reading = recognize_text(store, record, image_id, events, scope);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error());
  }
  if (is_pending(record, "descriptionStatus")) {
    auto describing = describe_visually(store, record, image_id, chat_id, model, describe, events, scope);
    auto described = co_await std::move(describing);
    if (!described) co_return std::unexpected(described.error());
  }

  // Cancellation at this point still fails the call, although whatever the stages saved stays in
  // the store.
  if (scope.is_cancelled()) co_return std::unexpected(cancelled_error(scope));
  const std::string name = text_or(record, "name", "Image");
  // Sent even when neither stage was pending and nothing was written in this call.
  emit_activity(events, "Image record saved",
                bj::value(name + ": OCR " + text_or(record, "ocrStatus", "unavailable") + "; visual description " +
                          text_or(record, "descriptionStatus", "unavailable") +
                          ". Original file and extraction provenance retained."),
                "completed");
  co_return record;
}

}  // namespace brackmoor::media
