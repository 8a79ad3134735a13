/*
 * Builds the update component's failure values and turns them into text. The factories store a
 * kind plus either a carried text or a system error, without any prefix.
 * append_update_error_message adds the wording, and update_error_message and update_error_detail
 * both rely on it. text_prefix decides which kinds carry a text, so the message and the detail
 * agree on that. The err_ functions at the end wrap fixed reasons as InvalidMetadata.
 */
#include "updates/update_error.h"

#include <utility>

#include "common/os/files.h"
#include "common/text/position.h"

namespace brackmoor::updates {

namespace {

// The prefixes end in a colon and a space because the carried text or system description is
// appended directly after them.
constexpr std::string_view kIoPrefix = "I/O error: ";
constexpr std::string_view kInvalidMetadataPrefix = "invalid update metadata: ";
constexpr std::string_view kSignatureText = "signature is missing or not trusted";
constexpr std::string_view kIncompatibleText =
    "update is incompatible with this immutable runtime; install the full runtime";
constexpr std::string_view kUnsafeArchivePrefix = "unsafe archive: ";
constexpr std::string_view kNotFoundPrefix = "verified update not found: ";
constexpr std::string_view kCancelledText = "update operation was cancelled";
constexpr std::string_view kNetworkPrefix = "network error: ";
constexpr std::string_view kDeltaBaseMismatchText =
    "delta base is unavailable or does not match; a signed full-payload/full-installer "
    "fallback is required";
constexpr std::string_view kNeedsRepairText =
    "This update needs repair. Install the full installer for this version, then try again.";

// The prefix of the kinds that carry a text; empty for the others.
std::string_view text_prefix(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::InvalidMetadata:
      return kInvalidMetadataPrefix;
    case UpdateErrorKind::UnsafeArchive:
      return kUnsafeArchivePrefix;
    case UpdateErrorKind::NotFound:
      return kNotFoundPrefix;
    case UpdateErrorKind::Network:
      return kNetworkPrefix;
    // Io lands here although its message has a prefix: it carries an error code, not a text. An
    // empty result tells update_error_detail to give the whole message.
    default:
      return {};
  }
}

}  // namespace

UpdateError UpdateError::io(std::error_code error) {
  return UpdateError(UpdateErrorKind::Io, {}, error);
}
UpdateError UpdateError::io_errno(int error_number) {
  // The category matters for equality as well as for the description: an Io error with the same
  // number in std::generic_category compares unequal to this one.
  return io(std::error_code(error_number, std::system_category()));
}
// Pass the bare reason. "invalid trial pointer" is shown as "invalid update metadata: invalid
// trial pointer", so a caller that added the prefix itself would show it twice.
UpdateError UpdateError::invalid_metadata(std::string text) {
  return UpdateError(UpdateErrorKind::InvalidMetadata, std::move(text), {});
}
UpdateError UpdateError::signature() { return UpdateError(UpdateErrorKind::Signature, {}, {}); }
UpdateError UpdateError::incompatible() {
  return UpdateError(UpdateErrorKind::Incompatible, {}, {});
}
UpdateError UpdateError::unsafe_archive(std::string text) {
  return UpdateError(UpdateErrorKind::UnsafeArchive, std::move(text), {});
}
UpdateError UpdateError::not_found(std::string text) {
  return UpdateError(UpdateErrorKind::NotFound, std::move(text), {});
}
UpdateError UpdateError::cancelled() { return UpdateError(UpdateErrorKind::Cancelled, {}, {}); }
UpdateError UpdateError::network(std::string text) {
  return UpdateError(UpdateErrorKind::Network, std::move(text), {});
}
UpdateError UpdateError::delta_base_mismatch() {
  return UpdateError(UpdateErrorKind::DeltaBaseMismatch, {}, {});
}
UpdateError UpdateError::needs_repair() {
  return UpdateError(UpdateErrorKind::NeedsRepair, {}, {});
}

