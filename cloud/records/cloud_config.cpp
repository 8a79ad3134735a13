/*
 * Reads and writes saved connections as JSON, and overwrites the token and password wherever a
 * CloudConfig gives them up. Reading is driven by a table of members, while one writer serves both
 * the full form and the public view, which differ in the two secrets and the added credential
 * flag. The copy and move operations are written by hand around the wiping, so a new field has to
 * be added to them as well as to the table and the writer.
 */
#include "cloud/records/cloud_config.h"

#include "cloud/records/record_members.h"
#include "common/crypto/crypto.h"

#include <array>
#include <utility>

namespace brackmoor::cloud {

namespace {

namespace rf = record_members;
using rf::Member;
using rf::Step;

// Goes into the error both for a value that isn't a string and for an unknown name.
constexpr std::string_view kConfigExpectKind = "one of `dropbox`, `gdrive`, `box`, `onedrive`, `ftp`, `sftp`";
constexpr std::string_view kConfigExpectRecord = "struct CloudConfig";

// A value of another JSON type and a string that names no kind are different errors: 5 is an
// invalid type, "Dropbox" an invalid value, since names match with case. The config changes only
// on success.
Step config_kind(CloudConfig& config, const bj::value& value) {
  const bj::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(common::json::invalid_type(value, kConfigExpectKind));
  const auto kind = parse_cloud_kind(std::string_view(text->data(), text->size()));
  if (!kind) return std::unexpected(common::json::invalid_value(value, kConfigExpectKind));
  config.type = *kind;
  return {};
}

// The members as read; the written form follows the same order.
constexpr std::array<Member<CloudConfig>, 11> kConfigMembers{{
    {"id", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.id, v); }},
    {"type", true, config_kind},
    {"name", true, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.name, v); }},
    {"root", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.root, v); }},
    {"token", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.token, v); }},
    {"password", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.password, v); }},
    {"host", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.host, v); }},
    {"username", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.username, v); }},
    {"port", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_u16(c.port, v); }},
    {"secure", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_bool(c.secure, v); }},
    {"fingerprint", false, [](CloudConfig& c, const bj::value& v) { return rf::assign_text(c.fingerprint, v); }},
}};

// The members in their written order; the public view leaves out the two
// secrets.
void put_config_members(bj::object& out, const CloudConfig& config, bool with_secrets) {
  // A Boost.JSON object keeps the order of insertion, so the order of these calls is the order
  // written out.
  out.emplace("id", config.id);
  out.emplace("type", cloud_kind_name(config.type));
  out.emplace("name", config.name);
  out.emplace("root", config.root);
  if (with_secrets) {
    out.emplace("token", config.token);
    out.emplace("password", config.password);
  }
  out.emplace("host", config.host);
  out.emplace("username", config.username);
  out.emplace("port", config.port);
  out.emplace("secure", config.secure);
  out.emplace("fingerprint", config.fingerprint);
}

// Must not throw: the destructor and both noexcept moves call it.
void wipe_config_secrets(CloudConfig& config) noexcept {
  common::crypto::wipe_string(config.token);
  common::crypto::wipe_string(config.password);
}

}  // namespace

// A moved string may leave its bytes in the source's short-string buffer:
// the source's secrets are wiped after every move.
CloudConfig::CloudConfig(CloudConfig&& other) noexcept
    : id(std::move(other.id)),
      type(other.type),
      name(std::move(other.name)),
      root(std::move(other.root)),
      token(std::move(other.token)),
      password(std::move(other.password)),
      host(std::move(other.host)),
      username(std::move(other.username)),
      port(other.port),
      secure(other.secure),
      fingerprint(std::move(other.fingerprint)) {
  wipe_config_secrets(other);
}

CloudConfig& CloudConfig::operator=(const CloudConfig& other) {
  // This check has to come before the wipe, or assigning a config to itself would erase the
  // secrets it is about to copy.
  if (this == &other) return *this;
  // Assigning into the old buffers would leave the tail of a longer secret.
  wipe_config_secrets(*this);
  id = other.id;
  type = other.type;
  name = other.name;
  root = other.root;
  token = other.token;
  password = other.password;
  host = other.host;
  username = other.username;
  port = other.port;
  secure = other.secure;
  fingerprint = other.fingerprint;
  return *this;
}

CloudConfig& CloudConfig::operator=(CloudConfig&& other) noexcept {
  if (this == &other) return *this;
  // Moving into a string may free its old buffer or hand it to the source, so the old secrets are
  // wiped while this object still holds them.
  wipe_config_secrets(*this);
  id = std::move(other.id);
  type = other.type;
  name = std::move(other.name);
  root = std::move(other.root);
  token = std::move(other.token);
  password = std::move(other.password);
  host = std::move(other.host);
  username = std::move(other.username);
  port = other.port;
  secure = other.secure;
  fingerprint = std::move(other.fingerprint);
  // Has to follow the moves; any earlier it would wipe the secrets before they were taken.
  wipe_config_secrets(other);
  return *this;
}

// Also covers configs that are given up half read, such as the local one in cloud_config_from_json
// when a later member fails.
CloudConfig::~CloudConfig() { wipe_config_secrets(*this); }

common::json::RecordResult<CloudConfig> cloud_config_from_json(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return std::unexpected(common::json::invalid_type(value, kConfigExpectRecord));
  CloudConfig config;
  // Absent optional members keep the defaults of a new CloudConfig. The empty callback receives
  // the members that no row names and drops them; cloud links keep theirs instead.
  auto read = rf::read_object<CloudConfig>(*object, kConfigMembers, config, [](std::string_view, const bj::value&) {});
  if (!read) return std::unexpected(std::move(read.error()));
  return config;
}

bj::object cloud_config_to_json(const CloudConfig& config, bj::storage_ptr storage) {
  // Values put into the object allocate from its storage, so the copies of the token and the
  // password live in the storage passed in.
  bj::object out(std::move(storage));
  out.reserve(kConfigMembers.size());
  put_config_members(out, config, true);
  return out;
}

bj::object cloud_connection_view(const CloudConfig& config) {
  bj::object out;
  // Eleven members less the two secrets plus the flag make ten.
  out.reserve(kConfigMembers.size() - 1);
  put_config_members(out, config, false);
  // Tells only that one of them is non-empty, not that it works.
  out.emplace("credentialConfigured", !config.token.empty() || !config.password.empty());
  return out;
}

std::string effective_root(const CloudConfig& config) {
  if (!config.root.empty()) return config.root;
  return std::string(default_cloud_root(config.type));
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) noexcept {
  // Takes off a single sign: "++1" leaves "+1", which the digit check refuses, and a lone "+"
  // leaves nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value is at most 65535 before the next one and 65535 * 10
    // + 9 = 655359 fits 32 bits however long the text is. "00080" gives 80, "65536" fails on its
    // last digit, and "0" is accepted as 0.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace brackmoor::cloud
