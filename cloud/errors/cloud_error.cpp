/*
 * Builds cloud failures and turns them into the sentence for the user and the error for the core.
 * A factory stores the kind with its one value; the formatter finds the sentence by the kind's
 * number and puts the value into its placeholder. The conversion for the core reuses that sentence
 * except for two kinds that have core errors of their own. The sentence table depends on the order
 * of the enum, so a kind and its sentence must be added, moved or removed together.
 */
#include "cloud/errors/cloud_error.h"

#include <array>
#include <string_view>

namespace brackmoor::cloud {

namespace {

// The sentences in the kinds' order; "{}" is the placeholder of the four
// kinds that carry a value.
constexpr std::array<std::string_view, kCloudErrorKinds> kSentences{{
    "Unlock Wrenhollow to use cloud storage.",
    "Unlock the operating system keyring before saving cloud credentials.",
    "The encrypted cloud connections could not be unlocked. The original has been retained.",
    "Cloud file records could not be read.",
    "Choose a provider and connection name.",
    "Invalid cloud credential.",
    "A connection with that identifier uses another provider.",
    "Supply a provider access token.",
    "Enter a host, valid port, username and absolute root folder.",
    "Invalid root folder.",
    "Invalid remote path.",
    "Path is outside the configured cloud folder.",
    "Remote folder escapes the configured root.",
    "Invalid cloud API endpoint.",
    "Cloud download redirected to an unsupported host.",
    "Files must be at most 25 MB.",
    "Transfer exceeds its configured {}-byte limit.",
    "The provider is still preparing this file. Try again shortly.",
    "Your cloud token expired or is invalid. Update it in Cloud Storage settings.",
    "The remote file changed. Download a new working copy before publishing.",
    "Cloud request failed ({}). Check this token\u2019s permissions and the selected file.",
    "The cloud response could not be decoded.",
    "Cloud connection or protocol operation failed.",
    "SFTP host key is not trusted. Verify and trust the observed fingerprint first.",
    "SFTP host key needs trust: {}",
    "SFTP connection failed. Check credentials and host key.",
    "Test the connection again before trusting its host key.",
    "The remote file is unavailable or a symbolic link.",
    "Select a regular file.",
    "Folder deletion is not supported. Select files.",
    "A file with that name already exists.",
    "Invalid upload filename.",
    "Select a file from the current cloud browser.",
    "Open folders from this connection\u2019s browser.",
    "Select 1\u2013100 files.",
    "The delete confirmation expired. Select the files again.",
    "Reference supports UTF-8 text up to 2 MB. Use Edit to download other file types (up to 25 MB).",
    "This file is not UTF-8 text. Use Edit for a local working copy.",
    "Choose Reference or Edit.",
    "Native Google documents can be referenced; export them first to edit as local files.",
    "This working copy belongs to another project or folder.",
    "The cloud working directory cannot be a symbolic link.",
    "Working copy escapes the project folder.",
    "Publish requires a regular file up to 25 MB.",
    "Publish verification failed. Inspect the remote file before retrying.",
    "Cloud reference no longer exists.",
    "Reference belongs to a different chat.",
    "Operation cancelled.",
    "Invalid or missing cloud connection.",
    "Local file identity or project scope changed.",
    "The local working copy changed during publish. Retry to publish the latest edits.",
    "The cloud storage operation failed.",
    "The secure storage host failed.",
    "Cloud response failed: {}",
}};

}  // namespace

// Limit and HTTP status share one number field, and the kind tells which of them it holds.
CloudError CloudError::transfer_limit(std::uint64_t limit) noexcept {
  CloudError error(CloudErrorKind::TransferLimit);
  error.number_ = limit;
  return error;
}

// The 16-bit status is widened for storage, so the narrowing cast in status() returns exactly the
// value given here.
CloudError CloudError::request_failed(std::uint16_t status) noexcept {
  CloudError error(CloudErrorKind::RequestFailed);
  error.number_ = status;
  return error;
}

CloudError CloudError::host_key_needs_trust(std::string fingerprint) {
  CloudError error(CloudErrorKind::HostKeyNeedsTrust);
  error.text_ = std::move(fingerprint);
  return error;
}

CloudError CloudError::response_failed(std::string detail) {
  CloudError error(CloudErrorKind::ResponseFailed);
  error.text_ = std::move(detail);
  return error;
}

// The system error takes part in the defaulted comparison: two Io failures with different codes
// are unequal although they show the same sentence.
CloudError CloudError::io(std::error_code system) noexcept {
  CloudError error(CloudErrorKind::Io);
  error.system_ = system;
  return error;
}

// Comparing with a std::errc condition lets the code's category decide the match, so a platform's
// own "file not found" code can count too. An Io built from the bare kind holds code 0, which
// means success, and gives false.
bool CloudError::is_not_found() const noexcept {
  return kind_ == CloudErrorKind::Io && system_ == std::errc::no_such_file_or_directory;
}

// Splices the value in as plain text instead of running a formatter. Status 403 gives "Cloud
// request failed (", then "403", then the rest from ")" on.
std::string fmt_cloud_error(const CloudError& error) {
  // The index is not checked, so the kind must be one of the enumerators, numbered 0 to 53.
  const std::string_view sentence = kSentences[static_cast<std::size_t>(error.kind())];
  const std::size_t hole = sentence.find("{}");
  // A sentence without a placeholder is complete here, and a value the error may hold is ignored.
  if (hole == std::string_view::npos) return std::string(sentence);
  std::string value;
  switch (error.kind()) {
    case CloudErrorKind::TransferLimit:
      value = std::to_string(error.limit());
      break;
    case CloudErrorKind::RequestFailed:
      value = std::to_string(error.status());
      break;
    // Reached by HostKeyNeedsTrust and ResponseFailed, whose values are text. A new kind with a
    // number in its sentence needs a case of its own above, or its placeholder would be filled
    // with the empty text.
    default:
      value = error.text();
      break;
  }
  std::string text;
  text.reserve(sentence.size() + value.size());
  // The placeholder was located in the fixed sentence, not in the result, so a "{}" inside the
  // value stays as it is. The 2 skips the two braces.
  text.append(sentence.substr(0, hole)).append(value).append(sentence.substr(hole + 2));
  return text;
}

common::CoreError cloud_error_text(const CloudError& error) {
  switch (error.kind()) {
    case CloudErrorKind::Cancelled:
      // This wording differs from the table's "Operation cancelled.", which the formatter gives
      // for the same kind.
      return common::CoreError::cancelled("Cloud operation cancelled.");
    case CloudErrorKind::AppLocked:
      // No sentence is passed on, so the table's unlock text does not travel with this error.
      return common::CoreError::locked();
    default:
      return common::CoreError::service(fmt_cloud_error(error));
  }
}

}  // namespace brackmoor::cloud
