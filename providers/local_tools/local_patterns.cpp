#include "providers/local_tools/local_patterns.h"

#include "common/errors/internal_failure.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace brackmoor::providers {
namespace local_patterns {

constexpr std::size_t kPatternCount = 11;

constexpr std::array<std::string_view, kPatternCount> kPatternTexts = {
    R"((?i)\b(?:cannot|can't|unable|blocked|need your|need you to|implemented|created|fixed|tested|verified|passed|updated|found|checked|reviewed)\b)",
    R"((?i)\b(?:I(?:'ll| will)|we(?:'ll| will)|let(?:'s| us))\s+(?:[\w]+\s+){0,5}(?:read|inspect|review|create|implement|build|dive into|start|started|begin|make|run|edit|check)\b)",
    R"((?is)```(?:json)?\s*([\s\S]*?)```)",
    R"((?i)\b(?:without (?:using )?tools|do not use tools|don't use tools|just explain|only explain|example|plan only)\b)",
    R"((?i)^(?:please\s+|can you\s+|could you\s+)?(?:review|fix|implement|create|build|inspect|update|add|make|read|run|test|debug|modify)\b)",
    R"((?i)\b(?:files?|project|repository|repo|code|scripts?|function|app|effect|bug|tests?|calculator)\b)",
    R"((?i)[?]|\b(?:cannot|can't|unable|blocked|need your|need you to)\b)",
    R"((?i)ENOENT|not found|not a directory|MODULE_NOT_FOUND|Cannot find module|SyntaxError|declined|denied|outside.*project)",
    R"((?i)ENOENT|not found|not a directory)",
    R"((?i)qwen2[._-]?5[-_]?coder)",
    R"((?i)ENOENT|not found|not a directory)",
};

constexpr const char* kCompileFailureText = "static local protocol expression";

// ICU's own \b never falls between a letter and a following format
// character (a zero-width space, a direction mark), so "cannot\u200B" would
// hold no boundary after "cannot". The protocol's \b is the plain change
// between a word character and anything else; it is spelled out as that.
constexpr std::string_view kWordBoundary = R"((?:(?<=\w)(?!\w)|(?<!\w)(?=\w)))";

// Matching is bounded because model replies and tool results are outside
// input. ICU counts its time limit in steps of about ten thousand engine
// operations; a linear scan takes well under one step per 1,000 UTF-16
// units, so two per 1,000 plus a floor never cuts an ordinary search short
// while a pathological backtracking run ends after a fraction of a second
// per megabyte.
constexpr std::int64_t kTimeLimitFloor = 64;
constexpr std::int64_t kUnitsPerTimeStep = 500;
// The backtracking stack lives on the heap; this caps its memory.
constexpr std::int32_t kStackLimitBytes = 8 * 1024 * 1024;

std::string icu_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'b') {
        out += kWordBoundary;
      } else {
        out += text.substr(i, 2);
      }
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::unique_ptr<icu::RegexPattern> compile(std::string_view text) {
  const std::string form = icu_form(text);
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  // Only a line feed ends a line for ".", as the expressions are written.
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(form), UREGEX_UNIX_LINES, where, status));
  if (U_FAILURE(status) || pattern == nullptr) common::fail_internal(kCompileFailureText);
  return pattern;
}

const icu::RegexPattern& compiled(LocalPattern which) {
  static std::array<std::once_flag, kPatternCount> once;
  static std::array<std::unique_ptr<icu::RegexPattern>, kPatternCount> patterns;
  const auto index = static_cast<std::size_t>(which);
  std::call_once(once[index], [index] { patterns[index] = compile(kPatternTexts[index]); });
  return *patterns[index];
}

// One search over one text: its own matcher over its own UTF-16 copy, with
// the bounds set. A search that hits a bound stops for good.
class Search {
 public:
  Search(LocalPattern which, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return;
    input_ = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    matcher_.reset(compiled(which).matcher(input_, status));
    if (U_FAILURE(status)) {
      matcher_.reset();
      return;
    }
    const std::int64_t steps = kTimeLimitFloor + input_.length() / kUnitsPerTimeStep;
    matcher_->setTimeLimit(static_cast<std::int32_t>(std::min<std::int64_t>(steps, std::numeric_limits<std::int32_t>::max())),
                           status);
    matcher_->setStackLimit(kStackLimitBytes, status);
    if (U_FAILURE(status)) matcher_.reset();
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  bool next() {
    if (matcher_ == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher_->find(status);
    if (U_FAILURE(status)) {
      matcher_.reset();
      return false;
    }
    return found;
  }

  std::string group(std::int32_t number) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString part = matcher_->group(number, status);
    std::string out;
    if (U_SUCCESS(status)) part.toUTF8String(out);
    return out;
  }

 private:
  icu::UnicodeString input_;  // the matcher reads it in place
  std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace local_patterns

std::string_view local_pattern_text(LocalPattern pattern) {
  return local_patterns::kPatternTexts[static_cast<std::size_t>(pattern)];
}

bool local_pattern_matches(LocalPattern pattern, std::string_view text) {
  local_patterns::Search search(pattern, text);
  return search.next();
}

bool any_fenced_json_body(std::string_view text, const std::function<bool(std::string_view body)>& visit) {
  // A block needs two fences that do not overlap. Most texts (every earlier
  // answer of a chat is looked at in each round) hold none, and are passed
  // over without the expression and the text's UTF-16 copy.
  constexpr std::string_view kFence = "```";
  const std::size_t opening = text.find(kFence);
  if (opening == std::string_view::npos || text.find(kFence, opening + kFence.size()) == std::string_view::npos) {
    return false;
  }
  local_patterns::Search search(LocalPattern::fenced_json, text);
  while (search.next()) {
    if (visit(search.group(1))) return true;
  }
  return false;
}

bool qwen_coder_model(std::string_view model_id) {
  return local_pattern_matches(LocalPattern::qwen_coder_model, model_id);
}

}  // namespace brackmoor::providers
