/*
 * Turns a CommitInfo into the text payload of a git commit and reads such payloads back, for a
 * narrow form: one tree, at most one parent, and one identity serving as author and committer.
 * encode_commit validates its input before it writes a byte. parse_commit splits headers from
 * message, reads the headers line by line with parse_signature for the identities, and checks last
 * that the required ones were present. The kind of error tells the cases apart: invalid_input for
 * a caller's fields, corrupt for a malformed payload, unsupported for forms outside this subset,
 * and limit_exceeded for size.
 */
#include "local-git/store/commit_object.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text/text.h"
#include "common/text/control_characters.h"
#include "local-git/store/loose_object.h"

namespace brackmoor::local_git {

namespace {
// The placeholder takes the field's name, so a bad email reads "author email is empty, too long,
// ...".
constexpr std::string_view kAuthorFieldText = "{} is empty, too long, or contains a header delimiter";
constexpr std::string_view kSurroundingWhitespaceText = "author fields cannot have surrounding whitespace";
constexpr std::string_view kNewMessageText = "commit message is empty or exceeds the supported format";
constexpr std::string_view kTimezoneRangeText = "timezone offset is outside the supported range";
constexpr std::string_view kCommitPayloadTooLargeText = "commit object exceeds the size limit";
constexpr std::string_view kNoSeparatorText = "commit has no header/message separator";
constexpr std::string_view kHeadersNotUtf8Text = "commit headers are not UTF-8";
constexpr std::string_view kMessageNotUtf8Text = "non-UTF-8 commit messages are unsupported";
constexpr std::string_view kStoredMessageText = "commit message is invalid or too large";
constexpr std::string_view kMultipleTreesText = "commit has multiple tree headers";
constexpr std::string_view kMergeText = "merge commits are not supported";
constexpr std::string_view kMultipleAuthorsText = "commit has multiple author headers";
constexpr std::string_view kMultipleCommittersText = "commit has multiple committer headers";
constexpr std::string_view kUnknownHeaderText = "unknown commit header is not supported";
constexpr std::string_view kInvalidIdText = "commit contains an invalid object ID";
constexpr std::string_view kNoTreeText = "commit has no tree";
constexpr std::string_view kNoAuthorText = "commit has no author";
constexpr std::string_view kNoCommitterText = "commit has no committer";
constexpr std::string_view kSeparateIdentitiesText =
    "separate author and committer identities are not supported";
constexpr std::string_view kNoTimezoneText = "identity has no timezone";
constexpr std::string_view kNoTimestampText = "identity has no timestamp";
constexpr std::string_view kBadTimestampText = "identity timestamp is invalid";
constexpr std::string_view kBadTimezoneText = "identity timezone is invalid";
constexpr std::string_view kTimezoneOutOfRangeText = "identity timezone is out of range";
constexpr std::string_view kNoEmailDelimiterText = "identity has no email delimiter";
constexpr std::string_view kMalformedIdentityText = "identity is malformed";
constexpr std::string_view kInvalidIdentityFieldsText = "identity contains invalid fields";
// Both limits count bytes, so text outside ASCII reaches them with fewer characters.
constexpr std::size_t kMaxAuthorField = 512;
constexpr std::size_t kMaxCommitMessage = 65'536;
constexpr int kMinutesPerDay = 1440;

// Decodes the character whose lead byte is at `at`, which must be inside the text. The text must
// already be valid UTF-8, as nothing is checked here. For E2 80 83 the lead gives 2, the next byte
// 0x80, and the last 0x2003.
char32_t decode_scalar_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  int length = 1;
  char32_t value = lead;
  if (lead >= 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1F;
  }
  // The size test keeps a sequence cut short from being read past the end of the text.
  for (int i = 1; i < length && at + static_cast<std::size_t>(i) < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]) & 0x3F);
  }
  return value;
}

bool has_surrounding_whitespace(std::string_view text) {
  if (text.empty()) return false;
  // Steps back from the last byte over continuation bytes (10xxxxxx) to the lead of the last
  // character. For "a" followed by C2 A0, it moves from index 2 to 1 and decodes 0xA0, a no-break
  // space. Empty text has returned already, since size() - 1 would wrap.
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  return common::text::is_unicode_whitespace(decode_scalar_at(text, 0)) ||
         common::text::is_unicode_whitespace(decode_scalar_at(text, last));
}

// The UTF-8 check here is what lets has_surrounding_whitespace decode the field later. Angle
// brackets are refused because they mark off the email in the identity line.
bool is_valid_author_field(std::string_view field) {
  return !field.empty() && field.size() <= kMaxAuthorField && common::text::is_valid_utf8(field) &&
         field.find_first_of("<>") == std::string_view::npos && !common::text::has_control_character(field);
}

// Used for writing and reading alike, so a message with CRLF line ends is refused both ways. The
// explicit length 2 matters: without it the literal would end at its NUL, and the search would
// look for nothing.
bool is_valid_message(std::string_view message) {
  return !message.empty() && message.size() <= kMaxCommitMessage &&
         message.find_first_of(std::string_view("\0\r", 2)) == std::string_view::npos;
}

