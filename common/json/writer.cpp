// The system's written JSON form, and its length without building it.
// Boost.JSON's serializer writes doubles as `7E1`; the system writes 70.0, so
// every text that leaves the engine goes through this writer.
#include "common/json/json.h"

#include "common/json/escape_shuffles.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brackmoor::common::json {
namespace {

// Room for the longest double: sign, 17 digits, "0." and up to four leading
// zeros, or the exponent form; with slack.
constexpr std::size_t kDoubleMax = 40;
// Room for the longest 64-bit integer with its sign.
constexpr std::size_t kIntegerMax = 24;

// What each byte becomes inside a string literal: 0 raw, 'u' as \u00XX,
// otherwise the letter after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

static_assert(std::endian::native == std::endian::little, "byte order of the word scan");

// A mask with the high bit set in bytes of `word` (eight or four bytes) that
// need an escape: below 0x20, a quote or a backslash. Borrows can also flag
// bytes above a flagged one, so only the lowest flag is exact, and that is
// the one used; a word with nothing to escape has no flag.
template <class Word>
inline Word escape_mask(Word word) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xff;
  constexpr Word kHighs = kOnes * 0x80;
  const Word below_space = (word - kOnes * 0x20) & ~word;
  const Word quote = word ^ (kOnes * '"');
  const Word backslash = word ^ (kOnes * '\\');
  const Word quote_zero = (quote - kOnes) & ~quote;
  const Word backslash_zero = (backslash - kOnes) & ~backslash;
  return (below_space | quote_zero | backslash_zero) & kHighs;
}

#if defined(__SSE2__)
// The positions in 16 bytes that need an escape, one bit per byte.
inline unsigned escape_bits(__m128i bytes) {
  // Unsigned "below 0x20": the byte equals its minimum with 0x1f.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
inline unsigned escape_bits(const char* p) {
  return escape_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

// The length of the run of bytes from `from` that need no escape; clean
// text passes sixteen (or eight) bytes at a time.
inline std::size_t clean_run(const char* from, const char* end) {
  const char* p = from;
#if defined(__SSE2__)
  while (end - p >= 32) {
    const unsigned low = escape_bits(p);
    const unsigned high = escape_bits(p + 16);
    if ((low | high) != 0) {
      const unsigned bits = low | (high << 16);
      return static_cast<std::size_t>(p - from) + static_cast<std::size_t>(std::countr_zero(bits));
    }
    p += 32;
  }
  if (end - p >= 16) {
    if (const unsigned bits = escape_bits(p))
      return static_cast<std::size_t>(p - from) + static_cast<std::size_t>(std::countr_zero(bits));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (const std::uint64_t mask = escape_mask(word))
      return static_cast<std::size_t>(p - from) + static_cast<std::size_t>(std::countr_zero(mask) / 8);
    p += 8;
  }
  while (p != end && kEscapes[static_cast<unsigned char>(*p)] == 0) ++p;
  return static_cast<std::size_t>(p - from);
}

// Copies the run of bytes from `from` that need no escape to `out` and
// answers its length. Sixteen bytes at a time are stored as they are read,
// before they are checked: `out` must have room for `end - from` bytes, and
// the bytes stored past the run are written over by what follows it.
inline std::size_t copy_clean_run(char* out, const char* from, const char* end) {
  const char* p = from;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (p - from)), bytes);
    if (const unsigned bits = escape_bits(bytes))
      return static_cast<std::size_t>(p - from) + static_cast<std::size_t>(std::countr_zero(bits));
    p += 16;
  }
#endif
  const std::size_t rest = clean_run(p, end);
  if (rest != 0) std::memcpy(out + (p - from), p, rest);  // an empty view may have no data at all
  return static_cast<std::size_t>(p - from) + rest;
}

#if defined(__x86_64__)
// The letter of the two-byte escape of each control byte below 0x10, by
// the byte itself (\b \t \n \f \r); zero for those written as \u00XX.
alignas(16) constexpr std::uint8_t kControlLetters[16] = {0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0};

using detail::put_escaped_eight;

