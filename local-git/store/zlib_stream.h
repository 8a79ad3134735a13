// One zlib stream per loose object: deflated at level 6, inflated with an
// output cap so a hostile stream cannot grow past it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "local-git/store/local_git_error.h"

namespace brackmoor::local_git {

/// `header` then `payload` as one zlib stream (RFC 1950) at level 6.
std::expected<std::string, LocalGitError> deflate_object(std::string_view header,
                                                         std::string_view payload);

/// Inflates exactly one zlib stream that fills `stored`, producing fewer
/// than `cap` bytes: reaching `cap` is LimitExceeded, a broken or truncated
/// stream or bytes after its end Corrupt.
std::expected<std::string, LocalGitError> inflate_object(std::string_view stored, std::size_t cap);

}  // namespace brackmoor::local_git
