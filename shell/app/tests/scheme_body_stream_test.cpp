#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/app/scheme_body_stream.h"

namespace brackmoor::shell {
namespace {

// A body read back through `read`, each read asking for 8 KiB as the web
// view does: the bytes in order, and no read larger than the cap.
template <typename Read>
std::string read_back(const std::string& body, Read read) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = new_scheme_body_stream(bytes);
  g_bytes_unref(bytes);  // the stream holds its own reference
  std::string out;
  std::vector<char> buffer(8192);
  for (;;) {
    const gssize count = read(stream, buffer);
    EXPECT_GE(count, 0);
    EXPECT_LE(static_cast<std::size_t>(count), kSchemeBodyReadBytes);
    if (count <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(count));
  }
  g_object_unref(stream);
  return out;
}

TEST(SchemeBodyStream, GivesTheWholeBodyInOrderInCappedReads) {
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  const std::string bodies[] = {"", "x", std::string(kSchemeBodyReadBytes, 'a'), body};
  for (const std::string& expected : bodies) {
    SCOPED_TRACE(expected.size());
    EXPECT_EQ(read_back(expected,
                        [](GInputStream* stream, std::vector<char>& buffer) {
                          return g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, nullptr);
                        }),
              expected);
    // The web view's asynchronous reads of a pollable stream read without blocking.
    EXPECT_EQ(read_back(expected,
                        [](GInputStream* stream, std::vector<char>& buffer) {
                          return g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream),
                                                                          buffer.data(), buffer.size(), nullptr,
                                                                          nullptr);
                        }),
              expected);
  }
}

}  // namespace
}  // namespace brackmoor::shell
