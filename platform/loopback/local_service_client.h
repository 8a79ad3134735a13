// The strict HTTP/1.1 client of the two local model services at their fixed
// loopback endpoints: one GET with "Connection: close", a 200 answer framed
// by Content-Length or chunked coding, byte limits at every step, the
// service's close awaited, and the body parsed as JSON.
//
// It has no timer of its own: the caller bounds it in time (dropping the
// call closes its connection) and stops it through the cancel flag, which
// every wait races.
#pragma once

#include "common/async/task.h"
#include "platform/cancel/cancel_flag.h"
#include "platform/cancel/operation_error.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::platform {

/// The Ollama server's endpoint.
inline constexpr std::string_view kOllamaEndpoint = "127.0.0.1:11434";
/// The Zeredazad local inference service's endpoint.
inline constexpr std::string_view kZeredazadEndpoint = "127.0.0.1:10100";

/// The client's limits.
inline constexpr std::size_t kLocalServiceReadSize = 8'192;
inline constexpr std::uint64_t kLocalServiceMaxReceived = 8'404'992;
inline constexpr std::size_t kLocalServiceMaxHeaderBytes = 16'384;
inline constexpr std::uint64_t kLocalServiceMaxBody = 2'097'152;
inline constexpr std::size_t kLocalServiceMaxChunkLine = 128;
inline constexpr std::size_t kLocalServiceMaxTrailerHeld = 16'384;
inline constexpr std::size_t kLocalServiceJsonDepth = 128;

/// GETs `path` from `endpoint` (exactly one of the two above) and returns
/// the body's JSON value (members in their order). `authorization`, when
/// given, is sent as the Authorization header; it never appears in an
/// error. Errors: Cancelled when the flag wins; Invalid "Discovery response
/// …" and the two request checks; Unavailable "Local service …".
common::async::Task<OperationResult<boost::json::value>> get_local_service_json(
    std::string endpoint, std::string path, std::optional<std::string> authorization, CancelFlag cancel);

}  // namespace brackmoor::platform
