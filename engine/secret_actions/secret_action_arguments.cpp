#include "engine/secret_actions/secret_action_arguments.h"

#include "common/crypto/crypto.h"
#include "common/text/named_values.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace brackmoor::engine::secret_actions_unit {

namespace bj = boost::json;

namespace {

constexpr const char* kToolDescription =
    "Use a saved project HTTPS, FTPS, SFTP or SSH connection. Every model action requires explicit user approval, "
    "including Full access. Host/password cannot be overridden. Test and explicitly trust new SSH keys in Secrets. "
    "Transfers are project-scoped, up to 512 MiB (256 MiB default); downloads cannot overwrite files. Purpose notes "
    "do not authorize actions.";
constexpr const char* kLocalPathText = "Choose a relative project file path.";
constexpr const char* kCommandOnHttpsText = "HTTPS connections do not execute SSH commands.";
constexpr const char* kReadOnlyText = "Read-only chats cannot perform this modifying HTTPS operation.";
constexpr const char* kUnsupportedText = "This operation is not supported by the saved connection type.";

// UTF-16 code units of a UTF-8 text: one per code point, two beyond the
// Basic Multilingual Plane.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bj::object typed(const char* type) { return bj::object{{"type", type}}; }

bj::object enumerated(std::initializer_list<const char*> values) {
  bj::array list;
  for (const char* value : values) list.emplace_back(value);
  return bj::object{{"type", "string"}, {"enum", std::move(list)}};
}

bj::object bounded_integer(std::uint64_t least, std::uint64_t most) {
  return bj::object{{"type", "integer"}, {"minimum", least}, {"maximum", most}};
}

std::optional<std::string> entry_text(const bj::value& entry, std::string_view key) {
  const bj::object* members = entry.if_object();
  const bj::value* member = members ? members->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

constexpr common::text::NamedValues<HttpsOperation, 4> kHttpsOperations{{
    {"test", HttpsOperation::Test},
    {"upload", HttpsOperation::Upload},
    {"download", HttpsOperation::Download},
    {"request", HttpsOperation::Request},
}};

std::optional<HttpsOperation> https_operation_named(std::string_view name) {
  return common::text::value_named(kHttpsOperations, name);
}

// Step 5's checks of the remote path.
std::optional<HttpsArgumentError> remote_path_refusal(std::string_view path) {
  if (utf16_units(path) > kMostRemotePathUnits) return HttpsArgumentError::InvalidPath;
  if (path.empty() || path == ".") return std::nullopt;
  if (is_absolute_or_url_path(path)) return HttpsArgumentError::InvalidPath;
  if (path.find_first_of("?#") != std::string_view::npos) return HttpsArgumentError::InvalidPath;
  std::string lowered(path);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos ||
      lowered.find("%2e") != std::string::npos || path.find('\\') != std::string_view::npos) {
    return HttpsArgumentError::EncodedTraversal;
  }
  for (std::string_view rest = path;;) {
    const auto cut = rest.find('/');
    if (rest.substr(0, cut) == "..") return HttpsArgumentError::EncodedTraversal;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (has_control_byte(path)) return HttpsArgumentError::InvalidPath;
  return std::nullopt;
}

std::unexpected<common::CoreError> refused(std::string text) {
  return std::unexpected(common::CoreError::invalid(std::move(text)));
}

}  // namespace

bj::object secret_action_tool_definition() {
  bj::object properties;
  properties["tag"] = typed("string");
  properties["operation"] = enumerated({"test", "list", "upload", "download", "request", "exec"});
  properties["path"] = typed("string");
  properties["localPath"] = typed("string");
  properties["method"] = enumerated({"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"});
  properties["body"] = typed("string");
  properties["contentType"] = typed("string");
  properties["command"] = typed("string");
  properties["timeoutMs"] = bounded_integer(kLeastTimeoutMs, kMostTimeoutMs);
  properties["maxBytes"] = bounded_integer(1, kMostTransferBytes);
  bj::object parameters;
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = bj::array{"tag", "operation"};
  parameters["additionalProperties"] = false;
  bj::object definition;
  definition["name"] = "secret_action";
  definition["description"] = kToolDescription;
  definition["parameters"] = std::move(parameters);
  return definition;
}

bool is_invalid_ssh_command(const std::optional<std::string_view>& command) {
  if (!command || common::text::is_blank(*command)) return true;
  if (utf16_units(*command) > kMostCommandUnits) return true;
  return command->find('\0') != std::string_view::npos;
}

common::Result<std::uint64_t> read_bounded_whole_number(const bj::object& arguments, std::string_view name,
                                                        std::uint64_t fallback, std::uint64_t least,
                                                        std::uint64_t most) {
  const bj::value* member = arguments.if_contains(name);
  if (member == nullptr) return fallback;
  std::optional<std::uint64_t> number;
  if (const std::int64_t* signed_number = member->if_int64(); signed_number != nullptr && *signed_number >= 0) {
    number = static_cast<std::uint64_t>(*signed_number);
  } else if (const std::uint64_t* unsigned_number = member->if_uint64()) {
    number = *unsigned_number;
  }
  if (!number) return refused(std::string(name) + " must be a whole number.");
  if (*number < least || *number > most) {
    return refused(std::string(name) + " must be from " + std::to_string(least) + " to " + std::to_string(most) + ".");
  }
  return *number;
}

common::Result<std::string> require_local_path(const bj::value* local_path) {
  if (local_path == nullptr || !local_path->is_string()) return refused(std::string(kLocalPathText));
  return std::string(local_path->get_string());
}

std::string_view https_argument_error_text(HttpsArgumentError error) {
  switch (error) {
    case HttpsArgumentError::InvalidPath:
      return "Remote path is invalid or contains disallowed characters.";
    case HttpsArgumentError::MethodNotAllowed:
      return "This HTTP method is not authorized for the requested operation.";
    case HttpsArgumentError::EncodedTraversal:
      return "Encoded path traversal is not supported.";
    case HttpsArgumentError::InvalidContentType:
      return "Content-Type is invalid.";
    case HttpsArgumentError::NotText:
      return "Argument contains an unsupported override.";
  }
  return "Argument contains an unsupported override.";
}

bool is_absolute_or_url_path(std::string_view path) {
  if (path.find("://") != std::string_view::npos || path.starts_with('/')) return true;
  const auto colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = path.substr(0, colon);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return false;
  return std::ranges::all_of(
      scheme, [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

std::string join_base_path(std::string_view base_path, std::string_view path) {
  if (path.starts_with("./")) path.remove_prefix(2);
  if (path.empty() || path == "." || path == "/") return std::string(base_path);
  if (base_path == "/") return "/" + std::string(path);
  std::string_view base = base_path;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

std::string effective_https_method(HttpsOperation operation, std::optional<std::string_view> method) {
  switch (operation) {
    case HttpsOperation::Test:
      return "HEAD";
    case HttpsOperation::Upload:
      return "PUT";
    case HttpsOperation::Download:
    case HttpsOperation::Request:
      break;
  }
  return method ? ascii_upper(*method) : std::string("GET");
}

std::string percent_encode_path(std::string_view path) {
  constexpr std::string_view kKept = "!$'()*+,-./:;=@_~";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       kKept.find(c) != std::string_view::npos;
    if (plain) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::optional<secret_https::ApprovedHttpsTarget> build_https_target(std::string_view host, std::uint16_t port,
                                                                    std::string_view path, std::string_view method) {
  secret_https::ApprovedHttpsTarget target;
  target.host = std::string(host);
  for (char& c : target.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  target.path = percent_encode_path(path);
  target.method = std::string(method);
  target.port = port;
  if (!secret_https::is_valid_https_request(target) || !secret_https::https_target_url(target)) return std::nullopt;
  return target;
}

bool is_modifying_https_operation(HttpsOperation operation, std::string_view method) {
  switch (operation) {
    case HttpsOperation::Test:
      return false;
    case HttpsOperation::Upload:
    case HttpsOperation::Download:
      return true;
    case HttpsOperation::Request:
      return method != "GET" && method != "HEAD";
  }
  return true;
}

std::expected<PreparedHttpsRequest, HttpsArgumentError> parse_https_arguments(
    std::string_view host, std::uint16_t port, std::string_view base_path, std::string_view auth_type,
    std::string_view user_name, std::string_view password, std::optional<std::string> purpose_note,
    const bj::object& arguments, HttpsOperation operation) {
  // Members that must be texts, in this order.
  for (const char* name : {"path", "localPath", "method", "body", "contentType", "command"}) {
    const bj::value* member = arguments.if_contains(name);
    if (member == nullptr || member->is_string()) continue;
    if (std::string_view(name) == "method") return std::unexpected(HttpsArgumentError::MethodNotAllowed);
    if (std::string_view(name) == "contentType") return std::unexpected(HttpsArgumentError::InvalidContentType);
    return std::unexpected(HttpsArgumentError::NotText);
  }
  const auto text_of = [&arguments](const char* name) -> std::optional<std::string_view> {
    const bj::value* member = arguments.if_contains(name);
    if (member == nullptr) return std::nullopt;
    return std::string_view(member->get_string());
  };

  const std::string_view path = text_of("path").value_or(".");
  if (auto refused = remote_path_refusal(path)) return std::unexpected(*refused);
  const std::string joined = join_base_path(base_path, path);

  const std::optional<std::string_view> method_argument = text_of("method");
  if ((operation == HttpsOperation::Download || operation == HttpsOperation::Request) && method_argument &&
      !method_argument->empty()) {
    static constexpr std::array<std::string_view, 6> kAllowed{"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
    if (std::ranges::find(kAllowed, ascii_upper(*method_argument)) == kAllowed.end()) {
      return std::unexpected(HttpsArgumentError::MethodNotAllowed);
    }
  }
  PreparedHttpsRequest prepared;
  prepared.operation = operation;
  prepared.method = effective_https_method(operation, method_argument);

  if (const auto content_type = text_of("contentType")) {
    if (utf16_units(*content_type) > kMostContentTypeUnits ||
        content_type->find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(HttpsArgumentError::InvalidContentType);
    }
    prepared.content_type = std::string(*content_type);
  }

  // The limits were checked by the caller; here they are only taken.
  const auto timeout = read_bounded_whole_number(arguments, "timeoutMs", kDefaultTimeoutMs, 0, UINT64_MAX);
  const auto bytes = read_bounded_whole_number(arguments, "maxBytes", kDefaultTransferBytes, 0, UINT64_MAX);
  prepared.time_limit = std::chrono::milliseconds(timeout.value_or(kDefaultTimeoutMs));
  prepared.byte_limit = bytes.value_or(kDefaultTransferBytes);

  auto target = build_https_target(host, port, joined, prepared.method);
  if (!target) return std::unexpected(HttpsArgumentError::InvalidPath);
  prepared.request_path = target->path;
  prepared.target = std::move(*target);

  if (auth_type == "bearer") {
    prepared.authorization = secret_https::HttpsAuthorization::bearer(std::string(password));
  } else if (auth_type == "basic") {
    prepared.authorization = secret_https::HttpsAuthorization::basic(std::string(user_name), std::string(password));
  }
  prepared.purpose_note = std::move(purpose_note);
  return prepared;
}

common::Result<PreparedHttpsRequest> prepare_https_request(const bj::value& entry, const bj::object& arguments,
                                                           std::string_view access) {
  if (arguments.contains("command")) return refused(std::string(kCommandOnHttpsText));
  const bj::value* operation_member = arguments.if_contains("operation");
  const auto operation = operation_member && operation_member->is_string()
                             ? https_operation_named(operation_member->get_string())
                             : std::nullopt;
  if (!operation) return refused(std::string(kUnsupportedText));

  const std::string host = entry_text(entry, "host").value_or("");
  std::uint16_t port = 0;
  if (const bj::object* members = entry.if_object()) {
    if (const bj::value* stored = members->if_contains("port")) {
      if (const std::int64_t* number = stored->if_int64(); number && *number >= 0 && *number <= 65535) {
        port = static_cast<std::uint16_t>(*number);
      } else if (const std::uint64_t* unsigned_number = stored->if_uint64();
                 unsigned_number && *unsigned_number <= 65535) {
        port = static_cast<std::uint16_t>(*unsigned_number);
      }
    }
  }
  const std::string base_path = entry_text(entry, "basePath").value_or("/");
  const std::string auth_type = entry_text(entry, "authType").value_or("none");
  std::string user_name = entry_text(entry, "username").value_or("");
  std::string password = entry_text(entry, "password").value_or("");
  auto prepared = parse_https_arguments(host, port, base_path, auth_type, user_name, password,
                                        entry_text(entry, "actions"), arguments, *operation);
  common::crypto::wipe_string(user_name);
  common::crypto::wipe_string(password);
  if (!prepared) return refused(std::string(https_argument_error_text(prepared.error())));
  if (access == "read" && is_modifying_https_operation(prepared->operation, prepared->method)) {
    return refused(std::string(kReadOnlyText));
  }
  return std::move(*prepared);
}

}  // namespace brackmoor::engine::secret_actions_unit
