// The client's failure texts: the steps a failure names and the display
// text of an I/O error (the system's, OpenSSL's or the parser's).
#pragma once

#include "common/http/http_client.h"

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::http::detail {

/// The outermost cause of every failed send.
inline constexpr std::string_view kRequestFailed = "request failed";
/// The outermost cause of every failed body read.
inline constexpr std::string_view kResponseBodyFailed = "response body failed";

/// The display text of `error`: the system's message, OpenSSL's reason
/// without the library's name, or the client's wording of a closed stream.
std::string describe_error(const boost::system::error_code& error);

/// Whether `error` means the peer closed the stream (end of file, or a TLS
/// stream closed without its close notification).
bool is_end_of_stream(const boost::system::error_code& error);

/// A failure with `causes`, outermost first.
HttpError http_error(std::vector<std::string> causes);
/// A failure with `causes` and then the text of `error` as the innermost
/// cause; a time-out reported by the system sets `timed_out`.
HttpError http_error(std::vector<std::string> causes, const boost::system::error_code& error);

/// Rethrows a cancellation: the operation was abandoned by its caller's race.
void throw_if_aborted(const boost::system::error_code& error);

}  // namespace brackmoor::common::http::detail