// Writes blocks of sixteen bytes from `p` whose escapes all take two bytes
// (a quote, a backslash, \b \t \n \f or \r), each block without a
// branch per escape; stops before a block with a byte written as \u00XX,
// or with fewer than sixteen bytes left. `out` must have room for twice
// the bytes read and sixteen more. Answers where it stopped reading and
// writing.
__attribute__((target("ssse3"))) std::pair<const char*, char*> put_two_byte_escaped_blocks(char* out,
                                                                                          const char* p,
                                                                                          const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i below_sixteen = _mm_set1_epi8(0x0f);
  const __m128i letters = _mm_load_si128(reinterpret_cast<const __m128i*>(kControlLetters));
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "below 0x20": the byte equals its minimum with 0x1f.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes);
    const __m128i quoted = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    const auto control_bits = static_cast<unsigned>(_mm_movemask_epi8(control));
    const auto pattern = control_bits | static_cast<unsigned>(_mm_movemask_epi8(quoted));
    if (pattern == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      out += 16;
      p += 16;
      continue;
    }
    // Worked out whether or not the block holds a control byte: a branch on
    // that guesses wrong for about every other block of a command's output.
    // A byte with its high bit set shuffles to zero, the others to the
    // letter of their low four bits, which is theirs below 0x10 only.
    const __m128i letter = _mm_shuffle_epi8(letters, bytes);
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_sixteen), bytes);
    const __m128i lettered = _mm_andnot_si128(_mm_cmpeq_epi8(letter, _mm_setzero_si128()), low);
    if (static_cast<unsigned>(_mm_movemask_epi8(lettered)) != control_bits) break;
    const __m128i written = _mm_or_si128(_mm_andnot_si128(control, bytes), _mm_and_si128(control, letter));
    out = put_escaped_eight(out, _mm_unpacklo_epi64(written, backslash), pattern & 0xffu);
    out = put_escaped_eight(out, _mm_unpackhi_epi64(written, backslash), pattern >> 8);
    p += 16;
  }
  return {p, out};
}

const bool kHasSsse3 = [] {
  __builtin_cpu_init();  // this may run before libgcc's own constructor does it
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// Formats `value` into `buf` (at least kDoubleMax bytes) and returns the end.
char* format_double(char* buf, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(buf, "null", 4);
    return buf + 4;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[kDoubleMax];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  char* out = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  std::size_t count = 0;
  while (*p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  while (p != res.ptr) exponent = exponent * 10 + (*p++ - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= 0 && exponent < 16) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      std::memcpy(out, digits, count);
      out += count;
      std::memset(out, '0', whole - count);
      out += whole - count;
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
    std::memcpy(out, digits, whole);
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, count - whole);
    return out + (count - whole);
  }
  if (exponent < 0 && exponent >= -5) {
    const auto zeros = static_cast<std::size_t>(-exponent - 1);
    std::memcpy(out, "0.", 2);
    out += 2;
    std::memset(out, '0', zeros);
    out += zeros;
    std::memcpy(out, digits, count);
    return out + count;
  }
  *out++ = digits[0];
  if (count > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, count - 1);
    out += count - 1;
  }
  *out++ = 'e';
  return std::to_chars(out, buf + kDoubleMax, exponent).ptr;
}


using Sink = TextSink;

// A long string is written a window of its text at a time, each window
// asking for room for itself only (twice its bytes, window_room): a sink
// that hands its text on in pieces then never holds more than that of a
// string of megabytes.
constexpr std::size_t kStringWindow = 32 * 1024;

inline unsigned char byte_at(const char* p, std::size_t at) { return static_cast<unsigned char>(p[at]); }

// Whether a text of 1 to 16 bytes needs no escape: three single bytes that
// cover it, or two overlapping words, checked at once.
bool short_clean(const char* p, std::size_t n) {
  if (n < 4) return (kEscapes[byte_at(p, 0)] | kEscapes[byte_at(p, n / 2)] | kEscapes[byte_at(p, n - 1)]) == 0;
  if (n < 8) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + n - sizeof last, sizeof last);
    const std::uint64_t both = first | (static_cast<std::uint64_t>(last) << 32);
#if defined(__SSE2__)
    // The upper eight bytes are zeros, which would count as controls.
    return (escape_bits(_mm_cvtsi64_si128(static_cast<long long>(both))) & 0xffu) == 0;
#else
    return escape_mask(both) == 0;
#endif
  }
  std::uint64_t first;
  std::uint64_t last;
  std::memcpy(&first, p, sizeof first);
  std::memcpy(&last, p + n - sizeof last, sizeof last);
#if defined(__SSE2__)
  return escape_bits(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first))) == 0;
#else
  // A flag is never raised in a word without a byte to escape; which byte
  // does not matter here.
  return (escape_mask(first) | escape_mask(last)) == 0;
#endif
}

