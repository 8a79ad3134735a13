// Where a remote access server listens, from its settings: the loopback
// address, or with "lan" the private address the user chose, at the port
// given or the default one; and the Host texts its requests must name.
#pragma once

#include "common/errors/core_error.h"
#include "remote/wire/ip_address.h"
#include "remote/wire/records.h"

#include <cstdint>
#include <set>
#include <string>

namespace brackmoor::engine::remote_access_unit {

/// The port a server listens on when its settings name none.
inline constexpr std::uint16_t kDefaultRemotePort = 47832;

inline constexpr const char* kChooseLanAddressText = "Choose this computer's private LAN IP address.";
inline constexpr const char* kLoopbackAddressRequiredText = "loopback service requires a loopback bind address";
inline constexpr const char* kLanAddressNotPrivateText = "LAN service requires a private or loopback bind address";

/// One socket address to listen on, for this computer only or for the LAN.
struct RemoteBind {
  bool lan = false;
  remote::IpAddress address;
  std::uint16_t port = 0;
  friend bool operator==(const RemoteBind&, const RemoteBind&) = default;
};

/// 127.0.0.1, or with `lan` the address text (an IP address as it stands:
/// no brackets, port or spaces), at the port or kDefaultRemotePort for 0.
common::Result<RemoteBind> remote_bind_from_settings(const remote::Settings& settings);

/// The Host texts a server on `bind` answers: the planned socket address.
/// A loopback plan must be on 127/8 or ::1, a LAN plan on a private or
/// loopback address.
common::Result<std::set<std::string>> check_remote_bind(const RemoteBind& bind);

}  // namespace brackmoor::engine::remote_access_unit