// The sign is written apart from the magnitude because -30 / 60 is 0 and would lose it. An offset
// of -90 gives "-0130", and 0 gives "+0000".
std::string identity_line(const CommitInfo& info) {
  const int offset = info.tz_offset;
  const int magnitude = std::abs(offset);
  return fmt::format("{} <{}> {} {}{:02}{:02}", info.author_name, info.author_email, info.time,
                     offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// The result converts to std::expected of whatever value type the calling function returns.
std::unexpected<LocalGitError> corrupt_commit(std::string_view text) {
  return std::unexpected(LocalGitError::corrupt(std::string(text)));
}

std::expected<ObjectId, LocalGitError> parse_header_id(std::string_view text) {
  auto id = parse_object_id(text);
  if (!id) return corrupt_commit(kInvalidIdText);
  return *id;
}

// Empty text is not a number, so a timestamp of just "+" or "-" is refused.
bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

std::expected<void, LocalGitError> validate_commit_info(const CommitInfo& info) {
  using E = LocalGitError;
  if (!is_valid_author_field(info.author_name)) {
    return std::unexpected(E::invalid_input(fmt::format(fmt::runtime(kAuthorFieldText), "author name")));
  }
  if (!is_valid_author_field(info.author_email)) {
    return std::unexpected(E::invalid_input(fmt::format(fmt::runtime(kAuthorFieldText), "author email")));
  }
  // Must follow the two field checks, which establish the valid UTF-8 that the decoding relies on.
  if (has_surrounding_whitespace(info.author_name) || has_surrounding_whitespace(info.author_email)) {
    return std::unexpected(E::invalid_input(std::string(kSurroundingWhitespaceText)));
  }
  if (!is_valid_message(info.message)) {
    return std::unexpected(E::invalid_input(std::string(kNewMessageText)));
  }
  // The widest offset is 1439 minutes, written as 2359, which is also the most parse_signature
  // takes. 1440 is refused.
  if (std::abs(static_cast<int>(info.tz_offset)) >= kMinutesPerDay) {
    return std::unexpected(E::invalid_input(std::string(kTimezoneRangeText)));
  }
  return {};
}

std::expected<std::string, LocalGitError> encode_commit(const ObjectId& tree,
                                                        const std::optional<ObjectId>& parent,
                                                        const CommitInfo& info) {
  if (auto valid = validate_commit_info(info); !valid) return std::unexpected(valid.error());
  // One string serves both identity lines, since parse_commit refuses a commit where they differ.
  const std::string identity = identity_line(info);
  std::string payload = "tree " + object_id_hex(tree) + "\n";
  // Without a parent the line is left out, which makes a root commit.
  if (parent) payload += "parent " + object_id_hex(*parent) + "\n";
  payload += "author " + identity + "\n";
  payload += "committer " + identity + "\n";
  payload += "\n";
  // The message goes in as given, with no newline added at its end.
  payload += info.message;
  if (payload.size() > kMaxCommitPayload) {
    return std::unexpected(LocalGitError::limit_exceeded(std::string(kCommitPayloadTooLargeText)));
  }
  return payload;
}

// `id` is copied into the record as given and is not compared with a hash of the payload.
std::expected<CommitRecord, LocalGitError> parse_commit(const ObjectId& id, std::string_view payload) {
  if (payload.size() > kMaxCommitPayload) {
    return std::unexpected(LocalGitError::limit_exceeded(std::string(kCommitPayloadTooLargeText)));
  }
  // The first blank line ends the headers. Later ones belong to the message, so "Fix\n\nDetail"
  // stays whole.
  const std::size_t separator = payload.find("\n\n");
  if (separator == std::string_view::npos) return corrupt_commit(kNoSeparatorText);
  const std::string_view headers = payload.substr(0, separator);
  const std::string_view message = payload.substr(separator + 2);
  if (!common::text::is_valid_utf8(headers)) return corrupt_commit(kHeadersNotUtf8Text);
  if (!common::text::is_valid_utf8(message)) {
    return std::unexpected(LocalGitError::unsupported(std::string(kMessageNotUtf8Text)));
  }
  if (!is_valid_message(message)) return corrupt_commit(kStoredMessageText);

  std::optional<ObjectId> tree;
  std::optional<ObjectId> parent;
  std::optional<Signature> author;
  std::optional<Signature> committer;
  std::string_view rest = headers;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last header has no newline after it, because the separator was cut off. There end + 1
    // would wrap to 0 and yield the same line again, so the rest is set to empty instead.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Headers are accepted in whatever order they come. The optionals catch repeats here and
    // absences after the loop. Each substr length is that of the prefix with its space.
    if (line.starts_with("tree ")) {
      if (tree) return corrupt_commit(kMultipleTreesText);
      auto parsed = parse_header_id(line.substr(5));
      if (!parsed) return std::unexpected(parsed.error());
      tree = *parsed;
    } else if (line.starts_with("parent ")) {
      // A second parent is well-formed git, so it counts as unsupported, not corrupt.
      if (parent) return std::unexpected(LocalGitError::unsupported(std::string(kMergeText)));
      auto parsed = parse_header_id(line.substr(7));
      if (!parsed) return std::unexpected(parsed.error());
      parent = *parsed;
    } else if (line.starts_with("author ")) {
      if (author) return corrupt_commit(kMultipleAuthorsText);
      auto parsed = parse_signature(line.substr(7));
      if (!parsed) return std::unexpected(parsed.error());
      author = std::move(*parsed);
    } else if (line.starts_with("committer ")) {
      if (committer) return corrupt_commit(kMultipleCommittersText);
      auto parsed = parse_signature(line.substr(10));
      if (!parsed) return std::unexpected(parsed.error());
      committer = std::move(*parsed);
    } else {
      // Valid git headers such as gpgsig and encoding end here too, so signed commits are refused
      // rather than read without their signature.
      return std::unexpected(LocalGitError::unsupported(std::string(kUnknownHeaderText)));
    }
  }
  if (!tree) return corrupt_commit(kNoTreeText);
  if (!author) return corrupt_commit(kNoAuthorText);
  if (!committer) return corrupt_commit(kNoCommitterText);
  // Only the author goes into the record, so a differing committer is refused instead of being
  // dropped silently.
  if (*author != *committer) {
    return std::unexpected(LocalGitError::unsupported(std::string(kSeparateIdentitiesText)));
  }
  CommitRecord record;
  record.id = id;
  record.tree = *tree;
  record.parent = parent;
  record.author = std::move(*author);
  record.message = std::string(message);
  // Without a newline, find gives npos and the whole message is the summary. A message that starts
  // with a newline has an empty summary.
  record.summary = std::string(message.substr(0, message.find('\n')));
  return record;
}

std::expected<Signature, LocalGitError> parse_signature(std::string_view text) {
  const std::size_t zone_space = text.rfind(' ');
  if (zone_space == std::string_view::npos) return corrupt_commit(kNoTimezoneText);
  const std::string_view zone = text.substr(zone_space + 1);
  const std::string_view before_zone = text.substr(0, zone_space);
  const std::size_t time_space = before_zone.rfind(' ');
  if (time_space == std::string_view::npos) return corrupt_commit(kNoTimestampText);
  std::string_view time_text = before_zone.substr(time_space + 1);

  Signature signature;
  {
    std::string_view digits = time_text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // An empty time_text also stops here, so front() below has a character to look at.
    if (!all_ascii_digits(digits)) return corrupt_commit(kBadTimestampText);
    // from_chars takes a "-" but not a "+".
    if (time_text.front() == '+') time_text.remove_prefix(1);
    const auto parsed = std::from_chars(time_text.data(), time_text.data() + time_text.size(),
                                        signature.time);
    // A number too large for the field sets ec, so it is reported as invalid instead of being
    // wrapped.
    if (parsed.ec != std::errc() || parsed.ptr != time_text.data() + time_text.size()) {
      return corrupt_commit(kBadTimestampText);
    }
  }
  // The size is tested first, which makes the fixed indexes here and below valid.
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !all_ascii_digits(zone.substr(1))) {
    return corrupt_commit(kBadTimezoneText);
  }
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  // With these limits the offset stays within 1439 either way and fits 16 bits. "-0130" becomes
  // -90, while "-0000" becomes 0 and would be written back as "+0000".
  if (hours > 23 || minutes > 59) return corrupt_commit(kTimezoneOutOfRangeText);
  const int offset = hours * 60 + minutes;
  signature.tz_offset = static_cast<std::int16_t>(zone[0] == '-' ? -offset : offset);

  const std::string_view identity = before_zone.substr(0, time_space);
  const std::size_t delimiter = identity.find(" <");
  if (delimiter == std::string_view::npos) return corrupt_commit(kNoEmailDelimiterText);
  // A delimiter at 0 means there is no name before the email.
  if (delimiter == 0 || !identity.ends_with('>')) return corrupt_commit(kMalformedIdentityText);
  const std::string_view name = identity.substr(0, delimiter);
  // The 3 covers the " <" and the closing ">". In "Dev <d@x>", size 9 and delimiter 3 give a start
  // of 5 and a length of 3. "Dev <>" gives length 0, refused below.
  const std::string_view email = identity.substr(delimiter + 2, identity.size() - delimiter - 3);
  // Less strict than validate_commit_info: length and surrounding whitespace are not checked, so
  // an identity read here may be one that encode_commit refuses.
  auto bad_field = [](std::string_view field) {
    return field.find_first_of("<>") != std::string_view::npos || common::text::has_control_character(field);
  };
  if (email.empty() || bad_field(name) || bad_field(email)) {
    return corrupt_commit(kInvalidIdentityFieldsText);
  }
  signature.name = std::string(name);
  signature.email = std::string(email);
  return signature;
}

}  // namespace brackmoor::local_git