void append_update_error_message(std::string& out, const UpdateError& error) {
  // There is no default case, so a new kind needs its own case here or it appends nothing. One
  // that carries a text also needs a prefix in text_prefix. Existing content of `out` is kept,
  // which lets report_unconfirmed_start put its own sentence in front.
  switch (error.kind()) {
    case UpdateErrorKind::Io:
      out += kIoPrefix;
      out += common::os::describe_error(error.io_error());
      return;
    case UpdateErrorKind::InvalidMetadata:
    case UpdateErrorKind::UnsafeArchive:
    case UpdateErrorKind::NotFound:
    case UpdateErrorKind::Network:
      out += text_prefix(error.kind());
      out += error.text();
      return;
    case UpdateErrorKind::Signature:
      out += kSignatureText;
      return;
    case UpdateErrorKind::Incompatible:
      out += kIncompatibleText;
      return;
    case UpdateErrorKind::Cancelled:
      out += kCancelledText;
      return;
    case UpdateErrorKind::DeltaBaseMismatch:
      out += kDeltaBaseMismatchText;
      return;
    case UpdateErrorKind::NeedsRepair:
      out += kNeedsRepairText;
      return;
  }
}

std::string update_error_message(const UpdateError& error) {
  std::string out;
  append_update_error_message(out, error);
  return out;
}

std::string update_error_detail(const UpdateError& error) {
  // The test looks at the kind's prefix, not at the carried text, so a text-carrying kind with an
  // empty text gives an empty detail. For not_found("2.4.0") the detail is "2.4.0"; for
  // cancelled() it is the full "update operation was cancelled".
  if (!text_prefix(error.kind()).empty()) return error.text();
  return update_error_message(error);
}

UpdateError json_error_to_update_error(std::string_view description, std::size_t line,
                                       std::size_t column) {
  // The position becomes part of the carried text, so update_error_detail keeps it and drops only
  // the metadata prefix.
  return UpdateError::invalid_metadata(common::text::with_position(description, line, column));
}

// Each call to one of these functions builds a new value with the same kind and text, so results
// from different operations compare equal. Changing a text changes both the message and the
// detail.
UpdateError err_backup_size_overflow() {
  return UpdateError::invalid_metadata("backup size overflow");
}
UpdateError err_file_size_overflow() { return UpdateError::invalid_metadata("file size overflow"); }
UpdateError err_inventory_size_overflow() {
  return UpdateError::invalid_metadata("inventory size overflow");
}
UpdateError err_delta_chunk_size_overflow() {
  return UpdateError::invalid_metadata("delta chunk size overflow");
}
UpdateError err_copy_range_overflow() {
  return UpdateError::invalid_metadata("copy range overflow");
}
UpdateError err_literal_range_overflow() {
  return UpdateError::invalid_metadata("literal range overflow");
}
UpdateError err_delta_output_size_overflow() {
  return UpdateError::invalid_metadata("delta output size overflow");
}
UpdateError err_unsafe_preparing_backup_name() {
  return UpdateError::invalid_metadata("unsafe preparing backup name");
}
UpdateError err_backup_entry_count_overflow() {
  return UpdateError::invalid_metadata("backup entry count overflow");
}
UpdateError err_extra_backup_entry() {
  return UpdateError::invalid_metadata("extra file or directory in backup");
}
UpdateError err_backup_count_overflow() {
  return UpdateError::invalid_metadata("backup count overflow");
}
UpdateError err_delta_only_requires_archive() {
  return UpdateError::invalid_metadata("deltaOnly metadata requires a signed delta archive");
}
UpdateError err_backup_inventory(std::string_view sqlite_text) {
  // This lead-in is stored in the carried text, unlike the kind's prefix. For "disk full" the
  // detail reads "backup inventory: disk full", and the message puts "invalid update metadata: "
  // before that.
  std::string text = "backup inventory: ";
  text += sqlite_text;
  return UpdateError::invalid_metadata(std::move(text));
}

}  // namespace brackmoor::updates
