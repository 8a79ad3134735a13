// The two forms a record's writer fills with the same calls: a JSON tree
// (`TreeFields`, for code that reads or changes the result) and JSON text
// written straight from the records (`TextFields`, for large read-only views
// such as the state that goes to the windows, where building a tree first
// costs more than writing). Each record writer is a template over these, so
// both forms hold the same members in the same order.
#pragma once

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::core::detail {

namespace bj = boost::json;

/// True when `key` is one of `skip`.
inline bool skipped(std::span<const std::string_view> skip, std::string_view key) {
  for (std::string_view name : skip)
    if (name == key) return true;
  return false;
}

class TreeFields;
/// A record's tree from its writer, `write(TreeFields&)`.
template <class Write>
bj::object tree_of(Write&& write);

/// The members of one record, added to a tree.
class TreeFields {
 public:
  explicit TreeFields(bj::object& out) : out_(out) {}

  void reserve(std::size_t members) { out_.reserve(members); }
  void text(std::string_view key, std::string_view value) { out_.emplace(key, bj::string_view(value)); }
  /// The text, or null when absent.
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      out_.emplace(key, nullptr);
    }
  }
  void texts(std::string_view key, std::span<const std::string> values) {
    bj::array array;
    array.reserve(values.size());
    for (const std::string& value : values) array.emplace_back(bj::string_view(value));
    out_.emplace(key, std::move(array));
  }
  void value(std::string_view key, const bj::value& value) { out_.emplace(key, value); }
  /// Only a real bool: a number must not turn into one.
  template <std::same_as<bool> Flag>
  void value(std::string_view key, Flag flag) {
    out_.emplace(key, flag);
  }
  void value(std::string_view key, std::nullptr_t) { out_.emplace(key, nullptr); }
  void value(std::string_view key, const bj::array& value) { out_.emplace(key, value); }
  void value(std::string_view key, const bj::object& value) { out_.emplace(key, value); }
  /// A nested record written by `fill(TreeFields&)`.
  template <class Fill>
  void record(std::string_view key, Fill&& fill) {
    out_.emplace(key, tree_of(fill));
  }
  /// A list of records, each written by `fill(TreeFields&, item)`.
  template <class Items, class Fill>
  void records(std::string_view key, const Items& items, Fill&& fill) {
    bj::array array;
    array.reserve(items.size());
    for (const auto& item : items) array.emplace_back(tree_of([&](TreeFields& fields) { fill(fields, item); }));
    out_.emplace(key, std::move(array));
  }
  /// The extra members after the record's own, in stored order, but for
  /// those named in `skip`.
  void extras(const bj::object& extra, std::span<const std::string_view> skip = {}) {
    for (const bj::key_value_pair& member : extra) {
      const std::string_view key(member.key().data(), member.key().size());
      if (!skipped(skip, key)) out_.emplace(key, member.value());
    }
  }

 private:
  bj::object& out_;
};

/// The members of one record, written as JSON text between braces the
/// caller writes (`record` and `records` write their own).
class TextFields {
 public:
  explicit TextFields(common::json::TextSink& out) : out_(out) {}

  void reserve(std::size_t) {}
  void text(std::string_view key, std::string_view value) {
    name(key);
    out_.put_string(value);
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      name(key);
      out_.put("null");
    }
  }
  void texts(std::string_view key, std::span<const std::string> values) {
    name(key);
    out_.put('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_.put(',');
      out_.put_string(values[i]);
    }
    out_.put(']');
  }
  void value(std::string_view key, const bj::value& value) {
    name(key);
    out_.put_value(value);
  }
  template <std::same_as<bool> Flag>
  void value(std::string_view key, Flag flag) {
    name(key);
    out_.put(flag ? std::string_view("true") : std::string_view("false"));
  }
  void value(std::string_view key, std::nullptr_t) {
    name(key);
    out_.put("null");
  }
  void value(std::string_view key, const bj::array& value) {
    name(key);
    out_.put_value(value);
  }
  void value(std::string_view key, const bj::object& value) {
    name(key);
    out_.put_value(value);
  }
  template <class Fill>
  void record(std::string_view key, Fill&& fill) {
    name(key);
    nested(fill);
  }
  template <class Items, class Fill>
  void records(std::string_view key, const Items& items, Fill&& fill) {
    name(key);
    out_.put('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.put(',');
      first = false;
      nested([&](TextFields& fields) { fill(fields, item); });
    }
    out_.put(']');
  }
  void extras(const bj::object& extra, std::span<const std::string_view> skip = {}) {
    for (const bj::key_value_pair& member : extra) {
      const std::string_view key(member.key().data(), member.key().size());
      if (!skipped(skip, key)) value(key, member.value());
    }
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_.put(',');
    first_ = false;
    out_.put_string(key);
    out_.put(':');
  }

  template <class Fill>
  void nested(Fill&& fill) {
    TextFields fields(out_);
    out_.put('{');
    fill(fields);
    out_.put('}');
  }

  common::json::TextSink& out_;
  bool first_ = true;
};

/// Passes on to `Inner` only the members named in `keep`; the others are
/// not written at all (a record list left out costs nothing). For a few
/// members of a large record, such as the settings' sources in a workspace.
template <class Inner>
class SelectedFields {
 public:
  SelectedFields(Inner& inner, std::span<const std::string_view> keep) : inner_(inner), keep_(keep) {}

  void reserve(std::size_t) {}
  template <class... Args>
  void text(std::string_view key, Args&&... args) {
    if (kept(key)) inner_.text(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  void optional_text(std::string_view key, Args&&... args) {
    if (kept(key)) inner_.optional_text(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  void texts(std::string_view key, Args&&... args) {
    if (kept(key)) inner_.texts(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  void value(std::string_view key, Args&&... args) {
    if (kept(key)) inner_.value(key, std::forward<Args>(args)...);
  }
  /// Nested members are written whole, by the inner form.
  template <class Fill>
  void record(std::string_view key, Fill&& fill) {
    if (kept(key)) inner_.record(key, std::forward<Fill>(fill));
  }
  template <class Items, class Fill>
  void records(std::string_view key, const Items& items, Fill&& fill) {
    if (kept(key)) inner_.records(key, items, std::forward<Fill>(fill));
  }
  void extras(const bj::object& extra, std::span<const std::string_view> skip = {}) {
    for (const bj::key_value_pair& member : extra) {
      const std::string_view key(member.key().data(), member.key().size());
      if (kept(key) && !skipped(skip, key)) inner_.value(key, member.value());
    }
  }

 private:
  bool kept(std::string_view key) const { return skipped(keep_, key); }

  Inner& inner_;
  std::span<const std::string_view> keep_;
};

template <class Write>
bj::object tree_of(Write&& write) {
  bj::object out;
  TreeFields fields(out);
  write(fields);
  return out;
}

/// A record's JSON text from its writer, `write(TextFields&)`, braces
/// included, into `sink`.
template <class Write>
void write_text(common::json::TextSink& sink, Write&& write) {
  TextFields fields(sink);
  sink.put('{');
  write(fields);
  sink.put('}');
}

/// A record's JSON text from its writer, `write(TextFields&)`, braces
/// included; room for `expected_bytes` is taken at once.
template <class Write>
std::string text_of(Write&& write, std::size_t expected_bytes = 0) {
  std::string text;
  text.reserve(expected_bytes);
  {
    common::json::TextSink sink(text);  // trims the text to its length when it ends
    write_text(sink, std::forward<Write>(write));
  }
  return text;
}

}  // namespace brackmoor::core::detail
