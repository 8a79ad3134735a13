// The chat image store: the data folder's "images", three files per image
// (<id>.original as received, <id>.png as converted, <id>.json its record).
// The record is an image's only way in: every read goes through it and
// checks that it belongs to the asking chat. No operation here removes an
// image; a deleted chat's go through image_removal.h.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/keyed_locks.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::media {

class OcrRunner;

inline constexpr std::string_view kInvalidImageReferenceText = "Invalid image reference.";
inline constexpr std::string_view kImageRecordNotFoundText = "Image record not found.";
inline constexpr std::string_view kForeignImageText = "Image belongs to a different chat or is unavailable.";
inline constexpr std::string_view kImageEvidenceTooLargeText = "Image evidence exceeded its storage limit.";
inline constexpr std::string_view kImageWorkerStoppedText = "Image storage worker stopped.";
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
/// The longest record file, and the longest converted PNG, that is read.
inline constexpr std::uint64_t kImageRecordLimit = 512'000;
inline constexpr std::uint64_t kConvertedPngLimit = 24'000'000;

/// One request to the shell's image helper mode; its reply object, or the
/// helper runner's failure unchanged.
using ImageHelperCall = std::function<common::async::Task<common::Result<boost::json::value>>(
    boost::json::value request, common::async::CancellationToken scope)>;

/// The engine's one image store. Shared by reference count; the coroutines
/// below take it by value so it outlives their waits.
class ImageStore {
 public:
  /// Touches no file: the folder exists once the text recognition's start
  /// made it, or the first write makes it.
  ImageStore(std::filesystem::path root, common::async::BlockingPool& pool, ImageHelperCall helper,
             std::shared_ptr<OcrRunner> ocr);

  /// The folder <data folder>/images.
  const std::filesystem::path& root() const { return root_; }
  common::async::BlockingPool& pool() const { return *pool_; }
  const ImageHelperCall& helper() const { return helper_; }
  OcrRunner& ocr() const { return *ocr_; }
  /// Held while one image's text is read and its record first saved: one
  /// recognition at a time in the engine.
  common::async::Semaphore& ocr_lock() { return ocr_lock_; }
  /// One lock per image, held for a whole description.
  common::async::KeyedLocks& image_locks() { return image_locks_; }

 private:
  std::filesystem::path root_;
  common::async::BlockingPool* pool_;
  ImageHelperCall helper_;
  std::shared_ptr<OcrRunner> ocr_;
  common::async::Semaphore ocr_lock_{1};
  common::async::KeyedLocks image_locks_;
};

/// Whether `text` is exactly 36 bytes of hyphenated UUID (either case).
bool is_uuid_reference(std::string_view text);

/// Writes the file `name` of the store's folder (made 0700 when missing; the
/// file 0600) on the blocking pool: a new file exclusively, else replacing
/// the old one in one rename. Storage with the system's text on failure;
/// "Image storage worker stopped." when the job is lost.
common::async::Task<common::Status> write_image_file(std::shared_ptr<ImageStore> store, std::string name,
                                                     std::string bytes, bool replace);

/// Reads the file `name` of the store's folder, at most `limit` bytes, on
/// the blocking pool: a missing file is "Image record not found.", a link,
/// non-file or larger file a Storage error.
common::async::Task<common::Result<std::string>> read_image_file(std::shared_ptr<ImageStore> store,
                                                                 std::string name, std::uint64_t limit);

/// Removes the file `name` of the store's folder on the blocking pool (a
/// missing one is no failure): an import's files that no record names.
common::async::Task<common::Status> remove_image_file(std::shared_ptr<ImageStore> store, std::string name);

/// Saves the record as <id>.json (compact, without "preview", at most
/// 512,000 bytes), replacing the old one.
common::async::Task<common::Status> save_image_record(std::shared_ptr<ImageStore> store,
                                                      boost::json::object record);

/// The record of the chat's image, as stored.
common::async::Task<common::Result<boost::json::object>> resolve_image_reference(
    std::shared_ptr<ImageStore> store, std::string reference, std::string chat_id);

/// "data:image/png;base64," and the Base64 of the image's converted PNG.
common::async::Task<common::Result<std::string>> load_image_base64(std::shared_ptr<ImageStore> store,
                                                                   std::string reference, std::string chat_id,
                                                                   common::async::CancellationToken scope);

/// Appends a note (cut to 500 UTF-16 units) unless 20 are there.
void add_image_note(boost::json::object& record, std::string_view note);

}  // namespace brackmoor::media
