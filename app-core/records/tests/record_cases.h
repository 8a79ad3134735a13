// Table runners for the record tests: every input is parsed with its
// repeated keys reported and read both from a borrowed and from an owned
// value, which must agree.
#pragma once

#include "common/json/json.h"
#include "common/json/record_reader.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::core::record_cases {

namespace bj = boost::json;
namespace cj = common::json;

// A record reader's overloads as one callable.
#define RECORD_READER(reader)                                           \
  [](auto&& value, const ::brackmoor::common::json::RecordPath& path) { \
    return reader(std::forward<decltype(value)>(value), path);          \
  }

/// `text` read as a record, with the parse's repeats passed on. The read from
/// a borrowed value and the read from an owned one must give the same result.
template <class Read>
auto read_text(std::string_view text, Read read) {
  std::vector<cj::DuplicateKey> found;
  auto parsed = cj::parse(text, {.duplicates = cj::DuplicateKeys::Report, .found_duplicates = &found});
  EXPECT_TRUE(parsed.has_value()) << text;
  bj::value value = parsed ? std::move(*parsed) : bj::value();
  const cj::RecordPath path(found);
  auto borrowed = read(std::as_const(value), path);
  auto owned = read(std::move(value), path);
  EXPECT_EQ(borrowed.has_value(), owned.has_value()) << text;
  if (borrowed.has_value() && owned.has_value()) {
    EXPECT_TRUE(*borrowed == *owned) << text;
  } else if (!borrowed.has_value() && !owned.has_value()) {
    EXPECT_EQ(borrowed.error().message, owned.error().message) << text;
  }
  return owned;
}

struct WriteCase {
  const char* what;
  std::string input;
  std::string written;  ///< the record's written form after reading `input`
};

struct FailCase {
  const char* what;
  std::string input;
  std::string error;
};

/// Each input reads and writes exactly as given; the written text reads
/// back to the same record.
template <class Read, class Write>
void expect_writes(std::span<const WriteCase> cases, Read read, Write write) {
  for (const WriteCase& c : cases) {
    auto record = read_text(c.input, read);
    ASSERT_TRUE(record.has_value()) << c.what << ": " << record.error().message;
    EXPECT_EQ(cj::to_string(write(*record)), c.written) << c.what;
    auto again = read_text(c.written, read);
    ASSERT_TRUE(again.has_value()) << c.what << " (written form): " << again.error().message;
    EXPECT_EQ(cj::to_string(write(*again)), c.written) << c.what << " (written form)";
  }
}

/// Each input fails with exactly the given text.
template <class Read>
void expect_failures(std::span<const FailCase> cases, Read read) {
  for (const FailCase& c : cases) {
    auto record = read_text(c.input, read);
    ASSERT_FALSE(record.has_value()) << c.what;
    EXPECT_EQ(record.error().message, c.error) << c.what;
  }
}

}  // namespace brackmoor::core::record_cases
