// Whole files between the user's file system and the engine: a file the
// user picked is read within the caller's byte limit, and bytes the engine
// made are exported to a place the user chose, replacing what is there in
// one rename so a failed or stopped export leaves it as it was.
#pragma once

#include "app-core/cancel/cancel.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::pickers_unit {

inline constexpr const char* kChooseAbsoluteExportText = "Choose an absolute export location.";
inline constexpr const char* kInvalidExportLocationText = "Invalid export location.";
inline constexpr const char* kChooseRegularExportText = "Choose a regular file export location.";
inline constexpr const char* kPickedFileGoneText = "The selected file is no longer available.";
inline constexpr const char* kImportWorkerStoppedText = "File import worker stopped.";
inline constexpr const char* kExportWorkerStoppedText = "File export worker stopped.";
/// The temporary file of an export, beside its target: this, a new UUID and ".tmp".
inline constexpr std::string_view kExportTempPrefix = ".brackmoor-export-";

/// Writes `contents` to the file `target` (an absolute path, else "Choose an
/// absolute export location."; one that names no file in a folder "Invalid
/// export location."): a new ".brackmoor-export-<uuid>.tmp" beside it is
/// written and flushed, then renamed over the target. A target that is a
/// folder, a link or anything but a regular file is refused with "Choose a
/// regular file export location."; a stop seen before the write or before
/// the rename is the scope's Cancelled error; failures of the system are
/// Storage errors with its text. An existing target keeps its permission
/// bits; a new one is 0644. The temporary file never outlives the call.
/// Blocking.
common::Status write_export_file(std::string_view target, std::string_view contents, const core::CancelHandle& scope);

/// Takes the next piece of an export's bytes; a failure ends the export.
using ExportPieceWriter = std::function<common::Status(std::string_view piece)>;
/// Hands an export's bytes to the writer piece by piece, in order, and
/// answers the writer's first failure or one of its own to end the export.
using ExportContent = std::function<common::Status(const ExportPieceWriter& write)>;

/// The content of an export that is already held whole, as one piece.
ExportContent whole_export(std::string contents);

/// write_export_file with the bytes made while they are written, so that a
/// large export is never held whole: the same checks, temporary file and
/// rename. A stop seen between two pieces ends the write with the scope's
/// Cancelled error; a failure of `content` is answered as it is, one of the
/// system as a Storage error. Whatever ends the write before the rename
/// leaves the target as it was and no temporary file. Blocking.
common::Status write_export_file_in_pieces(std::string_view target, const ExportContent& content,
                                           const core::CancelHandle& scope);

/// The bytes of the regular file `path`, at most `limit` of them (links,
/// folders and larger files refused with the private reader's texts, a
/// Service error); a file that is gone is "The selected file is no longer
/// available.". Checks the scope first. Blocking.
common::Result<std::string> read_import_file(std::string_view path, const core::CancelHandle& scope,
                                             std::uint64_t limit);

/// read_import_file on `pool`, with the scope checked before and once more
/// after the read (a stop meanwhile drops the bytes); a lost job is "File
/// import worker stopped.".
common::async::Task<common::Result<std::string>> run_file_import(common::async::BlockingPool& pool, std::string path,
                                                                 core::CancelHandle scope, std::uint64_t limit);

/// write_export_file on `pool`, with the scope checked before; a lost job
/// is "File export worker stopped.".
common::async::Task<common::Status> run_file_export(common::async::BlockingPool& pool, std::string target,
                                                    std::string contents, core::CancelHandle scope);

/// write_export_file_in_pieces on `pool`, with the scope checked before; a
/// lost job is "File export worker stopped.". `content` may run on after a
/// stopped wait has ended, so it owns whatever it reads.
common::async::Task<common::Status> run_file_export_in_pieces(common::async::BlockingPool& pool, std::string target,
                                                              ExportContent content, core::CancelHandle scope);

}  // namespace brackmoor::engine::pickers_unit
