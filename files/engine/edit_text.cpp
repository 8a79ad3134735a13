/*
 * Checks the JSON arguments of the writing tools and works out an edited text in memory, without
 * touching a file. The argument functions hand back string views into the caller's JSON object, so
 * that object must outlive them. A replacement goes ahead only for a unique match, and its size is
 * checked before the new text is built.
 */
#include "files/engine/edit_text.h"

#include "common/text/text.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::files {

std::expected<std::string_view, FileError> write_content_argument(const boost::json::object& arguments) {
  const boost::json::value* content = arguments.if_contains("content");
  if (content == nullptr || !content->is_string() || content->get_string().size() > kWriteContentLimit) {
    return std::unexpected(FileError{kContentTooLargeText, FileErrorKind::SizeLimit});
  }
  return std::string_view(content->get_string());
}

std::expected<EditRequest, FileError> edit_request_argument(const boost::json::object& arguments) {
  const boost::json::value* old_text = arguments.if_contains("old_text");
  const boost::json::value* new_text = arguments.if_contains("new_text");
  // An empty new_text passes and deletes the match. An empty old_text is refused, since it would
  // match at every position.
  if (old_text == nullptr || !old_text->is_string() || old_text->get_string().empty() || new_text == nullptr ||
      !new_text->is_string()) {
    return std::unexpected(FileError{kEditArgumentsText, FileErrorKind::InvalidArgument});
  }
  EditRequest request{old_text->get_string(), new_text->get_string(), std::nullopt};
  const boost::json::value* expected = arguments.if_contains("expected_sha256");
  if (expected != nullptr && !expected->is_null()) {
    if (!expected->is_string()) return std::unexpected(FileError{kExpectedDigestTypeText, FileErrorKind::InvalidArgument});
    if (!expected->get_string().empty()) request.expected_sha256 = std::string_view(expected->get_string());
  }
  return request;
}

std::expected<std::string, FileError> replace_exactly_once(std::string_view text, std::string_view old_text,
                                                           std::string_view new_text) {
  const FileError not_once{kExactlyOnceText, FileErrorKind::MatchFailed};
  const std::size_t first = text.find(old_text);
  if (first == std::string_view::npos || old_text.empty()) return std::unexpected(not_once);
  // The second search starts one character after the first match begins, not after it ends, so
  // overlaps count: in "aaa", "aa" is found at 0 and again at 1, and the edit is refused.
  const std::size_t character = std::max<std::size_t>(1, common::text::utf8_sequence_length(text.substr(first)));
  if (text.find(old_text, first + character) != std::string_view::npos) return std::unexpected(not_once);

  // The subtraction cannot wrap, because old_text was found inside text: 10 bytes with 4 replaced
  // by 6 give 12.
  const std::size_t size = text.size() - old_text.size() + new_text.size();
  if (size > kWriteContentLimit) return std::unexpected(FileError{kEditResultTooLargeText, FileErrorKind::SizeLimit});
  std::string replaced;
  replaced.reserve(size);
  replaced.append(text.substr(0, first));
  replaced.append(new_text);
  replaced.append(text.substr(first + old_text.size()));
  return replaced;
}

}  // namespace brackmoor::files
