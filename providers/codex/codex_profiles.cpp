/*
 * Builds the JSON that sets Codex's sandbox and asks the server which of the two dialects it
 * speaks. The probe's yes or no fits the flag codex_sandbox_settings takes, which then fills
 * either the config entries and thread params, or the thread and turn params. One write flag
 * drives both dialects, so write access to the project folder and network access change together.
 * An unknown-method error counts as a plain no, while other failures reach the caller as errors.
 */
#include "providers/codex/codex_profiles.h"

#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

constexpr std::int64_t kMethodNotFoundCode = -32601;
constexpr std::int64_t kInvalidRequestCode = -32600;

bj::object full_read_access() {
  bj::object access;
  access["type"] = "fullAccess";
  return access;
}

// Defines one named profile and selects it: the key under "permissions" and the value of
// "default_permissions" must be the same name. Without write, the project folder's entry equals
// the one for ":root", and the network is off.
bj::object profile_entries(std::string_view profile, bool write, std::string_view project_folder) {
  bj::object filesystem;
  filesystem[":root"] = "read";
  filesystem[project_folder] = write ? "write" : "read";
  bj::object network;
  network["enabled"] = write;
  bj::object definition;
  definition["filesystem"] = std::move(filesystem);
  definition["network"] = std::move(network);
  bj::object permissions;
  permissions[profile] = std::move(definition);
  bj::object entries;
  entries["permissions"] = std::move(permissions);
  entries["default_permissions"] = profile;
  return entries;
}

bj::object sandbox_policy(bool write, std::string_view project_folder) {
  bj::object policy;
  if (write) {
    policy["type"] = "workspaceWrite";
    policy["writableRoots"] = bj::array{bj::value(project_folder)};
    policy["readOnlyAccess"] = full_read_access();
    policy["networkAccess"] = true;
  } else {
    policy["type"] = "readOnly";
    policy["access"] = full_read_access();
    policy["networkAccess"] = false;
  }
  return policy;
}

}  // namespace

CodexSandboxSettings codex_sandbox_settings(NativeAccess access, bool tools_offered, std::string_view project_folder,
                                            bool profiles_supported) {
  // Below full, every write goes through the engine's tools and their checks.
  const bool write = tools_offered && access == NativeAccess::Full;
  CodexSandboxSettings settings;
  if (profiles_supported) {
    const std::string_view profile = write ? kCodexWriteProfile : kCodexReadOnlyProfile;
    settings.config_entries = profile_entries(profile, write, project_folder);
    settings.thread_params["permissions"] = profile;
  } else {
    // The thread's mode and each turn's policy state the same access in two spellings, so both
    // must come from the same flag.
    settings.thread_params["sandbox"] = write ? "workspace-write" : "read-only";
    settings.turn_params["sandboxPolicy"] = sandbox_policy(write, project_folder);
  }
  return settings;
}

bool is_unsupported_method_error(const CodexRpcError& error) {
  if (error.code == kMethodNotFoundCode) return true;
  const std::string lowered = common::text::to_lower(error.message);
  if (lowered.find("unknown method") != std::string::npos || lowered.find("method not found") != std::string::npos) {
    return true;
  }
  // The app server refuses a method it does not know as an invalid request.
  if (error.code == kInvalidRequestCode && lowered.find("unknown variant") != std::string::npos) return true;
  // Compares the first place of each word in the lowered text: "Unsupported method
  // permissionProfile/list" gives 0 and 19, so it matches, while the reverse order does not.
  const std::size_t unsupported = lowered.find("unsupported");
  if (unsupported == std::string::npos) return false;
  const std::size_t profile = lowered.find("permissionprofile");
  return profile != std::string::npos && unsupported < profile;
}

common::async::Task<std::expected<bool, ProviderError>> probe_codex_permission_profiles(
    std::shared_ptr<CodexSession> session, std::string project_folder) {
  bj::object params;
  params["cwd"] = std::move(project_folder);
  CodexRpcResult reply = co_await send_codex_request(std::move(session), "permissionProfile/list", std::move(params));
  if (!reply) {
    if (is_unsupported_method_error(reply.error())) co_return false;
    co_return std::unexpected(classify_codex_rpc_error(reply.error()));
  }
  const bj::object* object = reply->if_object();
  const bj::value* data = object ? object->if_contains("data") : nullptr;
  // An empty "data" array still means yes, as only its type is checked.
  co_return data != nullptr && data->is_array();
}

}  // namespace brackmoor::providers
