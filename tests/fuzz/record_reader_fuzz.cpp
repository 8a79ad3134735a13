// Fuzz target: the update records' strict reader. The first byte picks what
// reads the rest (its value modulo the number of readers below): the reader
// alone, walked value by value, or one of the records read through it.
//
// The reader alone must agree with itself and with the strict parser of
// common/json: walking a value through the typed reads ends where skipping
// it ends, with the same fault; a text it takes whole, the parser takes too,
// with the same strings, names and integers, unless a number in it is one
// the parser cannot hold, which the reader keeps as written; a text it
// refuses, the parser refuses, unless it holds a lone surrogate's escape,
// which the parser reads as U+FFFD. A record it reads must come back the
// same from the form the writers write. Every fault names a line and column inside the text.
#include "common/json/json.h"
#include "common/json/lone_surrogates.h"
#include "updates/manifest.h"
#include "updates/manifest_json.h"
#include "updates/pointer_files.h"
#include "updates/profile_snapshot.h"
#include "updates/record_reader.h"
#include "updates/update_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace bj = boost::json;
using namespace brackmoor;
using updates::ReadResult;
using updates::RecordReader;
using updates::ValueKind;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// A fault's line and column name a byte of the text, or its end.
void check_position(std::string_view text, std::size_t line, std::size_t column) {
  check(line >= 1 && column >= 1);
  std::size_t start = 0;
  for (std::size_t at = 1; at < line; ++at) {
    const std::size_t feed = text.find('\n', start);
    check(feed != std::string_view::npos);
    start = feed + 1;
  }
  const std::size_t end = std::min(text.find('\n', start), text.size());
  check(column <= end - start + 1);
}

// A refusal's text that ends in "at line L column C" names a byte too;
// a text that only quotes those words elsewhere is not one.
void check_message_position(std::string_view text, std::string_view message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos) return;
  const std::string suffix(message.substr(at));
  std::size_t line = 0;
  std::size_t column = 0;
  int used = 0;
  if (std::sscanf(suffix.c_str(), " at line %zu column %zu%n", &line, &column, &used) != 2) return;
  if (static_cast<std::size_t>(used) == suffix.size()) check_position(text, line, column);
}

template <class T>
void check_fault(std::string_view text, const ReadResult<T>& read) {
  if (!read) check_position(text, read.error().line, read.error().column);
}

// What the walk saw of a number that is no u64.
constexpr std::string_view kOtherNumber = "\x01number";

// Beyond this exponent the parser gives up ("exponent overflow"), with a
// margin for the digits it shifts into the exponent.
constexpr std::uint64_t kParserExponentLimit = (std::uint64_t{1} << 31) - (1 << 16);

// Reads one value through the typed reads into a JSON value: an integer in
// u64 range as that integer, any other number as kOtherNumber's text. The
// reader takes any number as written; the parser refuses one that a double
// cannot hold and one whose exponent it cannot count, and the walk notes
// whether it met either.
struct Walk {
  std::string_view text;
  bool beyond_double = false;
  bool huge_exponent = false;

  void note_number(std::string_view literal) {
    const std::string copy(literal);
    if (std::isinf(std::strtod(copy.c_str(), nullptr))) beyond_double = true;
    const std::size_t mark = literal.find_first_of("eE");
    if (mark == std::string_view::npos) return;
    std::size_t digits = mark + 1;
    if (digits < literal.size() && (literal[digits] == '+' || literal[digits] == '-')) ++digits;
    std::uint64_t exponent = 0;
    for (std::size_t i = digits; i < literal.size() && exponent < kParserExponentLimit; ++i) {
      exponent = exponent * 10 + static_cast<std::uint64_t>(literal[i] - '0');
    }
    if (exponent >= kParserExponentLimit) huge_exponent = true;
  }

  ReadResult<bj::value> value(RecordReader& reader) {
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
      case ValueKind::Null: {
        auto taken = reader.take_null();
        if (!taken) return std::unexpected(taken.error());
        check(*taken);
        return bj::value(nullptr);
      }
      case ValueKind::Bool: {
        auto flag = reader.read_bool();
        if (!flag) return std::unexpected(flag.error());
        return bj::value(*flag);
      }
      case ValueKind::Number: {
        // A copy reads the integer; a refused one is skipped as any number.
        RecordReader integer = reader;
        if (auto value = integer.read_u64()) {
          RecordReader skipped = reader;
          check(skipped.skip_value().has_value() && skipped.offset() == integer.offset());
          reader = integer;
          return bj::value(*value);
        }
        const std::size_t start = reader.offset();
        if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
        note_number(text.substr(start, reader.offset() - start));
        return bj::value(bj::string(kOtherNumber));
      }
      case ValueKind::String: {
        auto read = reader.read_string();
        if (!read) return std::unexpected(read.error());
        return bj::value(bj::string(*read));
      }
      case ValueKind::Array: {
        if (auto opened = reader.begin_array("a sequence"); !opened) return std::unexpected(opened.error());
        bj::array items;
        while (true) {
          auto more = reader.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return bj::value(std::move(items));
          auto item = value(reader);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
      }
      case ValueKind::Object: {
        if (auto opened = reader.begin_object("a map"); !opened) return std::unexpected(opened.error());
        bj::object members;
        while (true) {
          auto name = reader.next_member();
          if (!name) return std::unexpected(name.error());
          if (!*name) return bj::value(std::move(members));
          auto member = value(reader);
          if (!member) return member;
          // A repeated name keeps the later value, as the parser's default does.
          members.insert_or_assign(**name, std::move(*member));
        }
      }
    }
    return bj::value(nullptr);
  }
};

