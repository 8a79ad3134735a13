// The model's WordPiece tokenizer: normalisation (BERT's clean-up, spaced
// ideographs, full lower case, accents removed when the model says so),
// words split at white space and around symbols, and greedy longest-match
// pieces with "##" continuations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

struct PotionModel;

/// The normalised text: NUL and U+FFFD dropped, TAB, LF and CR as spaces,
/// other controls dropped, other white space as spaces, each ideograph
/// between two spaces, lower-cased; decomposed with its marks dropped when
/// `strip_accents`.
std::string normalize_text(std::string_view text, bool strip_accents);

/// The words of a normalised text: runs of letters and digits split at white
/// space, every other character a word of its own.
std::vector<std::string> split_words(std::string_view normalized);

/// The token ids of one word: the greedy longest vocabulary pieces from the
/// left ("##" after the first), or "[UNK]" alone when a piece is missing or
/// the word has more than 100 characters.
std::vector<std::uint32_t> wordpiece_ids(std::string_view word, const PotionModel& model);

/// The token ids of a text, special ones included.
std::vector<std::uint32_t> tokenize(std::string_view text, const PotionModel& model);

}  // namespace brackmoor::records