// Copies 1 to 16 bytes as three single bytes or two overlapping words.
template <class Word>
void copy_words(char* out, const char* p, std::size_t n) {
  Word first;
  Word last;
  std::memcpy(&first, p, sizeof first);
  std::memcpy(&last, p + n - sizeof last, sizeof last);
  std::memcpy(out, &first, sizeof first);
  std::memcpy(out + n - sizeof last, &last, sizeof last);
}
void copy_short(char* out, const char* p, std::size_t n) {
  if (n >= 8) {
    copy_words<std::uint64_t>(out, p, n);
  } else if (n >= 4) {
    copy_words<std::uint32_t>(out, p, n);
  } else {
    out[0] = p[0];
    out[n / 2] = p[n / 2];
    out[n - 1] = p[n - 1];
  }
}

// Writes a clean text of 1 to 16 bytes whole; false, writing nothing, when
// the text holds a byte to escape. Most strings of a record are this short.
bool put_short_clean(Sink& sink, const char* p, std::size_t n) {
  if (!short_clean(p, n)) return false;
  char* out = sink.room(n + 2);
  out[0] = '"';
  copy_short(out + 1, p, n);
  out[n + 1] = '"';
  sink.commit(out + n + 2);
  return true;
}

// The room a window of `bytes` takes: each byte doubled by its two-byte
// escape, and the last block's store of sixteen.
constexpr std::size_t window_room(std::size_t bytes) { return 2 * bytes + 16; }

// The general form, kept apart so that the short form before it saves no
// registers; `quoted` off writes the escaped text alone.
[[gnu::noinline]] void put_string_general(Sink& sink, std::string_view text, bool quoted = true) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Room for both quotes and the first window with each byte doubled (and
  // a block's store past it); an escape of six bytes, and each further
  // window, asks for more.
  char* out = sink.room(window_room(std::min(text.size(), kStringWindow)) + 2);
  if (quoted) *out++ = '"';
  while (p != end) {
    const char* const window_end = p + std::min(static_cast<std::size_t>(end - p), kStringWindow);
    for (;;) {
#if defined(__x86_64__)
      if (kHasSsse3) std::tie(p, out) = put_two_byte_escaped_blocks(out, p, window_end);
#endif
      // The room always covers the rest of the window, so each clean run is
      // copied as it is found.
      const std::size_t clean = copy_clean_run(out, p, window_end);
      out += clean;
      p += clean;
      if (p == window_end) break;
      const auto byte = static_cast<unsigned char>(*p++);
      sink.commit(out);
      // The escape itself, then the rest of the window and the closing quote.
      out = sink.room(6 + window_room(static_cast<std::size_t>(window_end - p)) + 1);
      const char escape = kEscapes[byte];
      *out++ = '\\';
      if (escape == 'u') {
        std::memcpy(out, "u00", 3);
        out[3] = kHexDigits[byte >> 4];
        out[4] = kHexDigits[byte & 0xf];
        out += 5;
      } else {
        *out++ = escape;
      }
    }
    if (p != end) {
      sink.commit(out);
      out = sink.room(window_room(std::min(static_cast<std::size_t>(end - p), kStringWindow)) + 1);
    }
  }
  if (quoted) *out++ = '"';
  sink.commit(out);
}

void put_string(Sink& sink, std::string_view text) {
  if (text.size() - 1 < 16 && put_short_clean(sink, text.data(), text.size())) return;
  put_string_general(sink, text);
}

void put_value(Sink& sink, const bj::value& value, bool sorted = false);

void put_array(Sink& sink, const bj::array& array, bool sorted = false) {
  sink.put('[');
  bool first = true;
  for (const bj::value& element : array) {
    if (!first) sink.put(',');
    first = false;
    put_value(sink, element, sorted);
  }
  sink.put(']');
}

void put_member(Sink& sink, const bj::key_value_pair& member, bool sorted) {
  put_string(sink, member.key());
  sink.put(':');
  put_value(sink, member.value(), sorted);
}

void put_object(Sink& sink, const bj::object& object, bool sorted = false) {
  sink.put('{');
  bool first = true;
  if (!sorted) {
    for (const bj::key_value_pair& member : object) {
      if (!first) sink.put(',');
      first = false;
      put_member(sink, member, false);
    }
    sink.put('}');
    return;
  }
  // The shell's form: members in ascending byte order of their names
  // (char_traits<char> compares as unsigned bytes).
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const bj::key_value_pair& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
  for (const bj::key_value_pair* member : members) {
    if (!first) sink.put(',');
    first = false;
    put_member(sink, *member, true);
  }
  sink.put('}');
}

