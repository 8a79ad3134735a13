/*
 * Checks two decisions about the Codex sandbox: which settings an access level leads to, and
 * whether an RPC error means that the server lacks the method asked for. The settings come in
 * three parts, for the thread, the configuration and the turn, each compared as exact JSON text,
 * so member order counts too. The error check tells a server without the method from a request
 * that failed for another reason.
 */
#include "providers/codex/codex_profiles.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::providers {
namespace {

struct SandboxCase {
  std::string name;
  NativeAccess access;
  bool tools_offered;
  // With profiles, the thread names a profile, config_entries defines it and the turn adds
  // nothing. Without them, the thread gets a sandbox word, config_entries stays empty and the turn
  // carries the policy.
  bool profiles_supported;
  std::string thread_params;
  std::string config_entries;
  std::string turn_params;
};

TEST(CodexSandbox, CodexWritesByItselfOnlyAtFullAccessWithTools) {
  // The two profiles differ in their name, in the access to the project folder and in the network
  // setting; both give ":root" read access.
  const std::string write_profile =
      R"({"permissions":{"brackmoor-project-write":{"filesystem":{":root":"read","/work/My Project/":"write"},"network":{"enabled":true}}},"default_permissions":"brackmoor-project-write"})";
  const std::string read_profile =
      R"({"permissions":{"brackmoor-project-readonly":{"filesystem":{":root":"read","/work/My Project/":"read"},"network":{"enabled":false}}},"default_permissions":"brackmoor-project-readonly"})";
  const std::string write_policy =
      R"({"sandboxPolicy":{"type":"workspaceWrite","writableRoots":["/work/My Project/"],"readOnlyAccess":{"type":"fullAccess"},"networkAccess":true}})";
  const std::string read_policy =
      R"({"sandboxPolicy":{"type":"readOnly","access":{"type":"fullAccess"},"networkAccess":false}})";
  const SandboxCase cases[] = {
      {"profiles, write", NativeAccess::Full, true, true, R"({"permissions":"brackmoor-project-write"})", write_profile,
       "{}"},
      {"profiles, read only", NativeAccess::Read, true, true, R"({"permissions":"brackmoor-project-readonly"})",
       read_profile, "{}"},
      {"no profiles, write", NativeAccess::Full, true, false, R"({"sandbox":"workspace-write"})", "{}", write_policy},
      {"no profiles, read only", NativeAccess::Ask, true, false, R"({"sandbox":"read-only"})", "{}", read_policy},
      {"workspace with tools stays read only", NativeAccess::Workspace, true, true,
       R"({"permissions":"brackmoor-project-readonly"})", read_profile, "{}"},
      {"full without tools stays read only", NativeAccess::Full, false, false, R"({"sandbox":"read-only"})", "{}",
       read_policy},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The folder is a member name exactly as given: spaces, case and the trailing slash kept.
    const auto settings = codex_sandbox_settings(row.access, row.tools_offered, "/work/My Project/", row.profiles_supported);
    EXPECT_EQ(common::json::to_string(settings.thread_params), row.thread_params);
    EXPECT_EQ(common::json::to_string(settings.config_entries), row.config_entries);
    EXPECT_EQ(common::json::to_string(settings.turn_params), row.turn_params);
  }
}

TEST(CodexUnsupportedMethod, KnowsTheServersWaysOfSayingSo) {
  // Code -32601 is enough, whatever the message says. Other codes, or none, need a phrase such as
  // "unknown method" or "method not found", in upper or lower case. "unknown variant" counts with
  // -32600 but not with -32602. A timeout and an exited server are other failures, so they give
  // false.
  const std::pair<CodexRpcError, bool> cases[] = {
      {{-32601, "permissionProfile/list: whatever"}, true},
      {{std::nullopt, "permissionProfile/list: Unknown Method"}, true},
      {{-32000, "permissionProfile/list: METHOD NOT FOUND here"}, true},
      // The app server's own refusal of a method it does not know.
      {{-32600, "permissionProfile/list: Invalid request: unknown variant `permissionProfile/list`, expected one of"},
       true},
      {{-32602, "permissionProfile/list: unknown variant `x`"}, false},
      {{-32000, "Unsupported request: PermissionProfile/list"}, true},
      // "unsupported" counts only before the first "permissionprofile".
      {{-32000, "permissionProfile/list: unsupported"}, false},
      {{-32000, "unsupported profile"}, false},
      {{-32000, "permissionprofile is unsupported"}, false},
      {{-32600, "permissionProfile/list: invalid params"}, false},
      {{std::nullopt, "Codex permissionProfile/list timed out."}, false},
      {{std::nullopt, "Codex App Server exited."}, false},
  };
  for (const auto& [error, unsupported] : cases) {
    SCOPED_TRACE(error.message);
    EXPECT_EQ(is_unsupported_method_error(error), unsupported);
  }
}

}  // namespace
}  // namespace brackmoor::providers
