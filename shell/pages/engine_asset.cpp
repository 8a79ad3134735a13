/*
 * Builds the web view's answer from the status, type and Base64 data in an engine reply. The
 * status is settled first, since an unusable one replaces the whole answer with the fixed failure;
 * a bad type or bad data only falls back to a default and leaves the rest standing.
 */
#include "shell/pages/engine_asset.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/text/base64.h"

namespace brackmoor::shell {

namespace {

/// A header value the web view can carry: printable ASCII only.
bool is_plain_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // 0x7F is DEL, a control character, so the last byte accepted is '~' (0x7E).
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

}  // namespace

SchemeResponse engine_asset_failure() { return SchemeResponse::empty(503); }

SchemeResponse engine_asset_response(const boost::json::value& reply) {
  namespace json = common::json;
  const boost::json::object* object = reply.if_object();
  const auto member = [object](std::string_view key) -> const boost::json::value* {
    return object == nullptr ? nullptr : object->if_contains(key);
  };

  std::uint16_t status = 200;
  if (const std::optional<std::uint64_t> given = json::as_u64_id(member("status"))) {
    // Masking comes before the range check: 65,736 becomes 200 and passes, while 65,536 becomes 0
    // and fails.
    status = static_cast<std::uint16_t>(*given & 0xFFFF);
  }
  if (status < 100 || status > 599) return engine_asset_failure();

  // Views the constant or text inside the reply; the header below takes a copy, so the answer can
  // outlive the reply.
  std::string_view content_type = kOctetStreamType;
  if (const boost::json::value* mime = member("mime"); mime != nullptr && mime->is_string()) {
    const std::string_view text = mime->get_string();
    if (is_plain_header_value(text)) content_type = text;
  }

  SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Content-Type", std::string(content_type));
  if (const boost::json::value* data = member("data"); data != nullptr && data->is_string()) {
    if (auto bytes = common::text::base64_decode(data->get_string())) {
      response.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
  }
  return response;
}

}  // namespace brackmoor::shell
