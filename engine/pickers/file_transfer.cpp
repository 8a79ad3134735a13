#include "engine/pickers/file_transfer.h"

#include "common/os/files.h"
#include "common/text/ids.h"
#include "common/async/offload.h"
#include "services/storage/private_storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace brackmoor::engine::pickers_unit {

namespace fs = std::filesystem;
using common::CoreError;

namespace file_transfer_detail {

constexpr mode_t kNewExportMode = 0644;

CoreError system_failure(const std::error_code& error) { return CoreError::storage(common::os::describe_error(error)); }

/// The target's parent folder (links in it resolved) and its file name.
struct ExportTarget {
  fs::path folder;
  std::string name;
};

common::Result<ExportTarget> export_target(std::string_view target) {
  if (!target.starts_with('/')) return std::unexpected(CoreError::invalid(kChooseAbsoluteExportText));
  const fs::path path(target);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(CoreError::invalid(kInvalidExportLocationText));
  // The folder the user chose may be reached through links; only the
  // target itself must not be one.
  std::error_code error;
  fs::path folder = fs::canonical(path.parent_path(), error);
  if (error) return std::unexpected(system_failure(error));
  return ExportTarget{std::move(folder), name};
}

/// The permission bits of an existing regular file under `path`, so an export
/// over a private file does not widen who may read it.
mode_t export_mode(const fs::path& path) {
  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) == 0 && S_ISREG(attributes.st_mode)) return attributes.st_mode & 07777;
  return kNewExportMode;
}

}  // namespace file_transfer_detail

ExportContent whole_export(std::string contents) {
  auto bytes = std::make_shared<const std::string>(std::move(contents));
  return [bytes](const ExportPieceWriter& write) { return write(*bytes); };
}

common::Status write_export_file_in_pieces(std::string_view target, const ExportContent& content,
                                           const core::CancelHandle& scope) {
  using namespace file_transfer_detail;
  auto place = export_target(target);
  if (!place) return std::unexpected(std::move(place.error()));
  if (auto live = core::ensure_not_cancelled(scope); !live) return live;

  const fs::path path = place->folder / place->name;
  common::os::AtomicWriteOptions options;
  options.temp_name = std::string(kExportTempPrefix) + common::text::new_uuid_v4() + ".tmp";
  options.mode = export_mode(path);
  // A refusal, a stop or a failure of the content keeps its own error here;
  // the writer only learns that it must stop.
  std::optional<CoreError> refusal;
  const auto stop_with = [&refusal](CoreError error) {
    refusal = std::move(error);
    return std::make_error_code(std::errc::operation_canceled);
  };
  options.before_publish = [&](int dir_fd, const std::string& name) -> std::error_code {
    if (auto live = core::ensure_not_cancelled(scope); !live) return stop_with(std::move(live.error()));
    struct stat attributes {};
    if (::fstatat(dir_fd, name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(attributes.st_mode)) {
      return stop_with(CoreError::invalid(kChooseRegularExportText));
    }
    return {};
  };
  const common::os::ContentSource source =
      [&](const common::os::ContentWriter& write) -> std::expected<void, std::error_code> {
    std::error_code system;
    const ExportPieceWriter piece = [&](std::string_view bytes) -> common::Status {
      if (auto live = core::ensure_not_cancelled(scope); !live) return live;
      if (auto written = write(bytes); !written) {
        system = written.error();
        return std::unexpected(system_failure(system));
      }
      return {};
    };
    auto made = content(piece);
    // A write that failed ends the export even when the content went on.
    if (system) return std::unexpected(system);
    if (!made) return std::unexpected(stop_with(std::move(made.error())));
    return {};
  };
  auto written = common::os::write_file_replacing(path, source, options).written;
  if (refusal) return std::unexpected(std::move(*refusal));
  if (!written) return std::unexpected(system_failure(written.error()));
  return {};
}

common::Status write_export_file(std::string_view target, std::string_view contents, const core::CancelHandle& scope) {
  return write_export_file_in_pieces(
      target, [contents](const ExportPieceWriter& write) { return write(contents); }, scope);
}

common::Result<std::string> read_import_file(std::string_view path, const core::CancelHandle& scope,
                                             std::uint64_t limit) {
  if (auto live = core::ensure_not_cancelled(scope); !live) return std::unexpected(std::move(live.error()));
  // Bounded and without following a link; a picked file larger than the
  // import takes is told apart from one that is no regular file.
  auto read = common::os::read_bounded_file(fs::path(path), limit);
  if (read) return std::move(*read);
  const auto& failure = read.error();
  switch (failure.kind) {
    case common::os::BoundedReadFailure::TooLarge:
    case common::os::BoundedReadFailure::Changed:
      return std::unexpected(CoreError::service(std::string(services::kPrivateFileOverLimitText)));
    case common::os::BoundedReadFailure::NotRegular:
      return std::unexpected(CoreError::service(std::string(services::kInvalidPrivateFileText)));
    case common::os::BoundedReadFailure::Io:
      break;
  }
  // A path through what is no longer a folder names no file either.
  if (failure.io == std::errc::no_such_file_or_directory || failure.io == std::errc::not_a_directory) {
    return std::unexpected(CoreError::invalid(kPickedFileGoneText));
  }
  return std::unexpected(CoreError::service(common::os::describe_error(failure.io)));
}

common::async::Task<common::Result<std::string>> run_file_import(common::async::BlockingPool& pool, std::string path,
                                                                 core::CancelHandle scope, std::uint64_t limit) {
  if (auto live = core::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  auto task = [path = std::move(path), scope, limit] { return read_import_file(path, scope, limit); };
  auto read = co_await common::async::offload_unless_lost(pool, std::move(task));
  if (!read) co_return std::unexpected(CoreError::service(kImportWorkerStoppedText));
  if (!*read) co_return std::move(*read);
  // A stop that came while the file was read drops what was read.
  if (auto live = core::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  co_return std::move(*read);
}

common::async::Task<common::Status> run_file_export(common::async::BlockingPool& pool, std::string target,
                                                    std::string contents, core::CancelHandle scope) {
  ExportContent whole = whole_export(std::move(contents));
  co_return co_await run_file_export_in_pieces(pool, std::move(target), std::move(whole), std::move(scope));
}

common::async::Task<common::Status> run_file_export_in_pieces(common::async::BlockingPool& pool, std::string target,
                                                              ExportContent content, core::CancelHandle scope) {
  if (auto live = core::ensure_not_cancelled(scope); !live) co_return live;
  auto task = [target = std::move(target), content = std::move(content), scope] {
    return write_export_file_in_pieces(target, content, scope);
  };
  auto written = co_await common::async::offload_unless_lost(pool, std::move(task));
  if (!written) co_return std::unexpected(CoreError::service(kExportWorkerStoppedText));
  co_return std::move(*written);
}

}  // namespace brackmoor::engine::pickers_unit
