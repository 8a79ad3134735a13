// One answer of the shell's URL schemes, as the web view is handed it.
#pragma once

#include <cstdint>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::shell {

/// The content type of bytes of no known kind.
inline constexpr std::string_view kOctetStreamType = "application/octet-stream";

struct SchemeResponse {
  std::uint16_t status = 200;  ///< the HTTP status
  /// Header names and values in the order they are set; "Content-Type"
  /// among them when the answer has a content type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  ///< the bytes of the answer

  /// The status with no header and an empty body.
  static SchemeResponse empty(std::uint16_t status) { return {status, {}, {}}; }
  friend bool operator==(const SchemeResponse&, const SchemeResponse&) = default;
};

}  // namespace brackmoor::shell
