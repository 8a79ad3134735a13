// The "brackmoor" scheme: the front end's files, read from the front-end
// folder for every request. A request names a file by a relative path that
// stays below the folder after every link is resolved; anything else is
// 404 with an empty body, and the reason is not told.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/pages/scheme_response.h"

namespace brackmoor::shell {

/// The path part of a request URI: after the scheme and host, without query
/// and fragment; "/" when empty.
std::string_view request_path(std::string_view request_uri);

/// The relative path that a request path names below the front-end folder,
/// its components joined by "/", or nothing when the request must fail: the
/// percent-decoded path is not valid UTF-8 or holds a NUL; after its leading
/// "/" characters its first component is a drive ("C:"), begins with "\" or
/// is "."; or any component is "..". "/" and "\" both separate; empty
/// components and later "." components are skipped.
std::optional<std::string> frontend_relative_path(std::string_view path);

/// The content type of a front-end file by the extension of its name
/// (exact, case-sensitive); "application/octet-stream" for the rest.
std::string_view frontend_content_type(std::string_view file_name);

/// The answer to a "brackmoor" request: 200 with "Content-Type" and the
/// file's bytes when the request names a readable regular file whose
/// canonical path lies inside the canonical `frontend_root`; otherwise 404,
/// no header, empty body (an empty root: nothing is served yet).
SchemeResponse frontend_response(const std::filesystem::path& frontend_root, std::string_view request_uri);

}  // namespace brackmoor::shell
