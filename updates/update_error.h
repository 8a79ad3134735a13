// The one failure value of the update component, shared by the engine and
// the desktop shell: ten kinds, each with a fixed user text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::updates {

/// The kinds of `UpdateError`, in their declared order.
enum class UpdateErrorKind : std::uint8_t {
  Io,
  InvalidMetadata,
  Signature,
  Incompatible,
  UnsafeArchive,
  NotFound,
  Cancelled,
  Network,
  DeltaBaseMismatch,
  NeedsRepair,
};

/// Why an update operation failed. Plain data: safe to move between threads.
class UpdateError {
 public:
  /// A failed call to the file system, carrying the system error unchanged.
  static UpdateError io(std::error_code error);
  /// A failed call to the file system, from an errno value.
  static UpdateError io_errno(int error_number);
  /// Update data or folder state refused by one of the update rules.
  static UpdateError invalid_metadata(std::string text);
  /// A signed manifest whose signature is missing, malformed or not trusted.
  static UpdateError signature();
  /// A runtime or manifest that does not fit this platform or installed runtime.
  static UpdateError incompatible();
  /// A relative path that would leave the folder it is resolved under.
  static UpdateError unsafe_archive(std::string text);
  /// A verified update that is not there.
  static UpdateError not_found(std::string text);
  /// An update operation stopped on request.
  static UpdateError cancelled();
  /// A failed transfer from the update origin.
  static UpdateError network(std::string text);
  /// A delta plan whose base is missing or different.
  static UpdateError delta_base_mismatch();
  /// A release that only the full installer can bring.
  static UpdateError needs_repair();

  /// Which of the ten kinds this is.
  UpdateErrorKind kind() const { return kind_; }
  /// The carried text (empty for the kinds that carry none, and for Io).
  const std::string& text() const { return text_; }
  /// The carried system error of Io (empty otherwise).
  const std::error_code& io_error() const { return io_; }

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  UpdateError(UpdateErrorKind kind, std::string text, std::error_code io)
      : kind_(kind), text_(std::move(text)), io_(io) {}

  UpdateErrorKind kind_;
  std::string text_;
  std::error_code io_;
};

/// The user text: the kind's fixed text, with the carried text (or, for Io,
/// the system's description with its number) after the prefix. Nothing else
/// is added.
std::string update_error_message(const UpdateError& error);
/// Appends the user text to `out`.
void append_update_error_message(std::string& out, const UpdateError& error);

/// The text without the "invalid update metadata: ", "unsafe archive: ",
/// "verified update not found: " and "network error: " prefixes (the carried
/// text alone); every other kind gives its user text.
std::string update_error_detail(const UpdateError& error);

/// A JSON reader failure as InvalidMetadata: the reader's description, then
/// " at line {line} column {column}" unless the line is 0 (none reached).
UpdateError json_error_to_update_error(std::string_view description, std::size_t line,
                                       std::size_t column);
/// The same for any reader error with `message`, `line` and `column` members.
template <class ReaderError>
UpdateError json_error_to_update_error(const ReaderError& error) {
  return json_error_to_update_error(error.message, error.line, error.column);
}

/// An InvalidMetadata failure with `text`, ready to return.
inline std::unexpected<UpdateError> refuse_metadata(std::string_view text) {
  return std::unexpected(UpdateError::invalid_metadata(std::string(text)));
}

/// A failed signature check: the cause is dropped, the text never says more.
template <class Cause>
UpdateError signature_error_to_update_error(const Cause&) {
  return UpdateError::signature();
}

/// Fixed InvalidMetadata values raised by several operations.
UpdateError err_backup_size_overflow();
UpdateError err_file_size_overflow();
UpdateError err_inventory_size_overflow();
UpdateError err_delta_chunk_size_overflow();
UpdateError err_copy_range_overflow();
UpdateError err_literal_range_overflow();
UpdateError err_delta_output_size_overflow();
UpdateError err_unsafe_preparing_backup_name();
UpdateError err_backup_entry_count_overflow();
UpdateError err_extra_backup_entry();
UpdateError err_backup_count_overflow();
UpdateError err_delta_only_requires_archive();
/// A failure of the backup inventory database: "backup inventory: {sqlite text}".
UpdateError err_backup_inventory(std::string_view sqlite_text);

}  // namespace brackmoor::updates
