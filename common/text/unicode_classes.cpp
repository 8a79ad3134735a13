/*
 * Reads characters out of UTF-8 text, tests them against ICU's Unicode tables and decomposes whole
 * texts to NFD. The predicates take a code point such as code_point_at returns, so a caller can
 * decode, classify, then advance by the reported length. ICU failures and oversized input in
 * to_nfd go to fail_internal.
 */
#include "common/text/unicode_classes.h"

#include "common/errors/internal_failure.h"
#include "common/text/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>

namespace brackmoor::common::text {

char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t& length) {
  length = utf8_sequence_length(text.substr(pos));
  if (length == 0) {
    // Length 1 instead of 0 lets a loop that advances by `length` make progress over bad bytes.
    // `pos == text.size()` also lands here, so such a loop must test for the end itself.
    length = 1;
    return U'\uFFFD';
  }
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (length == 1) return lead;
  // The mask strips the length marker from the lead byte: for E2 82 AC, 0x7F >> 3 is 0x0F, giving
  // 0x2, then 0x82, then U+20AC.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return c;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_numeric_category(char32_t c) {
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_mark(char32_t c) {
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK || category == U_ENCLOSING_MARK;
}

std::string to_nfd(std::string_view text) {
  // ICU takes a signed 32-bit length, so the casts below depend on this bound.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    fail_internal("text too long for ICU");
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  // Fails only when ICU's data is missing from the build.
  if (U_FAILURE(status)) fail_internal(std::string("ICU NFD data unavailable: ") + u_errorName(status));
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString normalized = normalizer->normalize(input, status);
  if (U_FAILURE(status)) fail_internal(std::string("ICU NFD normalisation failed: ") + u_errorName(status));
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

}  // namespace brackmoor::common::text
