#include "pets/library/pet_zip.h"

#include "common/text/text.h"
#include "pets/library/pet_files.h"
#include "pets/library/pet_records.h"
#include "pets/library/sprite_sheet.h"

#include <zip.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace brackmoor::pets {

namespace {

// The most data read from one entry: one byte past the expanded limit, so
// an entry that gives more than it declared is seen.
constexpr std::uint64_t kZipEntryReadLimit = kMaxZipExpandedBytes + 1;

constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;
constexpr std::uint32_t kRegularType = 0100000;
constexpr std::uint32_t kLinkType = 0120000;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// The entry's Unix mode: the high half of the external attributes of an
// entry made on Unix; a directory or regular-file mode from non-zero DOS or
// Windows attributes; nothing otherwise.
std::optional<std::uint32_t> unix_mode(zip_uint8_t system, zip_uint32_t attributes) {
  if (system == ZIP_OPSYS_UNIX) return attributes >> 16;
  if ((system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS) && attributes != 0) {
    return (attributes & kDosDirectoryAttribute) != 0 ? kDirectoryType : kRegularType;
  }
  return std::nullopt;
}

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Whether an entry of the central directory says its name is UTF-8 (general
// purpose flag 11) while the name's bytes are not. The reader refuses such
// an archive as inconsistent before any entry can be looked at, so the
// directory is walked here to answer the name's own rule. A directory it
// cannot walk (no end record, ZIP64, out of bounds) names no such entry.
bool has_flagged_name_not_utf8(std::string_view bytes) {
  constexpr std::size_t kEndRecord = 22;
  constexpr std::size_t kLongestComment = 0xFFFF;
  constexpr std::size_t kEntryHead = 46;
  constexpr std::uint32_t kUtf8Flag = 0x800;
  if (bytes.size() < kEndRecord) return false;
  const std::size_t lowest = bytes.size() > kEndRecord + kLongestComment ? bytes.size() - kEndRecord - kLongestComment : 0;
  std::size_t end = bytes.size() - kEndRecord + 1;
  do {
    --end;
  } while (end > lowest && bytes.substr(end, 4) != "PK\x05\x06");
  if (bytes.substr(end, 4) != "PK\x05\x06") return false;
  const std::uint32_t count = little_endian(bytes, end + 10, 2);
  std::size_t at = little_endian(bytes, end + 16, 4);
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    if (at + kEntryHead > bytes.size() || bytes.substr(at, 4) != "PK\x01\x02") return false;
    const std::uint32_t flags = little_endian(bytes, at + 8, 2);
    const std::size_t name_length = little_endian(bytes, at + 28, 2);
    const std::size_t rest = name_length + little_endian(bytes, at + 30, 2) + little_endian(bytes, at + 32, 2);
    if (at + kEntryHead + name_length > bytes.size()) return false;
    if ((flags & kUtf8Flag) != 0 && !common::text::is_valid_utf8(bytes.substr(at + kEntryHead, name_length))) {
      return true;
    }
    at += kEntryHead + rest;
  }
  return false;
}

std::string_view last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

PetResult<ImportedPetZip> import_pet_zip(std::string_view bytes) {
  if (bytes.size() > kMaxZipBytes) return pet_message(kZipTooLargeText);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    auto failure = pet_zip_error(zip_error_text(&error));
    zip_error_fini(&error);
    return failure;
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    if (zip_error_code_zip(&error) == ZIP_ER_INCONS && has_flagged_name_not_utf8(bytes)) {
      zip_error_fini(&error);
      return pet_message(kZipNameEncodingText);
    }
    auto failure = pet_zip_error(zip_error_text(&error));
    zip_error_fini(&error);
    return failure;
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return pet_zip_error(zip_strerror(archive.get()));
  if (static_cast<std::uint64_t>(count) > kMaxZipEntries) return pet_message(kZipTooManyText);

  std::set<std::string> seen;
  std::vector<std::string> candidates;
  std::map<std::string, std::string> files;
  std::uint64_t total = 0;

  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return pet_zip_error(zip_strerror(archive.get()));
    const std::string raw_name(raw);
    // Strict decoding: UTF-8 only when the entry's flag says so, else code page 437.
    const char* decoded = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    if (decoded == nullptr) return pet_zip_error(zip_strerror(archive.get()));
    const std::string name(decoded);

    // 1. The name's bytes are UTF-8 and read the same decoded.
    if (!common::text::is_valid_utf8(raw_name) || raw_name != name) return pet_message(kZipNameEncodingText);

    // 2. A safe path, seen once.
    const bool directory = name.ends_with('/') || name.ends_with('\\');
    const std::string_view path = directory ? std::string_view(name).substr(0, name.size() - 1) : name;
    const std::string lower = common::text::to_lower(name);
    if (!is_safe_pet_path(path) || name.find('\\') != std::string::npos || (directory && name.ends_with("//")) ||
        seen.contains(lower)) {
      return pet_message(kZipUnsafePathText);
    }
    seen.insert(lower);

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return pet_zip_error(zip_strerror(archive.get()));
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0) {
      return pet_zip_error(zip_strerror(archive.get()));
    }
    const std::optional<std::uint32_t> mode = unix_mode(system, attributes);

