/*
 * Turns saved remote access settings into one listening address, then checks that address and
 * yields the Host text that requests must name.
 */
#include "engine/remote_access/bind_plan.h"

namespace brackmoor::engine::remote_access_unit {

using common::CoreError;

common::Result<RemoteBind> remote_bind_from_settings(const remote::Settings& settings) {
  const std::uint16_t port = settings.port == 0 ? kDefaultRemotePort : settings.port;
  // Without lan the saved address is ignored, even a malformed one. The literal always parses, so
  // it is dereferenced unchecked.
  if (!settings.lan) return RemoteBind{.lan = false, .address = *remote::IpAddress::parse("127.0.0.1"), .port = port};
  const std::optional<remote::IpAddress> address = remote::IpAddress::parse(settings.address);
  if (!address) return std::unexpected(CoreError::invalid(kChooseLanAddressText));
  return RemoteBind{.lan = true, .address = *address, .port = port};
}

common::Result<std::set<std::string>> check_remote_bind(const RemoteBind& bind) {
  // Checked again here because a RemoteBind can also be built by hand.
  if (!bind.lan && !bind.address.is_loopback()) return std::unexpected(CoreError::invalid(kLoopbackAddressRequiredText));
  if (bind.lan && !remote::is_private_or_loopback(bind.address)) {
    return std::unexpected(CoreError::invalid(kLanAddressNotPrivateText));
  }
  return std::set<std::string>{remote::format_socket_address(bind.address, bind.port)};
}

}  // namespace brackmoor::engine::remote_access_unit
