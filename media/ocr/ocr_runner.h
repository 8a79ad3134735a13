// Text recognition of stored chat images with the packaged tesseract: the
// resource checks made once at start, the supervised run of the program with
// its output reader thread, and the strict parser of its word table.
//
// A run is a child process in its own group, read by a thread of its own and
// watched from the run time every 20 ms: cancellation, the 60-second limit
// and the 4 MiB output limit each end the whole group at once, and the reader
// is joined before the run answers, so nothing of a run outlives it.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::media {

/// The label every recognition's result carries.
inline constexpr std::string_view kOcrEngineLabel = "Tesseract 5 native (eng)";
/// The image folder's refusal when it is a link or not a folder.
inline constexpr std::string_view kImageStorageNotPrivateText = "Image storage must use a real private directory.";
/// The most output a run keeps, and the most the parser reads.
inline constexpr std::size_t kOcrOutputLimit = 4'194'304;
/// The reason of the runs that the runner's close ends, and its answer to
/// every later recognition.
inline constexpr std::string_view kOcrClosingText = "Wrenhollow is closing.";

/// The canonical paths a recognition runs with.
struct OcrPaths {
  /// The program: "bin/tesseract" inside the resource root.
  std::filesystem::path executable;
  /// The language data folder "tessdata" inside the resource root.
  std::filesystem::path tessdata;
  /// The private image folder, the data folder's "images".
  std::filesystem::path image_root;
};

/// What one recognition read.
struct OcrOutput {
  std::string text;
  /// The mean word confidence, 0 to 100; none without words.
  std::optional<double> confidence;
  std::string engine;
};

/// The parser's result: the words joined, and their mean confidence.
struct OcrTable {
  std::string text;
  std::optional<double> confidence;
};

/// Creates the data folder's "images" (a link or non-folder there is
/// "Image storage must use a real private directory.", a failure of the
/// system a Storage error with its text), then checks the resources.
common::Result<OcrPaths> prepare_ocr_paths(const std::filesystem::path& resource_root,
                                           const std::filesystem::path& data_root);

/// The image folder's part of prepare_ocr_paths: the canonical data
/// folder's "images", made 0700 when missing and refused when it is not a
/// real folder.
common::Result<std::filesystem::path> prepare_ocr_image_root(const std::filesystem::path& data_root);

/// The resource checks, in order, each with its own Invalid text.
common::Result<OcrPaths> locate_ocr_resources(const std::filesystem::path& resource_root,
                                              const std::filesystem::path& image_root);

/// The canonical form of `image`, which must be an absolute path naming a
/// regular file inside `image_root` (canonical) once every link is
/// resolved. Blocking: it reads the file system.
common::Result<std::filesystem::path> check_ocr_image(const std::filesystem::path& image,
                                                      const std::filesystem::path& image_root);

/// Why tesseract's TSV word table was refused.
enum class OcrTsvFault : std::uint8_t {
  OutputSizeExceeded,
  HeaderMissing,
  HeaderMismatch,
  EmptyRow,
  ColumnCountMismatch,
  InvalidLevel,
  InvalidIntegerColumn,
  InvalidConfidence,
  NonFiniteConfidence,
  ConfidenceOutOfRange,
};
/// The fault's bare error word ("header missing", "invalid level", ...).
std::string_view ocr_tsv_fault_text(OcrTsvFault fault);

/// Parses tesseract's TSV word table.
std::expected<OcrTable, OcrTsvFault> parse_ocr_tsv(std::string_view text);

/// The engine's one text-recognition service. Shared; safe to use from any
/// thread.
class OcrRunner {
 public:
  /// Prepares the paths (prepare_ocr_paths). A failure of the image folder
  /// is the answer (the start ends with it). A failure of the resource
  /// checks is not: the runner is made all the same and every recognition
  /// answers that check's error, so images keep working without text.
  static common::Result<std::shared_ptr<OcrRunner>> create(const std::filesystem::path& resource_root,
                                                           const std::filesystem::path& data_root,
                                                           common::async::BlockingPool& pool);

  virtual ~OcrRunner() = default;

  /// The private image folder (canonical).
  virtual const std::filesystem::path& image_root() const = 0;

  /// Reads the words of the picture at `image`, an absolute path of a file
  /// inside the image folder. The run stops when `scope` is cancelled, when
  /// this wait is abandoned, and when the runner closes.
  virtual common::async::Task<common::Result<OcrOutput>> recognize(std::filesystem::path image,
                                                                   common::async::CancellationToken scope) = 0;

  /// Ends every run under way (its process group killed, its reader joined)
  /// and refuses new ones; returns once none is left.
  virtual common::async::Task<void> close() = 0;
};

}  // namespace brackmoor::media
