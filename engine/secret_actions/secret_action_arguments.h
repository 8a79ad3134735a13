// What a model is offered as the secret_action tool, and how the arguments
// of its calls are read: bounded numbers, the SSH command, the local path,
// and the HTTPS request a saved HTTPS connection and the arguments make
// (its path below the connection's base path, its method, content type,
// limits and authorization). Every reader here only reads: nothing touches
// the network, the vault or a file.
#pragma once

#include "common/errors/core_error.h"
#include "secret-https/rules/https_authorization.h"
#include "secret-https/rules/https_target.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::secret_actions_unit {

/// The transfer limits a call may ask for, and what it gets without asking.
inline constexpr std::uint64_t kDefaultTransferBytes = 268'435'456;
inline constexpr std::uint64_t kMostTransferBytes = 536'870'912;
inline constexpr std::uint64_t kDefaultTimeoutMs = 60'000;
inline constexpr std::uint64_t kLeastTimeoutMs = 1'000;
inline constexpr std::uint64_t kMostTimeoutMs = 120'000;
/// The longest SSH command, remote path and content type, in UTF-16 units.
inline constexpr std::size_t kMostCommandUnits = 12'000;
inline constexpr std::size_t kMostRemotePathUnits = 4'096;
inline constexpr std::size_t kMostContentTypeUnits = 150;

/// The tool's one definition: name, description and the JSON schema of its
/// ten arguments, members in their fixed order.
boost::json::object secret_action_tool_definition();

/// True for a command that is absent, blank (Unicode white space only),
/// longer than 12,000 UTF-16 units or holding NUL.
bool is_invalid_ssh_command(const std::optional<std::string_view>& command);

/// The member `name` as a whole number from `least` to `most`, `fallback`
/// when absent: "{name} must be a whole number." for anything but a
/// non-negative JSON integer, "{name} must be from {least} to {most}."
/// outside the bounds, as invalid errors.
common::Result<std::uint64_t> read_bounded_whole_number(const boost::json::object& arguments, std::string_view name,
                                                        std::uint64_t fallback, std::uint64_t least,
                                                        std::uint64_t most);

/// The "localPath" argument's text (an empty one too); "Choose a relative
/// project file path." (an invalid error) for anything that is no JSON string.
common::Result<std::string> require_local_path(const boost::json::value* local_path);

/// What an HTTPS action does, and how its method is fixed.
enum class HttpsOperation { Test, Upload, Download, Request };

/// Why the HTTPS arguments were refused.
enum class HttpsArgumentError { InvalidPath, MethodNotAllowed, EncodedTraversal, InvalidContentType, NotText };
/// The refusal's sentence.
std::string_view https_argument_error_text(HttpsArgumentError error);

/// The HTTPS request a call makes, shown for approval and later sent.
struct PreparedHttpsRequest {
  secret_https::ApprovedHttpsTarget target;
  /// The joined and percent-encoded remote path (also what approval shows).
  std::string request_path;
  /// The effective method, upper case.
  std::string method;
  /// The entry's "actions" note: it grants nothing.
  std::optional<std::string> purpose_note;
  std::optional<std::string> content_type;
  secret_https::HttpsAuthorization authorization;
  std::chrono::nanoseconds time_limit{std::chrono::seconds(60)};
  std::uint64_t byte_limit = kDefaultTransferBytes;
  HttpsOperation operation = HttpsOperation::Request;
};

/// True when the path holds "://", begins with "/", or starts with a URL
/// scheme or drive letter before its first ":".
bool is_absolute_or_url_path(std::string_view path);
/// The path below the base path (one leading "./" dropped; empty, "." or
/// "/" is the base path itself).
std::string join_base_path(std::string_view base_path, std::string_view path);
/// HEAD for a test, PUT for an upload; otherwise the argument upper-cased,
/// GET when none is given.
std::string effective_https_method(HttpsOperation operation, std::optional<std::string_view> method);
/// Every byte but letters, digits and ! $ ' ( ) * + , - . / : ; = @ _ ~ as
/// "%" and two upper-case hexadecimal digits.
std::string percent_encode_path(std::string_view path);
/// The target of the request, when it passes the request rules and reads
/// back as the same URL.
std::optional<secret_https::ApprovedHttpsTarget> build_https_target(std::string_view host, std::uint16_t port,
                                                                    std::string_view path, std::string_view method);
/// Whether the operation changes anything on the server: upload and
/// download always, a request unless it is a GET or HEAD.
bool is_modifying_https_operation(HttpsOperation operation, std::string_view method);

/// The argument reading of an HTTPS preparation.
std::expected<PreparedHttpsRequest, HttpsArgumentError> parse_https_arguments(
    std::string_view host, std::uint16_t port, std::string_view base_path, std::string_view auth_type,
    std::string_view user_name, std::string_view password, std::optional<std::string> purpose_note,
    const boost::json::object& arguments, HttpsOperation operation);

/// The request the HTTPS `entry` (a vault entry as JSON) and the call's
/// `arguments` make under the chat's `access`; an invalid error with the
/// refusal's sentence.
common::Result<PreparedHttpsRequest> prepare_https_request(const boost::json::value& entry,
                                                           const boost::json::object& arguments,
                                                           std::string_view access);

}  // namespace brackmoor::engine::secret_actions_unit