void put_value(Sink& sink, const bj::value& value, bool sorted) {
  switch (value.kind()) {
    case bj::kind::null:
      sink.put("null", 4);
      return;
    case bj::kind::bool_:
      if (value.get_bool())
        sink.put("true", 4);
      else
        sink.put("false", 5);
      return;
    case bj::kind::int64: {
      char* out = sink.room(kIntegerMax);
      sink.commit(std::to_chars(out, out + kIntegerMax, value.get_int64()).ptr);
      return;
    }
    case bj::kind::uint64: {
      char* out = sink.room(kIntegerMax);
      sink.commit(std::to_chars(out, out + kIntegerMax, value.get_uint64()).ptr);
      return;
    }
    case bj::kind::double_: {
      char* out = sink.room(kDoubleMax);
      sink.commit(format_double(out, value.get_double()));
      return;
    }
    case bj::kind::string:
      put_string(sink, value.get_string());
      return;
    case bj::kind::array:
      put_array(sink, value.get_array(), sorted);
      return;
    case bj::kind::object:
      put_object(sink, value.get_object(), sorted);
      return;
  }
}

// Counts written bytes against a limit; every add fails once the running
// count would pass it, and the walk stops there.
class Meter {
 public:
  explicit Meter(std::size_t limit) : limit_(limit) {}

  bool add(std::size_t n) {
    if (n > limit_ - count_) return false;
    count_ += n;
    return true;
  }
  std::size_t count() const { return count_; }
  std::size_t room() const { return limit_ - count_; }

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
};

bool measure_string(Meter& meter, std::string_view text) {
  if (!meter.add(text.size() + 2)) return false;
  const std::size_t budget = meter.room();
  std::size_t extra = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    p += clean_run(p, end);
    if (p == end) break;
    extra += kEscapes[static_cast<unsigned char>(*p++)] == 'u' ? 5 : 1;
    if (extra > budget) return false;
  }
  return meter.add(extra);
}

bool measure_object(Meter& meter, const bj::object& object);

bool measure_value(Meter& meter, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return meter.add(4);
    case bj::kind::bool_:
      return meter.add(value.get_bool() ? 4 : 5);
    case bj::kind::int64: {
      char buf[kIntegerMax];
      return meter.add(
          static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value.get_int64()).ptr - buf));
    }
    case bj::kind::uint64: {
      char buf[kIntegerMax];
      return meter.add(static_cast<std::size_t>(
          std::to_chars(buf, buf + sizeof buf, value.get_uint64()).ptr - buf));
    }
    case bj::kind::double_: {
      char buf[kDoubleMax];
      return meter.add(static_cast<std::size_t>(format_double(buf, value.get_double()) - buf));
    }
    case bj::kind::string:
      return measure_string(meter, value.get_string());
    case bj::kind::array: {
      const bj::array& array = value.get_array();
      // Brackets and the commas between elements.
      if (!meter.add(2 + (array.empty() ? 0 : array.size() - 1))) return false;
      for (const bj::value& element : array)
        if (!measure_value(meter, element)) return false;
      return true;
    }
    case bj::kind::object:
      return measure_object(meter, value.get_object());
  }
  return true;
}

bool measure_object(Meter& meter, const bj::object& object) {
  // Braces, the commas between members and each member's colon.
  if (!meter.add(2 + (object.empty() ? 0 : object.size() - 1) + object.size())) return false;
  for (const bj::key_value_pair& member : object) {
    if (!measure_string(meter, member.key())) return false;
    if (!measure_value(meter, member.value())) return false;
  }
  return true;
}

}  // namespace

TextSink::TextSink(std::string& buffer, std::size_t piece_bytes, Drain drain, void* context)
    : out_(buffer), length_(0), limit_(std::string::npos), drain_(drain), drain_context_(context) {
  out_.clear();
  out_.resize_and_overwrite(std::max(piece_bytes, kFirstRoom), [](char*, std::size_t count) { return count; });
}

void TextSink::drain_rest() {
  if (!drain_ || length_ == 0) return;
  const std::size_t length = length_;
  length_ = 0;  // handed on, whatever the drain does next
  drain_(drain_context_, std::string_view(out_.data(), length));
}

