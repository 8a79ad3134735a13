/*
 * Reads, replaces and deletes small files by path, looking with os::entry_kind at what is there
 * before acting on it. A refusal returns one of the header's fixed sentences, while a system
 * failure returns the text that os makes of it. Writing settles the folder first, then the target,
 * and only then deletes or replaces.
 */
#include "services/storage/private_storage.h"

#include <unistd.h>

#include <cerrno>

#include "common/os/files.h"
#include "common/text/ids.h"

namespace brackmoor::services {

namespace fs = std::filesystem;
namespace os = common::os;

namespace {

constexpr mode_t kPrivateFileMode = 0600;

std::string text_of(std::string_view text) { return std::string(text); }

}  // namespace

std::expected<std::optional<std::string>, std::string> read_private_file(const fs::path& path,
                                                                         std::uint64_t limit) {
  auto kind = os::entry_kind(path);
  if (!kind) return std::unexpected(os::describe_error(kind.error()));
  // Ends the read before any open; a missing parent folder arrives here too.
  if (*kind == os::EntryKind::Missing) return std::optional<std::string>();
  if (*kind != os::EntryKind::Regular) return std::unexpected(text_of(kInvalidPrivateFileText));

  // The bounded read opens without following a link and checks the opened
  // file again, so a file swapped in since the look above is refused too.
  auto bytes = os::read_bounded_file(path, limit);
  // Each case has to return: the code after the switch dereferences bytes, which holds no value
  // here.
  if (!bytes) {
    switch (bytes.error().kind) {
      case os::BoundedReadFailure::NotRegular:
      case os::BoundedReadFailure::TooLarge:
        return std::unexpected(text_of(kInvalidPrivateFileText));
      case os::BoundedReadFailure::Changed:
        return std::unexpected(text_of(kPrivateFileOverLimitText));
      case os::BoundedReadFailure::Io:
        return std::unexpected(os::describe_error(bytes.error().io));
    }
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, std::string> write_private_file(const fs::path& path,
                                                    std::optional<std::string_view> contents) {
  const fs::path folder = path.parent_path();
  // "secret.json" has no parent, "/" has no file name, and neither has "a/", so all three stop
  // here.
  if (folder.empty() || !path.has_filename() || path == path.root_path()) {
    return std::unexpected(text_of(kInvalidStoragePathText));
  }

  auto folder_kind = os::entry_kind(folder);
  if (!folder_kind) return std::unexpected(os::describe_error(folder_kind.error()));
  if (*folder_kind == os::EntryKind::Missing) {
    if (auto made = os::ensure_private_dir(folder); !made) {
      return std::unexpected(os::describe_error(made.error()));
    }
    // The kind read earlier still says Missing, so the new folder is looked at again for the check
    // below.
    folder_kind = os::entry_kind(folder);
    if (!folder_kind) return std::unexpected(os::describe_error(folder_kind.error()));
  }
  if (*folder_kind != os::EntryKind::Directory) return std::unexpected(text_of(kNotRealDirectoryText));

  // A target that cannot be looked at (most often: not there yet) is fine.
  if (auto target_kind = os::entry_kind(path);
      target_kind && (*target_kind == os::EntryKind::Directory || *target_kind == os::EntryKind::Symlink)) {
    return std::unexpected(text_of(kInvalidPrivateFileText));
  }

  if (!contents) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os::describe_errno(errno));
    // The removal is done; making it durable is worth a try only.
    (void)os::sync_directory(folder);
    return {};
  }

  os::AtomicWriteOptions options;
  // A new UUID for each write keeps two writers in one folder from sharing a temporary file.
  options.temp_name = std::string(kPrivateTempPrefix) + common::text::new_uuid_v4() + ".tmp";
  options.mode = kPrivateFileMode;
  if (auto written = os::write_file_atomically(path, *contents, options); !written) {
    return std::unexpected(os::describe_error(written.error()));
  }
  return {};
}

}  // namespace brackmoor::services
