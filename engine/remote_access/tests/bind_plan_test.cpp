/*
 * Checks how remote settings become a bind address and its accepted host, and which addresses are
 * refused. One table runs settings through both steps, remote_bind_from_settings and then
 * check_remote_bind, and compares a single line of text; the other builds binds by hand to reach
 * refusals of the second step that the settings in the first table do not produce. No socket is
 * opened.
 */
#include "engine/remote_access/bind_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::engine::remote_access_unit {
namespace {

// The host set of the plan the settings give, or the failure's text.
std::string planned(const remote::Settings& settings) {
  // Either step may refuse, and both give the same "refused: " form, so a case fixes the text but
  // not the step it came from.
  auto bind = remote_bind_from_settings(settings);
  if (!bind) return "refused: " + bind.error().display();
  auto hosts = check_remote_bind(*bind);
  if (!hosts) return "refused: " + hosts.error().display();
  std::string out = bind->lan ? "lan" : "loopback";
  // Every host is appended, so an extra or missing one changes the line and fails the case.
  for (const std::string& host : *hosts) out += " " + host;
  return out;
}

TEST(RemoteBindPlan, SettingsGiveTheAddressPortAndHostOrTheDesktopsText) {
  struct Case {
    remote::Settings settings;
    std::string expected;
  };
  const std::string choose = std::string("refused: ") + kChooseLanAddressText;
  const std::string not_private = std::string("refused: ") + kLanAddressNotPrivateText;
  const Case cases[] = {
      {{.enabled = true, .lan = false, .address = "", .port = 0}, "loopback 127.0.0.1:47832"},
      // Without "lan" the address is not looked at.
      {{.enabled = true, .lan = false, .address = "192.168.1.20", .port = 9000}, "loopback 127.0.0.1:9000"},
      {{.enabled = true, .lan = false, .address = "not an address", .port = 1}, "loopback 127.0.0.1:1"},
      {{.enabled = true, .lan = true, .address = "", .port = 0}, choose},
      {{.enabled = true, .lan = true, .address = "localhost", .port = 0}, choose},
      {{.enabled = true, .lan = true, .address = "192.168.1.20:9000", .port = 0}, choose},
      {{.enabled = true, .lan = true, .address = " 192.168.1.20", .port = 0}, choose},
      {{.enabled = true, .lan = true, .address = "[fe80::1]", .port = 0}, choose},
      {{.enabled = true, .lan = true, .address = "192.168.1.20", .port = 0}, "lan 192.168.1.20:47832"},
      {{.enabled = true, .lan = true, .address = "8.8.8.8", .port = 0}, not_private},
      {{.enabled = true, .lan = true, .address = "172.32.0.1", .port = 0}, not_private},
      {{.enabled = true, .lan = true, .address = "172.31.255.255", .port = 0}, "lan 172.31.255.255:47832"},
      {{.enabled = true, .lan = true, .address = "127.0.0.2", .port = 8080}, "lan 127.0.0.2:8080"},
      {{.enabled = true, .lan = true, .address = "0.0.0.0", .port = 0}, "lan 0.0.0.0:47832"},
      {{.enabled = true, .lan = true, .address = "::", .port = 0}, "lan [::]:47832"},
      {{.enabled = true, .lan = true, .address = "fe80::1", .port = 5000}, "lan [fe80::1]:5000"},
      {{.enabled = true, .lan = true, .address = "FD00:0:0::7", .port = 5000}, "lan [fd00::7]:5000"},
      {{.enabled = true, .lan = true, .address = "::ffff:192.168.0.9", .port = 1}, "lan [::ffff:192.168.0.9]:1"},
      {{.enabled = true, .lan = true, .address = "2001:db8::1", .port = 0}, not_private},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planned(c.settings), c.expected) << "lan " << c.settings.lan << " address '" << c.settings.address
                                               << "' port " << c.settings.port;
  }
}

// The loopback rule is narrower than the LAN one: 127/8 and ::1 only.
TEST(RemoteBindPlan, ALoopbackPlanMustBeOnALoopbackAddress) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true},     {"::1", true},
      {"10.0.0.1", false}, {"::ffff:127.0.0.1", false}, {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    const RemoteBind bind{.lan = false, .address = *remote::IpAddress::parse(c.address), .port = 47832};
    const auto hosts = check_remote_bind(bind);
    EXPECT_EQ(hosts.has_value(), c.allowed) << c.address;
    if (!hosts) {
      EXPECT_EQ(hosts.error().display(), kLoopbackAddressRequiredText);
    }
  }
}

}  // namespace
}  // namespace brackmoor::engine::remote_access_unit
