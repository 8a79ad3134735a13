#include "records/chat_search/memory_text.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "common/text/unicode_classes.h"

namespace brackmoor::records {

namespace {
/// The most room kept between scorings for the lowered text.
constexpr std::size_t kKeptLoweredBytes = 64 * 1024;
}  // namespace

std::string normalized_text_hash(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = common::text::code_point_at(text, pos, length);
    if (common::text::is_unicode_whitespace(c)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(text.substr(pos, length));
    }
    pos += length;
  }
  return common::crypto::sha256_hex(common::text::to_lower(joined));
}

float term_coverage(const std::vector<std::string>& terms, std::string_view text) {
  if (terms.empty()) return 0.0F;
  // Every chunk of a chat is scored in each search: its lowered text goes
  // into the thread's own buffer, not a string of its own.
  thread_local std::string lowered;
  common::text::to_lower_into(lowered, text);
  std::size_t found = 0;
  for (const auto& term : terms) {
    if (lowered.find(term) != std::string::npos) ++found;
  }
  // A buffer grown by an unusually long text is not kept.
  if (lowered.capacity() > kKeptLoweredBytes) std::string().swap(lowered);
  return static_cast<float>(found) / static_cast<float>(terms.size());
}

}  // namespace brackmoor::records
