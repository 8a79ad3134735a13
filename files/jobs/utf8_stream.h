// Decoding a byte stream that arrives in chunks as UTF-8: a character split
// between two chunks is decoded once, whole.
#pragma once

#include <string>
#include <string_view>

namespace brackmoor::files {

/// One stream's decoder: at most three bytes of a started character wait
/// between chunks.
class Utf8StreamDecoder {
 public:
  /// The text `chunk` completes after the bytes still pending: every
  /// ill-formed sequence (each maximal subpart) becomes one U+FFFD, and a
  /// character the chunk ends in the middle of waits for the next chunk.
  std::string decode(std::string_view chunk);
  /// At the end of the stream: one U+FFFD when a started character is still
  /// pending, else nothing.
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace brackmoor::files
