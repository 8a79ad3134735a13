/*
 * Turns raw text into vocabulary ids in three passes: normalize_text cleans and lower-cases,
 * split_words cuts the result into words and single symbols, and wordpiece_ids matches each word
 * against the model's vocabulary. tokenize chains them in that order. The later passes do no case
 * folding or clean-up of their own, so they expect normalised input. The model is only read, and
 * no state is kept between calls.
 */
#include "records/embedding/text_tokenizer.h"

#include "common/text/text.h"
#include "common/text/unicode_classes.h"
#include "records/embedding/potion_model.h"

namespace brackmoor::records {
namespace {

// Counted in characters, not bytes. Matching a word of n characters can take n(n+1)/2 look-ups, so
// this limit caps it at 5,050.
constexpr std::size_t kMaxWordCharacters = 100;
constexpr std::string_view kContinuationPrefix = "##";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

/// White space as the tokenizer sees it: the ASCII separators and the
/// characters with the White_Space property.
bool is_token_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || common::text::is_unicode_whitespace(c);
}

// Kana and Hangul lie outside these ranges, so they are not spaced apart and stay joined in runs
// like other letters.
bool is_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_word_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return common::text::is_alphabetic(c) || common::text::is_numeric_category(c);
}

}  // namespace

std::string normalize_text(std::string_view text, bool strip_accents) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = common::text::code_point_at(text, pos, length);
    const std::string_view bytes = text.substr(pos, length);
    pos += length;
    if (c == 0 || c == 0xFFFD) continue;
    // These three are controls too, so they must be tested before is_control, which would drop
    // them and join the words on either side. Vertical tab and form feed do meet that fate: "a",
    // U+000B, "b" becomes "ab".
    if (c == '\t' || c == '\n' || c == '\r') {
      cleaned.push_back(' ');
    } else if (is_control(c)) {
      continue;
    } else if (is_token_whitespace(c)) {
      cleaned.push_back(' ');
    } else if (is_ideograph(c)) {
      cleaned.push_back(' ');
      cleaned.append(bytes);
      cleaned.push_back(' ');
    } else {
      cleaned.append(bytes);
    }
  }
  std::string lowered = common::text::to_lower(cleaned);
  if (!strip_accents) return lowered;
  // Decomposing splits a letter from its accent, so the mark can be dropped alone: "É" is lowered
  // to "é", becomes "e" plus U+0301, and ends as "e".
  const std::string decomposed = common::text::to_nfd(lowered);
  std::string stripped;
  stripped.reserve(decomposed.size());
  for (std::size_t pos = 0; pos < decomposed.size();) {
    std::size_t length = 0;
    const char32_t c = common::text::code_point_at(decomposed, pos, length);
    if (!common::text::is_mark(c)) stripped.append(decomposed.substr(pos, length));
    pos += length;
  }
  return stripped;
}

std::vector<std::string> split_words(std::string_view normalized) {
  std::vector<std::string> words;
  std::string word;
  const auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t pos = 0; pos < normalized.size();) {
    std::size_t length = 0;
    const char32_t c = common::text::code_point_at(normalized, pos, length);
    const std::string_view bytes = normalized.substr(pos, length);
    pos += length;
    if (is_token_whitespace(c)) {
      end_word();
    } else if (is_word_character(c)) {
      word.append(bytes);
    } else {
      // The pending word goes out before the symbol to keep text order: "don't" gives "don", "'"
      // and "t".
      end_word();
      words.emplace_back(bytes);
    }
  }
  end_word();
  return words;
}

std::vector<std::uint32_t> wordpiece_ids(std::string_view word, const PotionModel& model) {
  // Byte offsets of the word's characters, and its end.
  std::vector<std::size_t> starts;
  starts.reserve(word.size() + 1);
  for (std::size_t pos = 0; pos < word.size();) {
    std::size_t length = 0;
    (void)common::text::code_point_at(word, pos, length);
    starts.push_back(pos);
    pos += length;
  }
  const std::size_t characters = starts.size();
  // The extra entry lets starts[end] be read when end equals the character count, so the last
  // piece needs no special case.
  starts.push_back(word.size());
  if (characters > kMaxWordCharacters) return {model.unknown_id};
  std::vector<std::uint32_t> ids;
  std::string candidate;
  for (std::size_t start = 0; start < characters;) {
    bool matched = false;
    // Tries the longest remaining piece first and shortens it by one character at a time. With
    // "play" and "##ing" as the only matching pieces, "playing" shrinks to "play", then start
    // moves to 4 and "##ing" matches at once.
    for (std::size_t end = characters; end > start; --end) {
      candidate.clear();
      if (start != 0) candidate.append(kContinuationPrefix);
      candidate.append(word.substr(starts[start], starts[end] - starts[start]));
      const auto found = model.vocabulary.find(candidate);
      if (found == model.vocabulary.end()) continue;
      ids.push_back(found->second);
      start = end;
      matched = true;
      break;
    }
    // Pieces already found are thrown away: a word is matched in full or becomes one unknown id.
    if (!matched) return {model.unknown_id};
  }
  return ids;
}

std::vector<std::uint32_t> tokenize(std::string_view text, const PotionModel& model) {
  std::vector<std::uint32_t> ids;
  for (const std::string& word : split_words(normalize_text(text, model.strip_accents))) {
    const std::vector<std::uint32_t> pieces = wordpiece_ids(word, model);
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  }
  return ids;
}

}  // namespace brackmoor::records
