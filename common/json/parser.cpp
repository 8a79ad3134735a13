// The one strict reader of JSON text. Boost.JSON's own value parser keeps one
// of two duplicate keys without a word and, in 1.81, may round long decimal
// numbers one unit off, so values are built here from basic_parser's events.
#include "common/json/json.h"
#include "common/json/record_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <unordered_set>
#include <vector>

namespace brackmoor::common::json {
namespace {

constexpr const char* kNumberOutOfRange = "number out of range";

// The keys of one object being read, for DuplicateKeys::Reject. Small
// objects are searched in place; past kSmallKeys a hash set takes over so a
// large object stays linear.
class KeySet {
 public:
  void clear() {
    count_ = 0;
    large_.clear();
  }

  /// False when `key` was already seen in this object.
  bool insert(std::string_view key) {
    if (count_ < kSmallKeys) {
      for (std::size_t i = 0; i < count_; ++i)
        if (small_[i] == key) return false;
      small_[count_++].assign(key.data(), key.size());
      if (count_ == kSmallKeys)
        for (std::string& seen : small_) large_.insert(std::move(seen));
      return true;
    }
    ++count_;
    return large_.emplace(key).second;
  }

 private:
  static constexpr std::size_t kSmallKeys = 16;
  std::array<std::string, kSmallKeys> small_;
  std::unordered_set<std::string> large_;
  std::size_t count_ = 0;
};

// Builds one value from the parser's events on Boost's own value stack,
// which sizes each container once and keeps the later of two equal keys in
// the earlier one's place. A failure found here (duplicate key, number out
// of range) keeps its own text and, where known, the offending token's offset.
class Builder {
 public:
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();

  Builder(std::string_view input, DuplicateKeys duplicates)
      : input_(input), reject_duplicates_(duplicates == DuplicateKeys::Reject) {
    stack_.reset();
  }

  bj::value take_result() { return stack_.release(); }
  const std::string& failure() const { return failure_; }
  std::optional<std::size_t> failure_offset() const { return failure_offset_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    if (reject_duplicates_) {
      if (object_depth_ == key_sets_.size()) key_sets_.emplace_back();
      key_sets_[object_depth_++].clear();
    }
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (reject_duplicates_) --object_depth_;
    stack_.push_object(n);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_string(s);
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (reject_duplicates_) key_.append(s.data(), s.size());
    stack_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (reject_duplicates_) {
      std::string_view key(s.data(), s.size());
      if (!key_.empty()) key = key_.append(s.data(), s.size());
      const bool fresh = key_sets_[object_depth_ - 1].insert(key);
      if (!fresh) {
        failure_ = duplicate_field(key).message;
        ec = bj::error::syntax;
        return false;
      }
      key_.clear();
    }
    stack_.push_key(s);
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double approximate, bj::string_view s, bj::error_code& ec) {
    // Boost 1.81 rounds some long numbers one unit off; from_chars is exact.
    std::string_view text(s.data(), s.size());
    std::optional<std::size_t> start;
    if (!number_.empty()) {
      text = number_.append(s.data(), s.size());
    } else if (s.data() >= input_.data() && s.data() <= input_.data() + input_.size()) {
      start = static_cast<std::size_t>(s.data() - input_.data());
    }
    double exact = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (res.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large would become infinity, which
      // the written form cannot carry.
      if (std::fabs(approximate) >= 1) {
        failure_ = kNumberOutOfRange;
        failure_offset_ = start;
        ec = bj::error::syntax;
        return false;
      }
      exact = text.starts_with('-') ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
      exact = approximate;
    }
    number_.clear();
    stack_.push_double(exact);
    return true;
  }

  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    return true;
  }

  // Comments are refused by the parse options; these are never called.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string_view input_;
  bool reject_duplicates_;
  bj::value_stack stack_;
  std::vector<KeySet> key_sets_;  // one per open object, kept for reuse
  std::size_t object_depth_ = 0;
  std::string key_;     // a key delivered in parts, when duplicates are checked
  std::string number_;  // a number delivered in parts
  std::string failure_;
  std::optional<std::size_t> failure_offset_;
};

ParseError error_at(std::string_view text, std::size_t offset, std::string message) {
  ParseError error{std::move(message), 1, 1};
  if (offset > text.size()) offset = text.size();
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = offset - line_start + 1;
  return error;
}

}  // namespace

std::string ParseError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<bj::value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  bj::parse_options boost_options;
  boost_options.max_depth = options.max_depth;
  boost_options.allow_comments = false;
  boost_options.allow_trailing_commas = false;
  boost_options.allow_invalid_utf8 = false;
  try {
    bj::basic_parser<Builder> parser(boost_options, text, options.duplicates);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      const Builder& builder = parser.handler();
      if (!builder.failure().empty())
        return std::unexpected(
            error_at(text, builder.failure_offset().value_or(used), builder.failure()));
      return std::unexpected(error_at(text, used, ec.message()));
    }
    // The parser stops after one value and the whitespace behind it.
    if (used != text.size()) {
      return std::unexpected(
          error_at(text, used, bj::error_code(bj::error::extra_data).message()));
    }
    return parser.handler().take_result();
  } catch (const std::exception& e) {
    // Allocation failures and size limits of the value types.
    return std::unexpected(ParseError{e.what(), 0, 0});
  }
}

}  // namespace brackmoor::common::json
