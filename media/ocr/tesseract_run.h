// One supervised run of the packaged tesseract, and the body of its output
// reader thread. The runner (ocr_runner.h) is their one user; they are
// declared here so the edges of the reader can be tried on a plain pipe.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "media/ocr/ocr_runner.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::media {

/// A run lost without its answer (its job dropped, its coroutine broken).
inline constexpr const char* kOcrWorkerStoppedText = "Native OCR worker stopped.";
/// The reader thread's name (at most 15 bytes, the system's limit).
inline constexpr const char* kOcrReaderThreadName = "ocr-output";

/// Reads `pipe` in blocks of 16 KiB until its end and answers the bytes,
/// or the read error. Past 4 MiB in all it raises `limit_reached` and
/// drops what it reads from then on, so the writer is never blocked on a
/// full pipe while it waits to be killed. When `stop` (an eventfd; -1 for
/// none) becomes readable it ends at once with ECANCELED.
std::expected<std::string, std::error_code> read_ocr_output(int pipe, std::atomic<bool>& limit_reached, int stop);

/// Runs `paths.executable` once over `image` (canonical, inside the image
/// folder) and parses its table. The program starts on `pool`; the run is
/// watched from the calling coroutine's executor every 20 ms. `scope`
/// cancelled, 60 seconds passed or 4 MiB of output end the program's whole
/// process group at once. Whatever the answer, the program, the members of
/// its group and the reader thread are gone when it comes.
common::async::Task<common::Result<OcrOutput>> run_tesseract(common::async::BlockingPool& pool, OcrPaths paths,
                                                             std::filesystem::path image,
                                                             common::async::CancellationToken scope);

}  // namespace brackmoor::media