// The walk's value against the parser's: the same shape, strings, names
// and integers; kOtherNumber stands for any number.
bool same_value(const bj::value& walked, const bj::value& parsed) {
  if (walked.is_string() && walked.get_string() == kOtherNumber) return parsed.is_number();
  if (walked.is_uint64()) {
    if (parsed.is_uint64()) return parsed.get_uint64() == walked.get_uint64();
    return parsed.is_int64() && parsed.get_int64() >= 0 &&
           static_cast<std::uint64_t>(parsed.get_int64()) == walked.get_uint64();
  }
  if (walked.is_array()) {
    if (!parsed.is_array() || parsed.get_array().size() != walked.get_array().size()) return false;
    for (std::size_t i = 0; i < walked.get_array().size(); ++i) {
      if (!same_value(walked.get_array()[i], parsed.get_array()[i])) return false;
    }
    return true;
  }
  if (walked.is_object()) {
    if (!parsed.is_object() || parsed.get_object().size() != walked.get_object().size()) return false;
    for (const auto& member : walked.get_object()) {
      const bj::value* other = parsed.get_object().if_contains(member.key());
      if (other == nullptr || !same_value(member.value(), *other)) return false;
    }
    return true;
  }
  return walked == parsed;
}

void fuzz_reader(std::string_view text) {
  RecordReader walker(text);
  RecordReader skipper(text);
  Walk walk{.text = text};
  auto walked = walk.value(walker);
  auto skipped = skipper.skip_value();
  check(walked.has_value() == skipped.has_value());
  if (!walked) {
    check(walked.error() == skipped.error());
    check_position(text, walked.error().line, walked.error().column);
  } else {
    check(walker.offset() == skipper.offset());
  }
  std::optional<bj::value> whole;
  std::string refused = walked ? std::string() : walked.error().message;  // the reader's first fault
  if (walked) {
    auto finished = walker.finish();
    check_fault(text, finished);
    if (finished) {
      whole = std::move(*walked);
    } else {
      refused = finished.error().message;
    }
  }
  auto parsed = common::json::parse(text, {.max_depth = RecordReader::kMaxDepth});
  if (parsed) {
    // The parser reads a lone surrogate's escape as U+FFFD; the update
    // records' reader refuses it by its own rule.
    check((whole.has_value() && same_value(*whole, *parsed)) ||
          (!whole && refused.find("surrogate") != std::string::npos &&
           common::json::detail::mend_lone_surrogates(text).has_value()));
  } else if (whole) {
    const std::string& refusal = parsed.error().message;
    check((refusal == "number out of range" && walk.beyond_double) ||
          (refusal == "exponent overflow" && walk.huge_exponent));
  }
}

// A record that was read comes back the same from its pretty form, and
// from its canonical form where that form can hold it.
template <class Record>
void round_trip(const Record& record, const std::function<bj::value(const Record&)>& value_of,
                const std::function<std::optional<Record>(std::string_view)>& read_back) {
  const bj::value value = value_of(record);
  std::string pretty;
  updates::write_pretty_json(value, pretty);
  const std::optional<Record> again = read_back(pretty);
  check(again.has_value() && *again == record);
  std::string canonical;
  if (updates::write_canonical_json(value, canonical)) {
    const std::optional<Record> from_canonical = read_back(canonical);
    check(from_canonical.has_value() && *from_canonical == record);
  }
}

template <class Record>
std::optional<Record> kept(std::expected<Record, updates::UpdateError> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

template <class Record>
void fuzz_record(std::string_view text, std::expected<Record, updates::UpdateError> (*parse)(std::string_view),
                 bj::value (*value_of)(const Record&)) {
  auto read = parse(text);
  if (!read) {
    check_message_position(text, updates::update_error_message(read.error()));
    return;
  }
  round_trip<Record>(*read, value_of, [parse](std::string_view again) { return kept(parse(again)); });
}

bj::value signed_manifest_value(const updates::SignedManifest& manifest) {
  return updates::build_signed_manifest_value(manifest);
}

void fuzz_snapshot(std::string_view text) {
  auto read = updates::read_profile_snapshot(text);
  check_fault(text, read);
  if (!read) return;
  round_trip<updates::ProfileSnapshot>(*read, updates::profile_snapshot_value,
                                       [](std::string_view again) -> std::optional<updates::ProfileSnapshot> {
                                         auto back = updates::read_profile_snapshot(again);
                                         if (!back) return std::nullopt;
                                         return std::move(*back);
                                       });
}

using Reader = void (*)(std::string_view);

constexpr Reader kReaders[] = {
    fuzz_reader,
    [](std::string_view text) { fuzz_record(text, updates::parse_signed_manifest, signed_manifest_value); },
    [](std::string_view text) { fuzz_record(text, updates::parse_pointer, updates::pointer_value); },
    [](std::string_view text) { fuzz_record(text, updates::parse_pending_pointer, updates::pending_pointer_value); },
    [](std::string_view text) { fuzz_record(text, updates::parse_preparing_backup, updates::preparing_backup_value); },
    [](std::string_view text) { fuzz_record(text, updates::parse_trial_pointer, updates::trial_pointer_value); },
    fuzz_snapshot,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kReaders[data[0] % std::size(kReaders)](text);
  return 0;
}