    // 3. No encrypted entries and no links.
    const bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
    const bool link = system == ZIP_OPSYS_UNIX && mode && (*mode & kFileTypeMask) == kLinkType;
    if (encrypted || link) return pet_message(kZipUnsupportedEntryText);

    // 4. Stored or deflated only.
    if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) {
      return pet_message(kZipCompressionText);
    }

    // 5. A file type that fits the entry.
    if (mode) {
      const std::uint32_t type = *mode & kFileTypeMask;
      if ((type != 0 && type != kDirectoryType && type != kRegularType) || (directory && type == kRegularType) ||
          (!directory && type == kDirectoryType)) {
        return pet_message(kZipUnsupportedEntryText);
      }
    }

    // 6. and 7. Declared sizes.
    if (directory) {
      if (stat.size != 0 || stat.comp_size != 0) return pet_message(kZipDirectoryEntryText);
    } else {
      if (stat.size > kMaxZipEntryBytes || total + stat.size > kMaxZipExpandedBytes) {
        return pet_message(kZipExpandedText);
      }
      total += stat.size;
    }

    // 8. A pet.json candidate.
    if (!directory && last_component(name) == kManifestFileName && !name.starts_with("__MACOSX/")) {
      candidates.push_back(name);
    }

    // 9. The data, capped, its CRC-32 checked by the reader at its end.
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return pet_zip_error(zip_strerror(archive.get()));
    std::string data;
    char buffer[65536];
    while (data.size() < kZipEntryReadLimit) {
      const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, kZipEntryReadLimit - data.size());
      const zip_int64_t got = zip_fread(entry.get(), buffer, want);
      if (got < 0) {
        return std::unexpected(PetLibraryError{PetLibraryErrorKind::File, zip_file_strerror(entry.get()), {}});
      }
      if (got == 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    if (data.size() != stat.size) return pet_message(kZipIntegrityText);

    // 10. Files are kept under their whole names.
    if (!directory) files.emplace(name, std::move(data));
  }

  if (candidates.size() != 1 || !files.contains(candidates.front())) return pet_message(kZipOneManifestText);
  ImportedPetZip imported;
  imported.manifest_name = candidates.front();
  imported.manifest_bytes = files.at(imported.manifest_name);
  if (imported.manifest_bytes.size() > kManifestFileLimit) return pet_message(kZipManifestTooLargeText);
  auto manifest = read_valid_pet_manifest(imported.manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());

  const auto slash = imported.manifest_name.rfind('/');
  std::string sheet_name = slash == std::string::npos ? std::string() : imported.manifest_name.substr(0, slash + 1);
  sheet_name += manifest->spritesheet_path;
  for (char& c : sheet_name) {
    if (c == '\\') c = '/';
  }
  if (!is_safe_pet_path(sheet_name)) return pet_message(kUnsafeSpritePathText);
  const auto sheet = files.find(sheet_name);
  if (sheet == files.end()) return pet_message(kZipMissingSheetText);
  if (sheet->second.size() > kSpriteSheetLimit) return pet_message(kZipExpandedText);
  imported.sprite_sheet = std::move(sheet->second);
  return imported;
}

}  // namespace brackmoor::pets
