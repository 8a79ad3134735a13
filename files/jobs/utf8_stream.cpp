#include "files/jobs/utf8_stream.h"

#include "common/text/text.h"

namespace brackmoor::files {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// The length of a well-formed sequence that `lead` starts, 0 for a byte
/// that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

/// Whether `second` may follow `lead` in a well-formed sequence.
bool second_byte_fits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

/// How many bytes at the end of `bytes` begin a well-formed character that
/// is not complete yet (0 to 3).
std::size_t incomplete_tail(std::string_view bytes) {
  for (std::size_t tail = 1; tail <= 3 && tail <= bytes.size(); ++tail) {
    const std::string_view start = bytes.substr(bytes.size() - tail);
    const auto lead = static_cast<unsigned char>(start[0]);
    const std::size_t needed = sequence_length(lead);
    if (needed == 0) {
      // A continuation byte: the lead may stand further back.
      if ((lead & 0xC0) == 0x80) continue;
      return 0;
    }
    if (needed <= tail) return 0;
    if (tail >= 2 && !second_byte_fits(lead, static_cast<unsigned char>(start[1]))) return 0;
    if (tail == 3 && (static_cast<unsigned char>(start[2]) & 0xC0) != 0x80) return 0;
    return tail;
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view chunk) {
  if (chunk.empty()) return {};
  std::string_view bytes = chunk;
  std::string joined;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(chunk);
    bytes = joined;
  }
  const std::size_t tail = incomplete_tail(bytes);
  std::string text = common::text::to_valid_utf8_lossy(bytes.substr(0, bytes.size() - tail));
  pending_.assign(bytes.substr(bytes.size() - tail));
  return text;
}

std::string Utf8StreamDecoder::finish() {
  if (pending_.empty()) return {};
  pending_.clear();
  return std::string(kReplacementCharacter);
}

}  // namespace brackmoor::files
