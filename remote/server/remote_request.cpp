/*
 * Finds headers by a linear search that ignores ASCII case; the view header() returns points into
 * the request's own headers, so it is valid only while they stay unchanged.
 */
#include "remote/server/remote_request.h"

#include "common/text/text.h"

namespace brackmoor::remote {

std::optional<std::string_view> RemoteRequest::header(std::string_view name) const {
  for (const common::http::Header& entry : headers) {
    if (common::text::ascii_iequals(entry.name, name)) return std::string_view(entry.value);
  }
  return std::nullopt;
}

std::size_t RemoteRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const common::http::Header& entry : headers) {
    if (common::text::ascii_iequals(entry.name, name)) ++count;
  }
  return count;
}

}  // namespace brackmoor::remote
