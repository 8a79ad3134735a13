// A saved cloud connection and its JSON form. The written form carries the
// token and the password and goes only into the protected connections file;
// what leaves the engine is the public view, which never does.
#pragma once

#include "cloud/records/cloud_kind.h"
#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud {

namespace bj = boost::json;

/// One saved connection, members in their written order. Only the members
/// its kind uses matter; the others are kept as they are. The token and
/// the password are wiped whenever a value gives them up.
struct CloudConfig {
  std::string id;  ///< the connection's identifier
  CloudKind type = CloudKind::Dropbox;
  std::string name;         ///< shown to the user
  std::string root;         ///< empty: the kind's default root
  std::string token;        ///< secret: the HTTP kinds' access token
  std::string password;     ///< secret: FTP and SFTP
  std::string host;         ///< FTP and SFTP
  std::string username;     ///< FTP and SFTP
  std::uint16_t port = 0;   ///< FTP and SFTP
  bool secure = true;       ///< FTP over TLS
  std::string fingerprint;  ///< the trusted SFTP host key; empty until one is trusted

  CloudConfig() = default;
  CloudConfig(const CloudConfig& other) = default;
  CloudConfig(CloudConfig&& other) noexcept;
  CloudConfig& operator=(const CloudConfig& other);
  CloudConfig& operator=(CloudConfig&& other) noexcept;
  ~CloudConfig();

  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

/// Reads a connection object: "type" and "name" required, unknown members
/// ignored, the other members' defaults empty texts, port 0 and secure true;
/// a value of another JSON type (null included) refuses the record.
common::json::RecordResult<CloudConfig> cloud_config_from_json(const bj::value& value);

/// The eleven members in their order, all written. Pass a wiping storage
/// for a value that will hold the secrets.
bj::object cloud_config_to_json(const CloudConfig& config, bj::storage_ptr storage = {});

/// The view of a connection that the desktop and the sidebar see: "id",
/// "type", "name", "root", "host", "username", "port", "secure",
/// "fingerprint" and "credentialConfigured" (a token or a password is set);
/// never the token or the password.
bj::object cloud_connection_view(const CloudConfig& config);

/// The connection's root when it is not empty, else its kind's default
/// (default_cloud_root). Only an empty root is replaced: a Dropbox root of
/// "/" stays "/".
std::string effective_root(const CloudConfig& config);

/// A port given as text: an optional "+", then one or more decimal digits,
/// at most 65535; none for anything else (empty, a lone sign, "-", other
/// characters, a larger value).
std::optional<std::uint16_t> parse_port_text(std::string_view text) noexcept;

}  // namespace brackmoor::cloud
