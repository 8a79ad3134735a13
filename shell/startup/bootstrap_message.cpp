/*
 * Gathers the start-up facts into one JSON object and serialises it as a single string. Paths are
 * checked first, through path_text, and the first one that is not UTF-8 ends the build with an
 * error. The key is copied into the object only after that and is overwritten there once the text
 * exists.
 */
#include "shell/startup/bootstrap_message.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace brackmoor::shell {

namespace bootstrap_message_detail {

// The returned view points into the path's own storage, so the path must outlive it and stay
// unchanged.
std::expected<std::string_view, std::string> path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!common::text::is_valid_utf8(native))
    return std::unexpected(fmt::format(fmt::runtime(kPathNotUtf8Text), common::text::to_valid_utf8_lossy(native)));
  return std::string_view(native);
}

}  // namespace bootstrap_message_detail

std::expected<std::string, std::string> build_bootstrap_line(const BootstrapInputs& inputs) {
  using bootstrap_message_detail::path_text;
  boost::json::object message;
  const std::pair<const char*, const std::filesystem::path*> paths[] = {
      {"root", &inputs.root},
      {"profile", &inputs.profile},
      {"executable", &inputs.executable},
      {"baselineRoot", &inputs.baseline_root},
  };
  // This loop runs before the key is added, so its early return never leaves a copy of the key in
  // message.
  for (const auto& [name, path] : paths) {
    auto text = path_text(*path);
    if (!text) return std::unexpected(std::move(text.error()));
    message[name] = *text;
  }
  message["type"] = "bootstrap";
  message["version"] = inputs.version;
  message["packaged"] = true;
  message["hostPid"] = inputs.host_pid;
  // A null pointer and an empty optional both become JSON null, so the member is present either
  // way.
  if (inputs.master_key != nullptr && inputs.master_key->has_value())
    message["masterKey"] = **inputs.master_key;
  else
    message["masterKey"] = nullptr;
  message["monitors"] = inputs.monitors != nullptr ? *inputs.monitors : boost::json::value(boost::json::array());
  message["environment"] =
      inputs.environment != nullptr ? *inputs.environment : boost::json::value(boost::json::object());
  std::string line = common::json::to_sorted_string(message);
  // The tree's copy of the key goes before the tree is released.
  if (auto* key = message.if_contains("masterKey"); key != nullptr && key->is_string()) {
    // Taken by reference so that the wipe hits the object's own bytes; a copy would leave them in
    // memory.
    auto& text = key->get_string();
    common::crypto::wipe_bytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  }
  return line;
}

}  // namespace brackmoor::shell
