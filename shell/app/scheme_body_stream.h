// The stream a URL scheme's answer body is handed to the web view in.
#pragma once

#include <cstddef>

typedef struct _GBytes GBytes;
typedef struct _GInputStream GInputStream;

namespace brackmoor::shell {

/// Most bytes one read of a body stream gives. The web view reads a
/// scheme's stream 8 KiB at a time and sends each read to the page's
/// process as one message; a message past 4 KiB travels in a shared memory
/// segment of its own, created, mapped and unmapped for it, which on a
/// virtual machine costs far more than the bytes. Reads a little under
/// 4 KiB travel inline on the socket: a 1 MiB image loads about three
/// times faster.
inline constexpr std::size_t kSchemeBodyReadBytes = 3840;

/// A memory stream over `bytes` (referenced, not copied) whose reads give
/// at most kSchemeBodyReadBytes each. The caller owns the stream.
GInputStream* new_scheme_body_stream(GBytes* bytes);

}  // namespace brackmoor::shell
