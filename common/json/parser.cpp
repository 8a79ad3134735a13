// The one strict reader of JSON text. Boost.JSON's own value parser keeps one
// of two duplicate keys without a word and, in 1.81, may round long decimal
// numbers one unit off, so values are built here from basic_parser's events.
#include "common/json/json.h"
#include "common/json/lone_surrogates.h"
#include "common/json/record_reader.h"
#include "common/text/position.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <string.h>
#include <sys/mman.h>


#include <algorithm>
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
        // A builder made without the text reads it in pieces.
        keys_in_text_(!input.empty()),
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
  /// Ready for another whole text, with the working room of the last one
  /// kept: the value stack's memory, the key sets and their key copies.
  void restart(std::string_view input, const bj::storage_ptr& storage) {
    input_ = input;
    input_offset_ = 0;
    keys_in_text_ = !input.empty();
    stack_.reset(storage);
    object_depth_ = 0;
    frames_.clear();
    ignored_count_ = 0;
    element_count_ = &ignored_count_;
    key_.clear();
    number_.clear();
    number_start_.reset();
    failure_.clear();
    failure_offset_.reset();
  }
  /// For a text read in pieces: the piece being read and where it starts.
  /// Keys are then copied, as the piece's bytes do not outlive its write.
  void set_piece(std::string_view piece, std::size_t offset) {
    input_ = piece;
    input_offset_ = offset;
  }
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
      const bool in_text = keys_in_text_ && key_.empty() && s.data() >= input_.data() &&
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
    if (number_.empty()) number_start_ = offset_in_input(s.data());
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
      start = number_start_;
    } else {
      start = offset_in_input(s.data());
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

  // The offset in the whole text of a byte of the text being read, when it lies there.
  std::optional<std::size_t> offset_in_input(const char* at) const {
    if (at < input_.data() || at > input_.data() + input_.size()) return std::nullopt;
    return input_offset_ + static_cast<std::size_t>(at - input_.data());
  }

  std::string_view input_;
  std::size_t input_offset_ = 0;
  bool keys_in_text_;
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
  std::optional<std::size_t> number_start_;
  std::string failure_;
  std::optional<std::size_t> failure_offset_;
};

bj::parse_options boost_options_of(const ParseOptions& options) {
  bj::parse_options boost_options;
  boost_options.max_depth = options.max_depth;
  boost_options.allow_comments = false;
  boost_options.allow_trailing_commas = false;
  boost_options.allow_invalid_utf8 = false;
  return boost_options;
}

// The fault of a stopped parse: the builder's own, at its token where known,
// else the parser's, where it stopped (`stopped`, an offset in the text).
std::pair<std::string, std::size_t> fault_of(const Builder& builder, const bj::error_code& ec, std::size_t stopped) {
  if (!builder.failure().empty()) return {builder.failure(), builder.failure_offset().value_or(stopped)};
  return {ec.message(), stopped};
}

std::string extra_data_message() { return bj::error_code(bj::error::extra_data).message(); }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string ParseError::display() const { return common::text::with_position(message, line, column); }

namespace {

// One whole text through a parser that is ready for it.
std::expected<bj::value, ParseError> parse_whole(bj::basic_parser<Builder>& parser, std::string_view text) {
  const auto error_at = [&](std::size_t offset, std::string message) {
    const common::text::TextPosition position = common::text::position_at(text, offset);
    return std::unexpected(ParseError{std::move(message), position.line, position.column});
  };
  try {
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      auto [message, offset] = fault_of(parser.handler(), ec, used);
      return error_at(offset, std::move(message));
    }
    // The parser stops after one value and the whitespace behind it.
    if (used != text.size()) return error_at(used, extra_data_message());
    return parser.handler().take_result();
  } catch (const std::exception& e) {
    // Allocation failures and size limits of the value types.
    return std::unexpected(ParseError{e.what(), 0, 0});
  }
}

// The repeats a parse reported, up to where it began: a text read again
// once mended reports its repeats anew, not beside the first reading's.
class Reported {
 public:
  explicit Reported(std::vector<DuplicateKey>* found) : found_(found), before_(found ? found->size() : 0) {}
  void forget_later() const {
    if (found_ != nullptr) found_->erase(found_->begin() + static_cast<std::ptrdiff_t>(before_), found_->end());
  }

 private:
  std::vector<DuplicateKey>* found_;
  std::size_t before_;
};

}  // namespace

std::expected<bj::value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  std::optional<bj::basic_parser<Builder>> parser;
  try {
    parser.emplace(boost_options_of(options), text, options);
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what(), 0, 0});
  }
  const Reported reported(options.duplicates == DuplicateKeys::Report ? options.found_duplicates : nullptr);
  auto parsed = parse_whole(*parser, text);
  if (parsed) return parsed;
  // Lone surrogate escapes are rare, so only a refused text is searched for
  // them, and read again mended; a mended text keeps every fault's place.
  try {
    const std::optional<std::string> mended = detail::mend_lone_surrogates(text);
    if (!mended) return parsed;
    reported.forget_later();
    parser.reset();
    parser.emplace(boost_options_of(options), *mended, options);
    return parse_whole(*parser, *mended);
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what(), 0, 0});
  }
}

