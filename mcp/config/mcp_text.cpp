/*
 * Hides private values in texts that concern a server, cuts such texts to length, and settles the
 * time limit and environment a server gets. Redaction first gathers the private values as views,
 * then replaces them in one string or throughout a JSON tree. The environment is read from a
 * snapshot the caller passes in, so the redactor and the process builder can work from the same
 * values. Nothing here keeps state between calls.
 */
#include "mcp/config/mcp_text.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <algorithm>
#include <array>
#include <vector>

extern char** environ;

namespace brackmoor::mcp {

namespace {

constexpr std::size_t kServerTextCharacters = 600;
constexpr std::string_view kRedacted = "[redacted]";
/// Values this short are hidden only where they are the whole text.
constexpr std::size_t kShortValueBytes = 4;

// Lookup in the snapshot is case-sensitive, so SYSTEMROOT and SystemRoot are both listed. A name
// the snapshot lacks is passed over.
constexpr std::array<std::string_view, 24> kBaselineEnvironment = {
    "PATH",     "HOME",    "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "SYSTEMROOT",   "SystemRoot",  "WINDIR",
    "COMSPEC",  "ComSpec", "PATHEXT",     "TEMP",      "TMP",      "TMPDIR",       "LANG",        "LC_ALL",
    "USER",     "LOGNAME", "SHELL",       "APPDATA",   "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES", "ProgramFiles"};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// The scalar at `at` (valid UTF-8) and its length.
char32_t scalar_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = std::max<std::size_t>(1, common::text::utf8_sequence_length(text.substr(at)));
  if (length == 1) return lead;
  // The shift keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C2 85 gives 0x02, then (0x02 << 6) | 0x05 = 0x85, which is_control counts as a
  // control.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return c;
}

/// The private values in redaction order.
std::vector<std::string_view> private_values(const Redactor& redactor) {
  // The views point into the maps and lists the redactor refers to, so they hold only while those
  // stay alive and unchanged.
  std::vector<std::string_view> values;
  for (const auto& entry : redactor.private_config.env) values.push_back(entry.second);
  for (const auto& entry : redactor.private_config.headers) values.push_back(entry.second);
  if (redactor.config.redact_arguments) {
    for (const auto& arg : redactor.private_config.args) values.push_back(arg);
  }
  for (const auto& name : redactor.config.env_allowlist) {
    if (auto found = redactor.environment.find(name); found != redactor.environment.end()) {
      values.push_back(found->second);
    }
  }
  return values;
}

void redact_in_place(std::string& text, const std::vector<std::string_view>& values) {
  for (std::string_view value : values) {
    if (value.empty()) continue;
    // This test comes before the length test, so the value "ab" hides the text "ab" but leaves
    // "cabin" alone.
    if (text == value) {
      text = kRedacted;
      continue;
    }
    if (value.size() < kShortValueBytes) continue;
    std::string out;
    std::size_t from = 0;
    // The result is built apart from the text, so the marker just written is not searched again
    // for the same value. The value "key1" turns "a key1 b" into "a [redacted] b".
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
      out.append(text, from, at - from);
      out += kRedacted;
      from = at + value.size();
    }
    // A match moves from past a non-empty value, so zero means nothing was found and the text
    // stays as it is.
    if (from == 0) continue;
    out.append(text, from);
    text = std::move(out);
  }
}

// Walks arrays and objects to any depth and rewrites string values in place. Member names,
// numbers, booleans and nulls stay as they are.
void redact_tree(bj::value& value, const std::vector<std::string_view>& values) {
  if (value.is_string()) {
    std::string text(value.get_string());
    redact_in_place(text, values);
    if (text != value.get_string()) value = text;
  } else if (value.is_array()) {
    for (bj::value& item : value.get_array()) redact_tree(item, values);
  } else if (value.is_object()) {
    for (auto& member : value.get_object()) redact_tree(member.value(), values);
  }
}

}  // namespace

EnvironmentSnapshot snapshot_process_environment() {
  EnvironmentSnapshot snapshot;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // The split is at the first equals sign, so "A=b=c" gives A the value "b=c". For a repeated
    // name, emplace keeps the first entry.
    snapshot.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return snapshot;
}

std::string clip_mcp_text(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(std::min(text.size(), count * 4));
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    std::size_t length = 1;
    const char32_t c = scalar_at(text, at, length);
    // A control is replaced one for one and counts towards the limit: "a\nb" clipped to 2 becomes
    // "a" and a space.
    if (is_control(c)) {
      out += ' ';
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::optional<std::string> check_mcp_json_size(const bj::value& value, std::size_t limit, std::string_view label) {
  auto measured = common::json::measure(value, limit);
  if (measured) return std::nullopt;
  return std::string(label) + " exceeds the " + std::to_string(limit) + "-byte limit.";
}

std::string Redactor::text(std::string_view text) const {
  std::string out(text);
  redact_in_place(out, private_values(*this));
  return out;
}

void Redactor::value(bj::value& value) const { redact_tree(value, private_values(*this)); }

std::string Redactor::clipped(std::string_view text) const {
  // Redaction has to come first: a cut through a private value would leave a piece that no longer
  // matches it.
  return clip_mcp_text(this->text(text), kServerTextCharacters);
}

bool mcp_capability_enabled(const bj::value& capabilities, std::string_view member) {
  if (!capabilities.is_object()) return false;
  const bj::value* value = capabilities.get_object().if_contains(member);
  if (value == nullptr || value->is_null()) return false;
  // Anything but null and false counts as enabled, so an empty object switches the capability on.
  return !(value->is_bool() && !value->get_bool());
}

std::uint64_t effective_mcp_timeout(const McpServerConfig& config, std::optional<std::uint64_t> requested) {
  constexpr std::uint64_t kFloor = 250;
  constexpr std::uint64_t kCeiling = 120'000;
  // With a configured 30,000 ms, a request for 50 becomes 250, one for 500,000 becomes 30,000, and
  // no request gives 30,000.
  std::uint64_t limit = std::max(requested.value_or(config.timeout_ms), kFloor);
  limit = std::min(limit, config.timeout_ms);
  return std::min(limit, kCeiling);
}

NameValueMap build_mcp_process_environment(const McpServerConfig& config, const PrivateConfig& private_config,
                                           const EnvironmentSnapshot& environment) {
  NameValueMap out;
  auto take = [&](std::string_view name) {
    auto found = environment.find(name);
    // Bash exports shell functions as values that start with "()"; these are not handed on.
    if (found == environment.end() || found->second.starts_with("()")) return;
    out[std::string(name)] = found->second;
  };
  // Later steps overwrite earlier ones, so a PATH in the private env replaces the one from the
  // snapshot.
  for (std::string_view name : kBaselineEnvironment) take(name);
  for (const auto& name : config.env_allowlist) take(name);
  for (const auto& [name, value] : private_config.env) out[name] = value;
  return out;
}

}  // namespace brackmoor::mcp
