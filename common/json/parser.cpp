// The one strict reader of JSON text. Boost.JSON's own value parser keeps one
// of two duplicate keys without a word and, in 1.81, may round long decimal
// numbers one unit off, so values are built here from basic_parser's events.
#include "common/json/json.h"
#include "common/json/record_reader.h"
#include "common/text/position.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <sys/mman.h>


#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <new>
#include <unordered_set>
#include <vector>

namespace brackmoor::common::json {
namespace {

constexpr const char* kNumberOutOfRange = "number out of range";

// The keys of one object being read, for DuplicateKeys::Reject and Report.
// Small objects are searched in place; past kSmallKeys a hash set takes over
// so a large object stays linear. Keys that lie in the parsed text are kept
// as views into it; only keys built from escapes are copied. The key of the
// member being read stays reachable for the path of a repeat found deeper.
class KeySet {
 public:
  void clear() {
    count_ = 0;
    owned_used_ = 0;
    if (!large_.empty()) large_.clear();
  }

  /// False when `key` was already seen in this object. Either way `key`
  /// becomes the current key. `in_text` tells that the key's bytes lie in
  /// the parsed text, which outlives the parse.
  bool insert(std::string_view key, bool in_text) {
    if (count_ < kSmallKeys) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (small_[i] == key) {
          current_ = small_[i];
          return false;
        }
      }
      current_ = in_text ? key : own(key);
      small_[count_++] = current_;
      if (count_ == kSmallKeys) large_.insert(small_.begin(), small_.end());
      return true;
    }
    ++count_;
    if (const auto seen = large_.find(key); seen != large_.end()) {
      current_ = *seen;
      return false;
    }
    current_ = in_text ? key : own(key);
    large_.insert(current_);
    return true;
  }

  /// The key of the member being read.
  std::string_view current() const { return current_; }

 private:
  std::string_view own(std::string_view key) {
    if (owned_used_ == owned_.size()) owned_.emplace_back();
    std::string& slot = owned_[owned_used_++];
    slot.assign(key.data(), key.size());
    return slot;
  }

  static constexpr std::size_t kSmallKeys = 16;
  std::array<std::string_view, kSmallKeys> small_;
  std::unordered_set<std::string_view> large_;
  // Copies of keys that do not lie in the text, reused from object to
  // object; a deque keeps each copy in place while more are added.
  std::deque<std::string> owned_;
  std::size_t owned_used_ = 0;
  std::size_t count_ = 0;
  std::string_view current_;
};

