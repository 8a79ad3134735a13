// Case mapping and normalisation, both through ICU's UTF-16 strings.
#include <algorithm>
#include <limits>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/errors/internal_failure.h"
#include "common/text/text.h"
#include "common/text/unicode_classes.h"

namespace brackmoor::common::text {
namespace {

// ICU replaces each ill-formed sequence by U+FFFD on the way in.
icu::UnicodeString from_utf8(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    fail_internal("text too long for ICU");
  }
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& unicode) {
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) fail_internal(std::string(what) + ": " + u_errorName(status));
}

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  // Fails only when ICU's data is missing from the build.
  check(status, "ICU NFC data unavailable");
  return *instance;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_letter_or_number(char32_t c) { return is_alphabetic(c) || is_numeric_category(c); }

std::string to_lower(std::string_view text) {
  // ASCII text maps letter for letter under the root locale; most chat text
  // is ASCII and need not make the round trip through UTF-16.
  if (is_ascii(text)) return ascii_lowered(text);
  // Full mapping: one character may become several ("İ" → "i̇"), and final
  // sigma depends on the letters around it.
  icu::UnicodeString unicode = from_utf8(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

void to_lower_into(std::string& out, std::string_view text) {
  if (!is_ascii(text)) {
    out = to_lower(text);
    return;
  }
  out.assign(text);
  for (char& c : out) c = ascii_lower(c);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString unicode = from_utf8(text);
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string to_nfc(std::string_view text) {
  // No ASCII character decomposes or combines: ASCII text is its own NFC
  // form, and names and paths (the runtime's inventory at every start among
  // them) need not load ICU's normaliser.
  if (is_ascii(text)) return std::string(text);
  const icu::Normalizer2& normalizer = nfc();
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = normalizer.normalize(from_utf8(text), status);
  check(status, "ICU NFC normalisation failed");
  return to_utf8(normalized);
}

bool is_nfc(std::string_view text) {
  // ICU would see U+FFFD in place of ill-formed bytes and answer for a
  // different text.
  if (!is_valid_utf8(text)) return false;
  if (is_ascii(text)) return true;
  const icu::Normalizer2& normalizer = nfc();
  const icu::UnicodeString unicode = from_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  // The quick check settles most texts; "maybe" needs the full check.
  const UNormalizationCheckResult quick = normalizer.quickCheck(unicode, status);
  check(status, "ICU NFC quick check failed");
  if (quick != UNORM_MAYBE) return quick == UNORM_YES;
  const bool normalized = normalizer.isNormalized(unicode, status);
  check(status, "ICU NFC check failed");
  return normalized;
}

}  // namespace brackmoor::common::text
