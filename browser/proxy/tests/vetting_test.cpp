/*
 * Checks the rules by which the proxy parses, vets and rewrites message heads, using literal
 * inputs and no socket. Cases that share one check sit in tables, and SCOPED_TRACE names the row
 * that fails. The header lists are built by fields with lower-case names, the form in which
 * parse_request_head delivers them. Refusals show as false or as an empty result, so the tests
 * compare outcomes and not error texts.
 */
#include "browser/proxy/message_head.h"
#include "browser/proxy/vetting.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::browser {
namespace {

HeaderList fields(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  HeaderList list;
  for (const auto& [name, value] : pairs) list.push_back(HeaderField{name, value});
  return list;
}

TEST(RequestFraming, OnePlainDecimalLengthOrNone) {
  struct Case {
    const char* name;
    HeaderList headers;
    bool acceptable;
    std::optional<std::uint64_t> length;
  };
  // A refused message carries no length, and an absent length is not the same as a length of 0.
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, so one more must be refused
  // rather than wrap to 0. Two lengths are refused even when they are equal.
  const Case cases[] = {
      {"none", fields({}), true, std::nullopt},
      {"chunked alone", fields({{"transfer-encoding", "chunked"}}), true, std::nullopt},
      {"zero", fields({{"content-length", "0"}}), true, 0},
      {"largest", fields({{"content-length", "18446744073709551615"}}), true, 18446744073709551615ull},
      {"two equal", fields({{"content-length", "5"}, {"content-length", "5"}}), false, std::nullopt},
      {"with chunked", fields({{"content-length", "5"}, {"transfer-encoding", "chunked"}}), false, std::nullopt},
      {"plus sign", fields({{"content-length", "+5"}}), false, std::nullopt},
      {"inner space", fields({{"content-length", "1 0"}}), false, std::nullopt},
      {"hexadecimal", fields({{"content-length", "0x10"}}), false, std::nullopt},
      {"empty", fields({{"content-length", ""}}), false, std::nullopt},
      {"past 64 bits", fields({{"content-length", "18446744073709551616"}}), false, std::nullopt},
      {"list", fields({{"content-length", "5, 5"}}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Framing framing = validate_message_framing(c.headers);
    EXPECT_EQ(framing.acceptable, c.acceptable);
    EXPECT_EQ(framing.content_length, c.length);
  }
}

TEST(HostAgreement, SameHostAndPortAfterNormalising) {
  struct Case {
    const char* name;
    HeaderList headers;
    const char* authority;
    std::uint16_t default_port;
    bool agrees;
  };
  // A host without a port takes default_port, so example.com agrees with example.com:443 when the
  // default is 443. Names compare without case and without a trailing dot. 65616 is 65536 + 80:
  // cut to 16 bits it would become 80 and agree, so that row holds the port to its range. A
  // repeated host is refused even when both values match.
  const Case cases[] = {
      {"exact", fields({{"host", "example.com:443"}}), "example.com:443", 443, true},
      {"case and trailing dot", fields({{"host", "EXAMPLE.com.:443"}}), "example.com:443", 443, true},
      {"port from the default", fields({{"host", "example.com"}}), "example.com:443", 443, true},
      {"another port", fields({{"host", "example.com:8443"}}), "example.com:443", 443, false},
      {"another host", fields({{"host", "example.org:443"}}), "example.com:443", 443, false},
      {"no host", fields({}), "example.com:443", 443, false},
      {"two hosts", fields({{"host", "example.com"}, {"host", "example.com"}}), "example.com:443", 443, false},
      {"ipv6", fields({{"host", "[::1]:8080"}}), "[::1]:8080", 80, true},
      {"ipv6 default", fields({{"host", "[::1]"}}), "[::1]:80", 80, true},
      {"not visible", fields({{"host", "exa\x01mple.com"}}), "example.com", 80, false},
      {"not an authority", fields({{"host", "exa mple.com"}}), "example.com", 80, false},
      {"port past 16 bits", fields({{"host", "example.com:65616"}}), "example.com:80", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_host_matches_authority(c.headers, c.authority, c.default_port), c.agrees);
  }
}

TEST(EndToEndHeaders, HopByHopAndListedFieldsDropOrderAndRepeatsStay) {
  // Of these 15 fields 4 stay. Both connection fields go, x-custom goes because the first of them
  // lists it, in another case, and eight more go by their own names. The two x-keep fields must
  // stay separate and in order.
  const HeaderList source = fields({{"host", "a"},
                                    {"connection", "keep-alive, X-Custom"},
                                    {"x-keep", "1"},
                                    {"x-custom", "gone"},
                                    {"te", "trailers"},
                                    {"trailer", "x"},
                                    {"upgrade", "h2c"},
                                    {"keep-alive", "300"},
                                    {"proxy-connection", "keep-alive"},
                                    {"proxy-authenticate", "Basic"},
                                    {"proxy-authorization", "Basic abc"},
                                    {"transfer-encoding", "chunked"},
                                    {"x-keep", "2"},
                                    {"connection", "x-bin\x80"},
                                    {"x-bin", "stays: its Connection value is not visible ASCII"}});
  const HeaderList kept = copy_end_to_end_headers(source);
  // ASSERT ends the test on a wrong count, since the indexing below needs four elements.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].name, "host");
  EXPECT_EQ(kept[1].name, "x-keep");
  EXPECT_EQ(kept[1].value, "1");
  EXPECT_EQ(kept[2].name, "x-keep");
  EXPECT_EQ(kept[2].value, "2");
  EXPECT_EQ(kept[3].name, "x-bin");
}

TEST(UpstreamRequest, OriginFormTargetAndHostValue) {
  // A query that is present but empty keeps its question mark, while an absent one adds none.
  EXPECT_EQ(origin_form_target("/a", std::string("b=1")), "/a?b=1");
  EXPECT_EQ(origin_form_target("", std::nullopt), "/");
  EXPECT_EQ(origin_form_target("/a", std::string()), "/a?");
  EXPECT_EQ(upstream_host_value("example.com", 80), "example.com:80");
  // An IPv6 address gets brackets, or its own colons could not be told from the one before the
  // port.
  EXPECT_EQ(upstream_host_value("::1", 8080), "[::1]:8080");
  EXPECT_EQ(upstream_host_value("127.0.0.1", 5173), "127.0.0.1:5173");
}

TEST(UpstreamRequest, UpgradeHeadRefusesUnsafeValuesAndOverlongHeads) {
  const auto head = build_upgrade_request("/ws?x", fields({{"host", "a:80"}, {"upgrade", "websocket"}}));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "GET /ws?x HTTP/1.1\r\nhost: a:80\r\nupgrade: websocket\r\n\r\n");
  EXPECT_TRUE(build_upgrade_request("/", fields({{"x", "tab\tok"}})));
  EXPECT_FALSE(build_upgrade_request("/", fields({{"cookie", "a\x80"}})));
  // Written out as it stands, this value would end its line and add a field named b to the head.
  EXPECT_FALSE(build_upgrade_request("/", fields({{"x", "a\r\nb: c"}})));
  // The value alone is kMaxHeadBytes long, so the request line and the field name push the head
  // past that size.
  EXPECT_FALSE(build_upgrade_request("/", fields({{"x", std::string(kMaxHeadBytes, 'a').c_str()}})));
}

TEST(UpstreamRequest, ConnectionListsUpgrade) {
  // The token may stand in a later connection field, with spaces around it and in either case, but
  // it must match as a whole: upgrade-insecure merely begins with it.
  EXPECT_TRUE(connection_lists_upgrade(fields({{"connection", "keep-alive, Upgrade"}})));
  EXPECT_TRUE(connection_lists_upgrade(fields({{"connection", "close"}, {"connection", " upgrade "}})));
  EXPECT_FALSE(connection_lists_upgrade(fields({{"connection", "upgrade-insecure"}})));
  EXPECT_FALSE(connection_lists_upgrade(fields({{"connection", "upgrade\x80"}})));
}

TEST(StatusAnswers, ConnectionCloseTheExtraFieldAndNoBody) {
  EXPECT_EQ(proxy_error_response(403), "HTTP/1.1 403 Forbidden\r\nconnection: close\r\ncontent-length: 0\r\n\r\n");
  // The extra field goes between connection and content-length.
  EXPECT_EQ(proxy_error_response(407, HeaderField{"proxy-authenticate", std::string(kProxyChallenge)}),
            "HTTP/1.1 407 Proxy Authentication Required\r\nconnection: close\r\n"
            "proxy-authenticate: Basic realm=\"Wrenhollow Native Browser\"\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(reason_phrase(499), "Bad Request");
}

TEST(RequestTargets, AbsoluteAndConnectForms) {
  // The scheme comes back in lower case, while the rest starts at the path and keeps its query and
  // fragment.
  const auto target = split_absolute_target("HTTP://127.0.0.1:8080/a?b#c");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->scheme, "http");
  EXPECT_EQ(target->authority, "127.0.0.1:8080");
  EXPECT_EQ(target->rest, "/a?b#c");
  EXPECT_FALSE(split_absolute_target("/a"));
  EXPECT_FALSE(split_absolute_target("http:///a"));
  // A CONNECT target is a bare host and port. The port must be written out and lie between 1 and
  // 65535, and a scheme or a login before the host is refused.
  EXPECT_EQ(connect_target_port("example.com:443"), 443);
  EXPECT_EQ(connect_target_port("[::1]:5173"), 5173);
  EXPECT_FALSE(connect_target_port("example.com"));
  EXPECT_FALSE(connect_target_port("example.com:"));
  EXPECT_FALSE(connect_target_port("example.com:0"));
  EXPECT_FALSE(connect_target_port("example.com:65536"));
  EXPECT_FALSE(connect_target_port("u:p@example.com:443"));
  EXPECT_FALSE(connect_target_port("https://example.com:443"));
}

TEST(MessageHeads, RequestHeadsAreStrict) {
  // Names come back in lower case; the spaces around a value are cut off and the one inside it
  // stays.
  const auto head = parse_request_head("GET http://a/ HTTP/1.1\r\nHost: a\r\nX-Two:  b c \r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "http://a/");
  ASSERT_EQ(head->headers.size(), 2u);
  EXPECT_EQ(head->headers[0].name, "host");
  EXPECT_EQ(head->headers[1].value, "b c");
  // In order: another version, two spaces after the method, a folded line, a space before the
  // colon, a bare line feed, a line without a colon, a control byte, and a head without its
  // closing blank line.
  const char* refused[] = {
      "GET http://a/ HTTP/2.0\r\n\r\n",       "GET  http://a/ HTTP/1.1\r\n\r\n",
      "GET http://a/ HTTP/1.1\r\n folded\r\n\r\n", "GET http://a/ HTTP/1.1\r\nHost : a\r\n\r\n",
      "GET http://a/ HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", "GET http://a/ HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET http://a/ HTTP/1.1\r\nX: a\x01\r\n\r\n", "GET http://a/ HTTP/1.1\r\n",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_request_head(text));
  }
  // The 65 fields, X-0 to X-64, are refused for their number, since each one is well formed.
  std::string many = "GET http://a/ HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_FALSE(parse_request_head(many + "\r\n"));
}

TEST(MessageHeads, UpgradeAnswers) {
  struct Case {
    const char* head;
    bool accepted;
  };
  // The reason phrase may be missing, and names and tokens match without case. A 200 or an
  // HTTP/1.0 answer is refused even though both upgrade fields are present.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", true},
      {"HTTP/1.1 101\r\nconnection: keep-alive, upgrade\r\nupgrade: WebSocket\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
      {"HTTP/1.0 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nBad Name: x\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\n folded: x\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nX: \xff\xfe\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(parse_upgrade_response(c.head).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace brackmoor::browser
