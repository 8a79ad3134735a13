/*
 * Keeps the image files of one folder and moves each file read, write and removal onto the
 * blocking pool, so that no coroutine blocks its own thread on the disk. Saving a record checks
 * its id, turns it into limited JSON text and hands that to the file writer. Loading a picture
 * goes the other way: the record is read first and must name the asking chat, and only then is the
 * PNG beside it read and encoded.
 */
#include "media/images/image_store.h"

#include "common/async/blocking_pool.h"
#include "common/async/cancelled.h"
#include "common/async/offload.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/text.h"
#include "media/attachments/private_files.h"

#include <exception>
#include <optional>
#include <utility>

namespace brackmoor::media {

namespace async = common::async;
namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;

namespace store_steps {

constexpr std::size_t kMostNotes = 20;
constexpr std::size_t kNoteUnits = 500;

CoreError worker_stopped() { return CoreError::service(std::string(kImageWorkerStoppedText)); }

// The record as written: every member but "preview", in the record's order
// (erasing would move the last member into its place).
bj::object without_preview(const bj::object& record) {
  bj::object kept;
  kept.reserve(record.size());
  for (const auto& member : record) {
    if (member.key() != "preview") kept.emplace(member.key(), member.value());
  }
  return kept;
}

}  // namespace store_steps

ImageStore::ImageStore(std::filesystem::path root, async::BlockingPool& pool, ImageHelperCall helper,
                       std::shared_ptr<OcrRunner> ocr)
    : root_(std::move(root)), pool_(&pool), helper_(std::move(helper)), ocr_(std::move(ocr)) {}

bool is_uuid_reference(std::string_view text) { return is_hyphenated_uuid(text); }

async::Task<Status> write_image_file(std::shared_ptr<ImageStore> store, std::string name, std::string bytes,
                                     bool replace) {
  using namespace store_steps;
  // The job owns its copies of the folder, name and bytes, because it runs on a pool thread and
  // must not reach into the coroutine that waits for it.
  auto job = [root = store->root(), name = std::move(name), bytes = std::move(bytes), replace]() -> Status {
    return write_private_file_in(root, name, bytes, replace);
  };
  auto outcome = co_await async::offload_unless_lost(store->pool(), std::move(job));
  // Two results are nested here: an empty outcome means that the job was lost, while a job that
  // ran carries its own status inside.
  if (!outcome) co_return std::unexpected(worker_stopped());
  co_return std::move(*outcome);
}

async::Task<Result<std::string>> read_image_file(std::shared_ptr<ImageStore> store, std::string name,
                                                 std::uint64_t limit) {
  using namespace store_steps;
  auto job = [root = store->root(), name = std::move(name), limit]() -> Result<std::string> {
    auto bytes = read_private_file_in(root, name, limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The file read has two answers besides the bytes: an error is passed on as it is, and an
    // empty optional, the missing file, becomes the "not found" text.
    if (!*bytes) return std::unexpected(CoreError::invalid(std::string(kImageRecordNotFoundText)));
    return std::move(**bytes);
  };
  auto outcome = co_await async::offload_unless_lost(store->pool(), std::move(job));
  if (!outcome) co_return std::unexpected(worker_stopped());
  co_return std::move(*outcome);
}

async::Task<Status> remove_image_file(std::shared_ptr<ImageStore> store, std::string name) {
  using namespace store_steps;
  auto job = [root = store->root(), name = std::move(name)]() -> Status { return remove_private_file_in(root, name); };
  auto outcome = co_await async::offload_unless_lost(store->pool(), std::move(job));
  if (!outcome) co_return std::unexpected(worker_stopped());
  co_return std::move(*outcome);
}

async::Task<Status> save_image_record(std::shared_ptr<ImageStore> store, bj::object record) {
  using namespace store_steps;
  const auto id = common::json::string_member(record, "id");
  // The id becomes a file name below, so its form is checked first: 36 bytes of hyphenated UUID
  // leave no room for a slash or "..".
  if (!id || !is_uuid_reference(*id)) {
    co_return std::unexpected(CoreError::invalid(std::string(kInvalidImageReferenceText)));
  }
  std::string name = std::string(*id) + ".json";
  std::string text;
  try {
    const bj::value kept = without_preview(record);
    // A record over the limit ends here, before a write begins, so the record saved earlier stays
    // as it was.
    if (!common::json::write_limited(text, kept, kImageRecordLimit)) {
      co_return std::unexpected(CoreError::invalid(std::string(kImageEvidenceTooLargeText)));
    }
  } catch (const std::exception& failure) {
    co_return std::unexpected(CoreError::storage(failure.what()));
  }
  auto written = co_await write_image_file(std::move(store), std::move(name), std::move(text), true);
  co_return written;
}

async::Task<Result<bj::object>> resolve_image_reference(std::shared_ptr<ImageStore> store, std::string reference,
                                                        std::string chat_id) {
  if (!is_uuid_reference(reference)) {
    co_return std::unexpected(CoreError::invalid(std::string(kInvalidImageReferenceText)));
  }
  std::string name = reference + ".json";
  auto bytes = co_await read_image_file(std::move(store), std::move(name), kImageRecordLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto parsed = common::json::parse(*bytes);
  if (!parsed) co_return std::unexpected(CoreError::storage(parsed.error().display()));
  // A damaged record and another chat's record get the same answer.
  const bj::object* record = parsed->if_object();
  const auto id = record ? common::json::string_member(*record, "id") : std::nullopt;
  const auto owner = record ? common::json::string_member(*record, "chatId") : std::nullopt;
  // The comparison is byte for byte: a reference in capitals passes the form check, yet does not
  // match a record whose id is stored in small letters.
  if (!id || *id != reference || !owner || *owner != chat_id) {
    co_return std::unexpected(CoreError::invalid(std::string(kForeignImageText)));
  }
  co_return std::move(parsed->as_object());
}

async::Task<Result<std::string>> load_image_base64(std::shared_ptr<ImageStore> store, std::string reference,
                                                   std::string chat_id, async::CancellationToken scope) {
  using namespace store_steps;
  // The reads are not given the scope, so a cancellation is noticed at two points: before the
  // first read, and after the last one, where it spares the encoding.
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  // Store and reference are copied here, not moved, because both are needed again for the PNG.
  auto record = co_await resolve_image_reference(store, reference, std::move(chat_id));
  if (!record) co_return std::unexpected(std::move(record.error()));
  std::string name = reference + ".png";
  auto png = co_await read_image_file(std::move(store), std::move(name), kConvertedPngLimit);
  if (!png) co_return std::unexpected(std::move(png.error()));
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  co_return std::string(kPngDataUrlPrefix) + common::text::base64_encode(std::string_view(*png));
}

void add_image_note(bj::object& record, std::string_view note) {
  using namespace store_steps;
  // Indexing adds a null member when "notes" is missing, so a missing list and a value of another
  // type both become an empty array below.
  bj::value& notes = record["notes"];
  if (!notes.is_array()) notes = bj::array();
  bj::array& list = notes.as_array();
  // The earliest 20 notes are the ones kept; a later one is dropped without an error.
  if (list.size() >= kMostNotes) return;
  list.emplace_back(bj::string_view(common::text::truncate_utf16(note, kNoteUnits)));
}

}  // namespace brackmoor::media
