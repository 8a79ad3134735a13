/*
 * Turns the shell's first message into a StartRequest and the session's services. run_bootstrap
 * goes step by step and ends at the first failure, so the order of the checks decides which error
 * is reported when several things are wrong. Members are moved out of the message where they are
 * secret or handed on whole, and the paths are checked for being present and absolute, not for
 * existing.
 */
#include "engine/bootstrap.h"

#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/base64.h"
#include "engine/link/engine_log.h"
#include "updates/runtime_descriptor.h"
#include "updates/update_error.h"

namespace brackmoor::engine {

namespace fs = std::filesystem;

namespace {

CoreError invalid(const char* text) { return CoreError::invalid(text); }

CoreError from_update_error(const updates::UpdateError& error) {
  return CoreError::invalid(updates::update_error_message(error));
}

// Moves the member out instead of copying it. An absent member gives JSON null, so the receiver
// cannot tell it from an explicit null.
bj::value take_whole(bj::object& message, std::string_view key) {
  auto found = message.find(key);
  if (found == message.end()) return nullptr;
  bj::value taken = std::move(found->value());
  message.erase(found);
  return taken;
}

}  // namespace

// Takes "masterKey" out of the message and decodes it; the Base64 text is
// wiped before it is released.
Result<std::optional<common::crypto::SecretBytes>> take_master_key(bj::object& message) {
  auto found = message.find("masterKey");
  if (found == message.end()) return std::nullopt;
  // Moved and erased before its type is checked, so the message no longer has the member on the
  // refusals either.
  bj::value taken = std::move(found->value());
  message.erase(found);
  if (taken.is_null()) return std::nullopt;
  if (!taken.is_string()) return std::unexpected(CoreError::invalid("Invalid native protection key."));
  bj::string& text = taken.get_string();
  auto decoded = common::text::base64_decode(std::string_view(text.data(), text.size()));
  // Runs before the result is looked at, so text that failed to decode is wiped too. The capacity
  // covers bytes past the string's current end.
  common::crypto::secure_zero(text.data(), text.capacity());
  if (!decoded) return std::unexpected(CoreError::invalid("Invalid native protection key."));
  return common::crypto::SecretBytes(std::move(*decoded));
}

Result<fs::path> read_bootstrap_path(const bj::object& message, std::string_view key) {
  auto text = common::json::string_member(message, key);
  if (!text || text->empty()) return std::unexpected(invalid("Incomplete native bootstrap."));
  fs::path path{std::string(*text)};
  // A relative path would depend on the engine's working directory.
  if (!path.is_absolute()) return std::unexpected(invalid("Native bootstrap paths must be absolute."));
  return path;
}

Task<Result<BootstrapResult>> run_bootstrap(DesktopLinkHandle& handle) {
  // Two layers to check: an empty outer result means the wait ran out, an empty inner one that the
  // link ended before a message came.
  auto first = co_await common::async::with_timeout(handle.inbound().pop(), kBootstrapWait);
  if (!first) co_return std::unexpected(invalid("Native bootstrap timed out."));
  if (!*first) co_return std::unexpected(invalid("Native host disconnected."));

  // Has to come before the reset, which destroys the item the message lives in.
  bj::object message = std::move((*first)->message);
  first->reset();  // returns the item's incoming-budget permits
  // A message without a "type" is refused here as well, since no value never equals "bootstrap".
  if (common::json::string_member(message, "type") != "bootstrap") {
    co_return std::unexpected(invalid("Expected native host bootstrap."));
  }

  auto master_key = take_master_key(message);
  if (!master_key) co_return std::unexpected(master_key.error());

  auto baseline_root = read_bootstrap_path(message, "baselineRoot");
  if (!baseline_root) co_return std::unexpected(baseline_root.error());
  auto profile = read_bootstrap_path(message, "profile");
  if (!profile) co_return std::unexpected(profile.error());

  // Starts as soon as the profile is known, ahead of the file reads below. The version may still
  // be missing here and is then passed as empty; it is refused further down.
  init_engine_log(*profile, common::json::string_member(message, "version").value_or(""));

  fs::path payload = *baseline_root / "payload";
  auto descriptor = updates::read_runtime_descriptor(*baseline_root / "native-runtime.json");
  if (!descriptor) co_return std::unexpected(from_update_error(descriptor.error()));

  auto key_file = common::os::read_bounded_file(*baseline_root / "payload/trust/update-public.pem",
                                                kTrustKeyFileLimit);
  if (!key_file) {
    const auto& failure = key_file.error();
    co_return std::unexpected(CoreError::storage(
        failure.kind == common::os::BoundedReadFailure::Io
            ? common::os::describe_error(failure.io)
            : failure.kind == common::os::BoundedReadFailure::Changed
                  ? "file changed while being read"
                  : "file is not regular or exceeds byte limit"));
  }

  // The payload path is not moved here, because the services below still need it.
  auto runtime = updates::build_update_runtime(*profile, payload, std::move(*descriptor), *key_file);
  if (!runtime) co_return std::unexpected(from_update_error(runtime.error()));
  auto shared_runtime = std::make_shared<const updates::UpdateRuntime>(std::move(*runtime));

  auto version = common::json::string_member(message, "version");
  if (!version || version->empty()) co_return std::unexpected(invalid("Native version missing."));

  auto root = read_bootstrap_path(message, "root");
  if (!root) co_return std::unexpected(root.error());
  auto executable = read_bootstrap_path(message, "executable");
  if (!executable) co_return std::unexpected(executable.error());

  // Filled only after the last check has passed, so a half-filled result is never returned.
  BootstrapResult result;
  result.request.root = std::move(*root);
  result.request.profile = std::move(*profile);
  result.request.executable = std::move(*executable);
  result.request.version = std::string(*version);
  result.request.master_key = std::move(*master_key);
  result.request.environment = take_whole(message, "environment");
  result.request.monitors = take_whole(message, "monitors");
  // Reads the version out of the request, so it must follow that assignment.
  result.services = std::make_shared<const DesktopSessionServices>(
      std::move(payload), result.request.version, std::move(shared_runtime));
  co_return result;
}

}  // namespace brackmoor::engine
