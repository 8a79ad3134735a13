/*
 * Turns a text into a compressed file named by its hash and back. Saving hashes the text first,
 * since the hash is both the returned reference and the file name, and writes only when reading
 * that reference back fails. Reading goes from cheap checks to costly ones: reference form, file
 * size, gzip header, unpacking, then the hash and encoding of the result. The loaders for whole
 * changes and previews go through this same read, so no text reaches them unverified.
 */
#include "files/saved_changes/change_blob.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "files/access/read_limited.h"
#include "files/saved_changes/gzip_member.h"
#include "files/saved_changes/store_folder.h"
#include "files/saved_changes/stored_file.h"

#include <zlib.h>

#include <cerrno>
#include <tuple>
#include <utility>

namespace brackmoor::files {

namespace change_blob_detail {

constexpr std::size_t kReferenceLength = 64;
constexpr std::string_view kBlobSuffix = ".gz";

FileError integrity_failure() { return {kChangeIntegrityText, FileErrorKind::StoredDataDamaged}; }
FileError storage_limit() { return {kStorageLimitText, FileErrorKind::SizeLimit}; }

// Stands in for the cancel check that read_limited asks for; a blob read has no caller who could
// stop it.
bool never_stop() { return false; }

std::string blob_name(std::string_view reference) { return std::string(reference) + std::string(kBlobSuffix); }

/// `text` cut to the preview length; true when something was left out.
std::pair<std::string, bool> cut_for_preview(const std::string& text) {
  const std::string_view kept = common::text::truncate_utf16(text, kChangePreviewUnits);
  // Truncation only drops text from the end, so comparing byte lengths is enough to tell a cut,
  // although the limit counts UTF-16 units.
  return {std::string(kept), kept.size() < text.size()};
}

}  // namespace change_blob_detail

bool is_change_reference(std::string_view reference) {
  if (reference.size() != change_blob_detail::kReferenceLength) return false;
  for (const char c : reference) {
    // Uppercase digits are refused too, so one hash cannot be spelled as two different file names.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::string, FileError> save_change_blob(const std::filesystem::path& store, std::string_view text) {
  using namespace change_blob_detail;
  if (text.size() > kChangeBlobTextLimit) return std::unexpected(storage_limit());
  std::string reference = common::crypto::sha256_hex(text);
  // An intact blob of this content is already stored; anything else (missing,
  // damaged, unreadable) is written again.
  if (read_change_blob(store, reference)) return reference;
  if (auto folder = ensure_store_directory(store); !folder) return std::unexpected(std::move(folder.error()));
  auto compressed = gzip_compress(text);
  if (!compressed) {
    // zlib codes are not errno values. Lack of memory maps to ENOMEM and any other failure to EIO,
    // so describe_io_error can word them like file errors.
    const int number = compressed.error() == Z_MEM_ERROR ? ENOMEM : EIO;
    return std::unexpected(describe_io_error({number, std::system_category()}));
  }
  if (auto written = write_store_file(store, blob_name(reference), *compressed); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return reference;
}

std::expected<std::string, FileError> read_change_blob(const std::filesystem::path& store,
                                                       std::string_view reference) {
  using namespace change_blob_detail;
  // Must come before the path is built: only hex digits get into the file name, so a reference
  // with slashes or dots cannot lead out of the store.
  if (!is_change_reference(reference)) {
    return std::unexpected(FileError{kInvalidChangeReferenceText, FileErrorKind::InvalidArgument});
  }
  auto fd = open_stored_file(store / blob_name(reference), kChangeBlobFileLimit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto bytes = read_limited(fd->get(), kChangeBlobFileLimit, storage_limit(), never_stop);
  // The file is no longer needed once its bytes are in memory, so it is closed before the
  // unpacking.
  fd->reset();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The size test comes first because the two header bytes are indexed without a check; an empty
  // file stops here.
  if (bytes->size() < kChangeBlobMinimumFile || (*bytes)[0] != 0x1F || (*bytes)[1] != 0x8B) {
    return std::unexpected(integrity_failure());
  }

  const std::string_view packed(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto text = gzip_decompress(packed, kChangeBlobTextLimit);
  if (!text) {
    return std::unexpected(text.error() == GzipFailure::TooLarge ? storage_limit() : integrity_failure());
  }
  if (text->size() > kChangeBlobTextLimit) return std::unexpected(storage_limit());
  // The hash covers the unpacked text, not the compressed bytes, so a blob packed with other gzip
  // settings still matches its reference.
  if (common::crypto::sha256_hex(*text) != reference) return std::unexpected(integrity_failure());
  if (!common::text::is_valid_utf8(*text)) return std::unexpected(integrity_failure());
  return std::move(*text);
}

std::expected<ChangeTexts, FileError> load_change_texts(const std::filesystem::path& store, const ChangeRefs& refs) {
  ChangeTexts texts;
  // Pairs each reference with the text it fills; the array order is the read order. An absent
  // reference leaves its text absent and reads nothing.
  const std::pair<const std::optional<std::string>*, std::optional<std::string>*> slots[] = {
      {&refs.before, &texts.before}, {&refs.after, &texts.after}, {&refs.patch, &texts.patch}};
  for (const auto& [reference, text] : slots) {
    if (!*reference) continue;
    auto read = read_change_blob(store, **reference);
    if (!read) return std::unexpected(std::move(read.error()));
    *text = std::move(*read);
  }
  return texts;
}

std::expected<ChangePreview, FileError> load_change_preview(const std::filesystem::path& store,
                                                            const ChangeRefs& refs) {
  using change_blob_detail::cut_for_preview;
  auto texts = load_change_texts(store, refs);
  if (!texts) return std::unexpected(std::move(texts.error()));
  ChangePreview preview;
  if (texts->patch) std::tie(preview.patch, preview.truncated) = cut_for_preview(*texts->patch);
  if (texts->after) {
    auto [after, cut] = cut_for_preview(*texts->after);
    preview.after = std::move(after);
    // Combined with the patch's result, not assigned: a cut patch followed by a short after text
    // must still report true.
    preview.truncated = preview.truncated || cut;
  }
  return preview;
}

bool text_matches_ref(const std::optional<std::string>& reference, const std::optional<std::string_view>& text) {
  // With at least one side absent, only both absent is a match. An empty text counts as present,
  // so it does not match an absent reference.
  if (!reference || !text) return !reference && !text;
  return common::crypto::sha256_hex(*text) == *reference;
}

}  // namespace brackmoor::files
