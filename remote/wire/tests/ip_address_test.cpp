/*
 * Checks the address type by tables: text is parsed, written back, classified, joined with a port
 * and used as a key in a hash set. Parsing accepts strict spellings only, and several spellings of
 * one address must end in the same canonical text. The later tests build their addresses through a
 * shared helper, so they depend on the parser that the first test covers. Each table row carries
 * its input into the failure message, so a broken row can be found by its text.
 */
#include "remote/wire/ip_address.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace brackmoor::remote {
namespace {

// Turns literal text into an address for the tests below. A refusal is recorded as a non-fatal
// failure and a default address is returned, so the calling test still runs its other checks.
IpAddress ip(std::string_view text) {
  const auto address = IpAddress::parse(text);
  if (!address) ADD_FAILURE() << "not an address: " << text;
  return address.value_or(IpAddress{});
}

struct AddressTextCase {
  std::string_view given;
  std::string_view written;  // empty: refused
};

TEST(IpAddress, ReadsStrictTextAndWritesTheCanonicalForm) {
  const AddressTextCase cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80:0000:0000:0000:0202:B3FF:FE1E:8329", "fe80::202:b3ff:fe1e:8329"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:192.168.1.20", "::ffff:192.168.1.20"},
      {"::FFFF:C0A8:0114", "::ffff:192.168.1.20"},
      {"::1:2", "::1:2"},  // not written as an embedded IPv4 address
      // Not addresses in the strict forms.
      {"127.1", ""},
      {"127.0.0.01", ""},
      {"127.0.0.1.", ""},
      {"0x7f.0.0.1", ""},
      {"256.0.0.1", ""},
      {" 127.0.0.1", ""},
      {"127.0.0.1:80", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"localhost", ""},
      {"", ""},
      {std::string_view("127.0.0.1\0", 10), ""},
  };
  for (const AddressTextCase& c : cases) {
    const auto address = IpAddress::parse(c.given);
    if (c.written.empty()) {
      EXPECT_FALSE(address.has_value()) << c.given;
      continue;
    }
    // Must be fatal, because the next line dereferences the result. It ends the whole test, so
    // later rows are not run.
    ASSERT_TRUE(address.has_value()) << c.given;
    EXPECT_EQ(address->text(), c.written) << c.given;
    // The canonical text has to be a fixed point: 0:0:0:0:0:0:0:1 is written as ::1, and reading
    // ::1 must give an equal address.
    EXPECT_EQ(IpAddress::parse(address->text()), address) << c.given;
  }
}

struct ClassCase {
  std::string_view address;
  bool private_or_loopback;
  bool loopback;
};

TEST(IpAddress, ClassesPrivateAndLoopbackAddresses) {
  const ClassCase cases[] = {
      {"0.0.0.0", true, false},
      {"0.0.0.1", false, false},
      {"127.0.0.1", true, true},
      {"127.255.255.254", true, true},
      {"10.0.0.0", true, false},
      {"10.255.255.255", true, false},
      {"11.0.0.1", false, false},
      {"9.255.255.255", false, false},
      {"169.254.0.1", true, false},
      {"169.253.255.255", false, false},
      {"169.255.0.0", false, false},
      {"172.16.0.0", true, false},
      {"172.31.255.255", true, false},
      {"172.15.255.255", false, false},
      {"172.32.0.0", false, false},
      {"192.168.0.1", true, false},
      {"192.169.0.1", false, false},
      {"192.0.2.2", false, false},
      {"8.8.8.8", false, false},
      {"::", true, false},
      {"::1", true, true},
      {"::2", false, false},
      {"fc00::1", true, false},
      {"fdff:ffff::1", true, false},
      {"fe00::1", false, false},
      {"fe80::1", true, false},
      {"febf::1", true, false},
      {"fec0::1", false, false},
      {"2001:db8::1", false, false},
      {"::ffff:10.1.2.3", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:172.16.0.1", true, false},
      {"::ffff:192.168.0.1", true, false},
      {"::ffff:169.254.1.1", true, false},
      {"::ffff:0.0.0.0", false, false},
      {"::ffff:8.8.8.8", false, false},
      {"::10.0.0.1", false, false},  // IPv4-compatible, not mapped
  };
  for (const ClassCase& c : cases) {
    const IpAddress address = ip(c.address);
    EXPECT_EQ(is_private_or_loopback(address), c.private_or_loopback) << c.address;
    EXPECT_EQ(address.is_loopback(), c.loopback) << c.address;
  }
}

TEST(IpAddress, SocketAddressesBracketVersionSix) {
  EXPECT_EQ(format_socket_address(ip("127.0.0.1"), 47999), "127.0.0.1:47999");
  EXPECT_EQ(format_socket_address(ip("10.99.0.1"), 0), "10.99.0.1:0");
  // The address is written canonically inside the brackets, so 0:0::1 comes out as ::1. 65535 is
  // the highest port and 0 above is the lowest; both are written out.
  EXPECT_EQ(format_socket_address(ip("0:0::1"), 65535), "[::1]:65535");
  EXPECT_EQ(format_socket_address(ip("::ffff:10.0.0.7"), 80), "[::ffff:10.0.0.7]:80");
}

TEST(IpAddress, FamiliesStayApartAsKeys) {
  // 0.0.0.0 and :: hold the same sixteen bytes and differ by family only.
  const IpAddress any4 = ip("0.0.0.0");
  const IpAddress any6 = ip("::");
  EXPECT_NE(any4, any6);
  std::unordered_set<IpAddress, IpAddressHash> set{any4, any6, ip("127.0.0.1"), ip("127.0.0.1")};
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace brackmoor::remote