struct LineParser::Run {
  explicit Run(const ParseOptions& options)
      : parser(boost_options_of(options), std::string_view{}, options),
        found_duplicates(options.duplicates == DuplicateKeys::Report ? options.found_duplicates : nullptr) {}

  bj::basic_parser<Builder> parser;
  std::vector<DuplicateKey>* found_duplicates;
};

LineParser::LineParser(const ParseOptions& options) : run_(std::make_unique<Run>(options)) {}
LineParser::~LineParser() = default;

std::expected<bj::value, ParseError> LineParser::parse(std::string_view text, const bj::storage_ptr& storage) {
  run_->parser.reset();
  run_->parser.handler().restart(text, storage);
  const Reported reported(run_->found_duplicates);
  auto parsed = parse_whole(run_->parser, text);
  if (parsed) return parsed;
  // As parse(): a refused text is read again with its lone surrogates mended.
  try {
    const std::optional<std::string> mended = detail::mend_lone_surrogates(text);
    if (!mended) return parsed;
    reported.forget_later();
    run_->parser.reset();
    run_->parser.handler().restart(*mended, storage);
    return parse_whole(run_->parser, *mended);
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what(), 0, 0});
  }
}

// The parse of a text in pieces keeps, instead of the text, where its lines
// begin, so that a fault in the piece being read still gets its line and
// column; nothing is kept after a fault.
struct PieceParser::Run {
  Run(const ParseOptions& options) : parser(boost_options_of(options), std::string_view{}, options) {}

  bj::basic_parser<Builder> parser;
  detail::SurrogateMender mender;  // every piece passes it before the parser
  std::size_t offset = 0;      // bytes of the text before the piece being read
  std::size_t line = 1;        // the line at `offset`
  std::size_t line_start = 0;  // where that line starts in the text
  std::optional<ParseError> fault;

  void fail(std::string_view piece, std::size_t at, std::string message) {
    // `at` lies in this piece or just past it, or, for a number begun in an
    // earlier piece, on this line: a number holds no line break.
    std::size_t line_here = line;
    std::size_t start_here = line_start;
    const std::size_t end = at < offset ? 0 : std::min(at - offset, piece.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (piece[i] == '\n') {
        ++line_here;
        start_here = offset + i + 1;
      }
    }
    fault = ParseError{std::move(message), line_here, at - start_here + 1};
  }

  void passed(std::string_view piece) {
    // memrchr, not a walk byte by byte: a text of one long line (a reply
    // in its compact form) is searched whole for every piece.
    const void* last = piece.empty() ? nullptr : ::memrchr(piece.data(), '\n', piece.size());
    if (last != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(last) - piece.data());
      line += static_cast<std::size_t>(std::ranges::count(piece.substr(0, at + 1), '\n'));
      line_start = offset + at + 1;
    }
    offset += piece.size();
  }

  void write(std::string_view given, bool more) {
    if (fault) return;
    // Pieces are mended as they come, since no piece can be read again.
    const std::string_view piece = mender.next(given, !more);
    if (piece.empty() && more) return;
    if (parser.done()) {
      // Only whitespace may follow the value.
      const auto extra = std::ranges::find_if_not(piece, is_json_space);
      if (extra != piece.end()) {
        fail(piece, offset + static_cast<std::size_t>(extra - piece.begin()), extra_data_message());
        return;
      }
      passed(piece);
      return;
    }
    parser.handler().set_piece(piece, offset);
    bj::error_code ec;
    static constexpr char kNothing = 0;
    const std::size_t used = parser.write_some(more, piece.empty() ? &kNothing : piece.data(), piece.size(), ec);
    if (ec) {
      auto [message, at] = fault_of(parser.handler(), ec, offset + used);
      fail(piece, at, std::move(message));
      return;
    }
    if (used != piece.size()) {
      fail(piece, offset + used, extra_data_message());
      return;
    }
    passed(piece);
  }
};

PieceParser::PieceParser(const ParseOptions& options) : run_(std::make_unique<Run>(options)) {}
PieceParser::~PieceParser() = default;

void PieceParser::write(std::string_view piece) {
  if (!run_ || run_->fault) return;
  try {
    run_->write(piece, true);
  } catch (const std::exception& e) {
    run_->fault = ParseError{e.what(), 0, 0};
  }
}

std::expected<bj::value, ParseError> PieceParser::finish() {
  if (!run_) return std::unexpected(ParseError{"the parse was already finished", 0, 0});
  const std::unique_ptr<Run> run = std::move(run_);
  try {
    // The stream ends also after a whole value: the mender may still hold
    // the start of an escape behind it, which is extra data.
    if (!run->fault) run->write({}, false);
    if (run->fault) return std::unexpected(std::move(*run->fault));
    return run->parser.handler().take_result();
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what(), 0, 0});
  }
}

}  // namespace brackmoor::common::json
