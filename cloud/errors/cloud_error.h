// The one error of all cloud work. Every kind shows one fixed sentence and
// nothing else of a failure reaches the user: four kinds fill the sentence's
// one placeholder, and the system error an `Io` keeps is for callers (a
// not-found test), never shown.
#pragma once

#include "common/errors/core_error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace brackmoor::cloud {

/// The kinds, in their fixed order (the number is the kind's place).
enum class CloudErrorKind : std::uint8_t {
  AppLocked,                  // 0
  KeyringLocked,              // 1
  ConnectionsUnreadable,      // 2
  RecordsUnreadable,          // 3
  ConnectionNameRequired,     // 4
  InvalidCredential,          // 5
  ProviderMismatch,           // 6
  TokenRequired,              // 7
  ServerFieldsRequired,       // 8
  InvalidRootFolder,          // 9
  InvalidRemotePath,          // 10
  OutsideCloudFolder,         // 11
  RootEscape,                 // 12
  InvalidEndpoint,            // 13
  RedirectBlocked,            // 14
  FileTooLarge,               // 15
  TransferLimit,              // 16: the byte limit
  ProviderPreparing,          // 17
  TokenExpired,               // 18
  RemoteChanged,              // 19
  RequestFailed,              // 20: the HTTP status
  UndecodableResponse,        // 21
  ProtocolFailed,             // 22
  HostKeyUntrusted,           // 23
  HostKeyNeedsTrust,          // 24: the observed fingerprint
  SftpConnectFailed,          // 25
  RetestBeforeTrust,          // 26
  RemoteUnavailable,          // 27
  NotRegularFile,             // 28
  FolderDeleteUnsupported,    // 29
  NameExists,                 // 30
  InvalidUploadName,          // 31
  NotFromBrowser,             // 32
  FolderFromOtherConnection,  // 33
  SelectionCount,             // 34
  DeleteConfirmationExpired,  // 35
  ReferenceUnsupported,       // 36
  NotUtf8,                    // 37
  ModeRequired,               // 38
  NativeDocumentEdit,         // 39
  ForeignWorkingCopy,         // 40
  WorkingDirectoryLink,       // 41
  WorkingCopyEscape,          // 42
  PublishSourceInvalid,       // 43
  PublishVerificationFailed,  // 44
  ReferenceMissing,           // 45
  ReferenceOtherChat,         // 46
  Cancelled,                  // 47
  ConnectionMissing,          // 48
  LocalIdentityChanged,       // 49
  WorkingCopyChanged,         // 50
  Io,                         // 51: the system error, not shown
  SecureStorageFailed,        // 52
  ResponseFailed,             // 53: the server's text
};

/// How many kinds there are.
inline constexpr std::size_t kCloudErrorKinds = 54;

/// A cloud failure: its kind and, for the four kinds that carry one, its value.
class CloudError {
 public:
  /// A kind without a value (for the four that carry one, their value is empty).
  CloudError(CloudErrorKind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  static CloudError transfer_limit(std::uint64_t limit) noexcept;
  static CloudError request_failed(std::uint16_t status) noexcept;
  static CloudError host_key_needs_trust(std::string fingerprint);
  static CloudError response_failed(std::string detail);
  /// A failed file-system step, with the system's error.
  static CloudError io(std::error_code error) noexcept;

  CloudErrorKind kind() const noexcept { return kind_; }
  /// TransferLimit's byte limit.
  std::uint64_t limit() const noexcept { return number_; }
  /// RequestFailed's status.
  std::uint16_t status() const noexcept { return static_cast<std::uint16_t>(number_); }
  /// HostKeyNeedsTrust's fingerprint, ResponseFailed's detail.
  const std::string& text() const noexcept { return text_; }
  /// Io's system error (none for every other kind).
  const std::error_code& system_error() const noexcept { return system_; }
  /// An Io whose system error says the object is not there.
  bool is_not_found() const noexcept;

  friend bool operator==(const CloudError&, const CloudError&) = default;

 private:
  CloudErrorKind kind_;
  std::uint64_t number_ = 0;
  std::string text_;
  std::error_code system_;
};

/// A value, or the cloud failure that stood in its way.
template <class Value>
using CloudOutcome = std::expected<Value, CloudError>;

/// The kind's sentence, its placeholder filled (numbers in plain decimal digits).
std::string fmt_cloud_error(const CloudError& error);

/// The core's error for a cloud failure: Cancelled with "Cloud operation
/// cancelled.", AppLocked as Locked, every other kind as Service with its
/// sentence (an Io's system error is dropped here).
common::CoreError cloud_error_text(const CloudError& error);

}  // namespace brackmoor::cloud