// The room past the length is left unfilled: filling it would touch pages
// the text may never reach, which costs as much as writing the text.
void TextSink::grow(std::size_t n) {
  // Room asked for is an upper bound, so only text already past the limit
  // ends the walk here; the caller checks the exact length at the end.
  if (length_ > limit_) throw TextLimitReached{};
  if (drain_) {
    // The buffer is full: its text goes on and the buffer is reused. Only a
    // single token larger than the buffer makes it grow.
    drain_rest();
    if (out_.size() >= n) return;
  }
  std::size_t size = out_.size() * 2;
  // A request past twice the room is one long piece (a large string): an
  // eighth more keeps the few bytes that close the text from doubling, and
  // so copying, a buffer of that size. A sink that hands its text on keeps
  // its buffer as small as its longest token.
  if (size < length_ + n) size = length_ + n + (drain_ ? 0 : (length_ + n) / 8);
  if (size < kFirstRoom) size = kFirstRoom;
  // A limited text is found too long at the next growth past the limit, not
  // after room for twice as much was taken and written.
  if (limit_ != std::string::npos && size > limit_ + n) size = std::max(limit_ + 1, length_ + n);
  // Room the string already holds is taken as it is: a text appended to
  // through one sink after another would otherwise be copied whole at the
  // start of each.
  if (out_.capacity() >= length_ + n) size = out_.capacity();
  out_.resize(length_);
  out_.resize_and_overwrite(size, [](char*, std::size_t count) { return count; });
}

void TextSink::put_string(std::string_view text) { json::put_string(*this, text); }

void TextSink::put_value(const bj::value& value) { json::put_value(*this, value); }

void TextSink::put_value(const bj::array& array) { json::put_array(*this, array); }

void TextSink::put_value(const bj::object& object) { json::put_object(*this, object); }

void write(std::string& out, const bj::value& value) {
  Sink sink(out);
  put_value(sink, value);
}

bool write_limited(std::string& out, const bj::value& value, std::size_t limit) {
  const std::size_t start = out.size();
  try {
    Sink sink(out, start + limit);
    put_value(sink, value);
  } catch (const TextLimitReached&) {
    out.resize(start);
    return false;
  }
  if (out.size() - start > limit) {
    out.resize(start);
    return false;
  }
  return true;
}

void write_sorted(std::string& out, const bj::value& value) {
  Sink sink(out);
  put_value(sink, value, true);
}

std::string to_sorted_string(const bj::value& value) {
  std::string out;
  write_sorted(out, value);
  return out;
}

std::string to_string(const bj::value& value) {
  std::string out;
  write(out, value);
  return out;
}

namespace {

void put_indented(std::string& out, const bj::value& value, std::size_t depth) {
  const auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  if (const bj::object* object = value.if_object(); object && !object->empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_string(out, member.key());
      out += ": ";
      put_indented(out, member.value(), depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (const bj::array* array = value.if_array(); array && !array->empty()) {
    out.push_back('[');
    bool first = true;
    for (const bj::value& element : *array) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      put_indented(out, element, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    write(out, value);
  }
}

}  // namespace

std::string to_pretty_string(const bj::value& value) {
  std::string out;
  put_indented(out, value, 0);
  return out;
}

void write_outgoing(std::string& out, const OutgoingValue& value) {
  if (const auto* written = std::get_if<WrittenJson>(&value)) {
    out += written->text;
    if (written->shared) out += *written->shared;
    out += written->tail;
  } else {
    write(out, std::get<bj::value>(value));
  }
}

bj::value outgoing_tree(OutgoingValue value) {
  if (auto* tree = std::get_if<bj::value>(&value)) return std::move(*tree);
  auto& written = std::get<WrittenJson>(value);
  std::string text;
  if (!written.shared && written.tail.empty()) {
    text = std::move(written.text);
  } else {
    write_outgoing(text, value);
  }
  auto parsed = parse(text);
  if (!parsed) throw std::runtime_error("written JSON does not parse: " + parsed.error().display());
  return std::move(*parsed);
}

void write_double(std::string& out, double value) {
  char buf[kDoubleMax];
  out.append(buf, format_double(buf, value));
}

bool is_clean_text(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n == 0) return true;
  if (n <= 16) return short_clean(text.data(), n);
#if defined(__SSE2__)
  // Sixteen bytes at a time; the last sixteen overlap those before them.
  const char* p = text.data();
  for (std::size_t at = 0; at + 16 < n; at += 16) {
    if (escape_bits(p + at) != 0) return false;
  }
  return escape_bits(p + n - 16) == 0;
#else
  return clean_run(text.data(), text.data() + n) == n;
#endif
}

void write_string(std::string& out, std::string_view text) {
  Sink sink(out);
  put_string(sink, text);
}

void write_string_part(std::string& out, std::string_view text) {
  if (text.empty()) return;
  Sink sink(out);
  put_string_general(sink, text, false);
}

std::optional<std::size_t> measure(const bj::value& value, std::size_t limit) {
  Meter meter(limit);
  if (!measure_value(meter, value)) return std::nullopt;
  return meter.count();
}

std::optional<std::size_t> measure(const bj::object& object, std::size_t limit) {
  Meter meter(limit);
  if (!measure_object(meter, object)) return std::nullopt;
  return meter.count();
}

}  // namespace brackmoor::common::json