// Appends "/" and `segment` with "~" written "~0" and "/" written "~1".
void append_pointer_segment(std::string& pointer, std::string_view segment) {
  pointer += '/';
  for (const char c : segment) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

// The parse's own working room: the stack of values under construction and
// the text of strings that arrive in parts. A large block (a string of
// megabytes, which the stack grows for by doubling) is mapped for itself and
// unmapped as soon as it is let go, so the grown-out blocks of a large
// document do not stay resident in the allocator after the parse.
class ScratchMemory final : public boost::json::memory_resource {
  static constexpr std::size_t kMappedMin = std::size_t{1} << 20;

  // Boost.JSON (1.81) gives back a key string that a failed parse leaves on
  // its stack with another alignment than it took it with, so only the size
  // decides how a block is given back; every block is aligned as the plain
  // operator new aligns, and nothing here asks for more.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) throw std::bad_alloc();
    if (bytes < kMappedMin) return ::operator new(bytes);
    void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    return room;
  }
  void do_deallocate(void* room, std::size_t bytes, std::size_t /*alignment*/) override {
    if (bytes < kMappedMin) {
      ::operator delete(room);
      return;
    }
    ::munmap(room, bytes);
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
};

bj::storage_ptr scratch_storage() {
  static ScratchMemory memory;
  return bj::storage_ptr(&memory);
}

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

  Builder(std::string_view input, const ParseOptions& options)
      : input_(input),
        reject_duplicates_(options.duplicates == DuplicateKeys::Reject),
        found_(options.duplicates == DuplicateKeys::Report ? options.found_duplicates : nullptr),
        check_keys_(reject_duplicates_ || found_ != nullptr),
        stack_(scratch_storage()) {
    stack_.reset(options.storage);
  }
  // element_count_ points into the builder itself.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bj::value take_result() { return stack_.release(); }
  const std::string& failure() const { return failure_; }
  std::optional<std::size_t> failure_offset() const { return failure_offset_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    if (found_ != nullptr) {
      frames_.push_back(Frame{false, 0});
      element_count_ = &frames_.back().position;
    }
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    if (found_ != nullptr) close_frame();
    stack_.push_array(n);
    ++*element_count_;
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    if (check_keys_) {
      if (object_depth_ == key_sets_.size()) key_sets_.emplace_back();
      if (found_ != nullptr) {
        frames_.push_back(Frame{true, object_depth_});
        element_count_ = &ignored_count_;
      }
      key_sets_[object_depth_++].clear();
    }
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (check_keys_) --object_depth_;
    if (found_ != nullptr) close_frame();
    stack_.push_object(n);
    ++*element_count_;
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_string(s);
    ++*element_count_;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (check_keys_) key_.append(s.data(), s.size());
    stack_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (check_keys_) {
      std::string_view key(s.data(), s.size());
      const bool in_text = key_.empty() && s.data() >= input_.data() &&
                           s.data() + s.size() <= input_.data() + input_.size();
      if (!key_.empty()) key = key_.append(s.data(), s.size());
      const bool fresh = key_sets_[object_depth_ - 1].insert(key, in_text);
      if (!fresh) {
        if (reject_duplicates_) {
          failure_ = duplicate_field(key).message;
          ec = bj::error::syntax;
          return false;
        }
        found_->push_back(DuplicateKey{open_object_pointer(), std::string(key)});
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
    ++*element_count_;
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    ++*element_count_;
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
    ++*element_count_;
    return true;
  }

  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    ++*element_count_;
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    ++*element_count_;
    return true;
  }

  // Comments are refused by the parse options; these are never called.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // One open container, kept only when repeats are reported: an array
  // counts its finished elements (the index of the one being read), an
  // object names its key set (whose current key is the member being read).
  struct Frame {
    bool object;
    std::size_t position;
  };

  void close_frame() {
    frames_.pop_back();
    element_count_ = (frames_.empty() || frames_.back().object) ? &ignored_count_ : &frames_.back().position;
  }

  // The pointer of the innermost open object, built only when a repeat is found.
  std::string open_object_pointer() const {
    std::string pointer;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      if (frame.object) {
        append_pointer_segment(pointer, key_sets_[frame.position].current());
      } else {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, frame.position).ptr;
        append_pointer_segment(pointer, std::string_view(digits, static_cast<std::size_t>(end - digits)));
      }
    }
    return pointer;
  }

  std::string_view input_;
  bool reject_duplicates_;
  std::vector<DuplicateKey>* found_;  // set when repeats are reported
  bool check_keys_;
  bj::value_stack stack_;
  // One per open object, kept for reuse; a deque so that the key copies a
  // key set holds stay put while deeper objects open.
  std::deque<KeySet> key_sets_;
  std::size_t object_depth_ = 0;
  std::vector<Frame> frames_;
  // Every finished value counts here: the enclosing array's element count,
  // or a sink when no array encloses it or repeats are not reported.
  std::size_t ignored_count_ = 0;
  std::size_t* element_count_ = &ignored_count_;
  std::string key_;     // a key delivered in parts, when duplicates are checked
  std::string number_;  // a number delivered in parts
  std::string failure_;
  std::optional<std::size_t> failure_offset_;
};

ParseError error_at(std::string_view text, std::size_t offset, std::string message) {
  const common::text::TextPosition position = common::text::position_at(text, offset);
  return ParseError{std::move(message), position.line, position.column};
}

}  // namespace

std::string ParseError::display() const { return common::text::with_position(message, line, column); }

std::expected<bj::value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  bj::parse_options boost_options;
  boost_options.max_depth = options.max_depth;
  boost_options.allow_comments = false;
  boost_options.allow_trailing_commas = false;
  boost_options.allow_invalid_utf8 = false;
  try {
    bj::basic_parser<Builder> parser(boost_options, text, options);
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
