// The "brackmoor-image" scheme: the answer built from the engine's reply to
// an "asset" call.
#pragma once

#include <boost/json/fwd.hpp>

#include "shell/pages/scheme_response.h"

namespace brackmoor::shell {

/// The answer when the "asset" call failed, or the request was not let
/// through to the engine: 503, no header, empty body.
SchemeResponse engine_asset_failure();

/// The answer from the engine's reply value, read as an object ("status",
/// "mime", "data"; a value of another kind reads as if every member were
/// absent). The answer carries "Cache-Control": "no-store" and
/// "Content-Type". The status is the low 16 bits of a non-negative integer
/// (200 otherwise); one outside 100–599 cannot form an answer and gives
/// engine_asset_failure(). A "mime" that is not text, or holds a control or
/// non-ASCII character, gives "application/octet-stream". "data" that is
/// not strict Base64 gives an empty body.
SchemeResponse engine_asset_response(const boost::json::value& reply);

}  // namespace brackmoor::shell
