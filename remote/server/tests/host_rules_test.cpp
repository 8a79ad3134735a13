/*
 * Checks the string rules for hosts, origins, route scopes and project paths by calling them
 * directly, with no server or backend. Most cases are table rows, and a failing row prints its
 * input. A refusal appears as an empty optional or as false, so the rows that must be refused
 * matter as much as those that pass.
 */
#include "remote/server/host_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::remote {
namespace {

TEST(NormalizeAuthority, WritesTheCanonicalFormOrRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"127.0.0.1:47999", "127.0.0.1:47999"},
      {"127.1:47999", "127.0.0.1:47999"},
      {"0x7f.0.0.1:47999", "127.0.0.1:47999"},
      {"127.0.0.1.:47999", "127.0.0.1:47999"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"127.0.0.1:0080", "127.0.0.1"},
      {"192.168.1.20", "192.168.1.20"},
      {"LOCALHOST.:47999", "localhost:47999"},
      {"localhost", "localhost"},
      {"Wren.LocalHost.", "wren.localhost"},
      // IPv6 literals never pass, loopback included.
      {"[::1]:47999", std::nullopt},
      {"[::ffff:127.0.0.1]", std::nullopt},
      // Names other than localhost and its subdomains.
      {"example.com:47999", std::nullopt},
      {"localhost.example", std::nullopt},
      {"evillocalhost", std::nullopt},
      // Refused characters, sizes and ports.
      {"user@127.0.0.1", std::nullopt},
      {"*.localhost", std::nullopt},
      {"127.0.0.1\t", std::nullopt},
      {"127.0.0.1\x7f", std::nullopt},
      {"a\xc2\x85.localhost", std::nullopt},
      {"", std::nullopt},
      {std::string(246, 'a') + ".localhost", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:x", std::nullopt},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(normalize_authority(row.text), row.canonical) << row.text;
  }
  // The longest accepted name: 245 letters and the 10 characters of ".localhost" make 255. The
  // table's row with 246 letters makes 256 and is refused.
  EXPECT_EQ(normalize_authority(std::string(245, 'a') + ".localhost"), std::string(245, 'a') + ".localhost");
}

TEST(OriginMatchesHost, NeedsABareWebOriginOfThatHost) {
  // The host is given in canonical form already, while the origin is raw text as a client would
  // send it.
  struct Case {
    std::string origin;
    std::string host;
    bool lan;
    bool matches;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47999", "127.0.0.1:47999", false, true},
      {"http://127.0.0.1:47999/", "127.0.0.1:47999", false, true},
      {"https://127.0.0.1:47999", "127.0.0.1:47999", false, true},
      {"HTTP://127.1:47999", "127.0.0.1:47999", false, true},
      {"http://127.0.0.1:80", "127.0.0.1", false, true},
      {"http://127.0.0.1:47999/app", "127.0.0.1:47999", false, false},
      {"http://127.0.0.1:47999/?q", "127.0.0.1:47999", false, false},
      {"http://127.0.0.1:47999/#f", "127.0.0.1:47999", false, false},
      {"http://u:p@127.0.0.1:47999", "127.0.0.1:47999", false, false},
      {"null", "127.0.0.1:47999", false, false},
      {"ws://127.0.0.1:47999", "127.0.0.1:47999", false, false},
      {"ftp://127.0.0.1:47999", "127.0.0.1:47999", false, false},
      {"http://127.0.0.1", "127.0.0.1:47999", false, false},
      {"http://127.0.0.1:48000", "127.0.0.1:47999", false, false},
      {"http://localhost:47999", "127.0.0.1:47999", false, false},
      {"http://[::1]:47999", "127.0.0.1:47999", false, false},
      // Serving the local network, the origin must be local as well.
      {"http://192.168.1.20:47832", "192.168.1.20:47832", true, true},
      {"http://203.0.113.5:47832", "203.0.113.5:47832", true, false},
      {"http://203.0.113.5:47832", "203.0.113.5:47832", false, true},
      {"http://wren.localhost", "wren.localhost", true, true},
      {"http://wren.localhost:8080", "wren.localhost:8080", true, false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(origin_matches_host(row.origin, row.host, row.lan), row.matches)
        << row.origin << " for " << row.host << (row.lan ? " on the local network" : "");
  }
}

TEST(RouteScope, NamesTheScopeOfEachRouteAndNothingElse) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<Scope> scope;
  };
  // An empty optional means that no scope is known for the pair. That includes capabilities and
  // pair, which the guard treats by rules of their own. Methods are compared with their case, so
  // "get" finds nothing. An id must be one non-empty segment: "/chats/", "/chats//stop" and
  // "/projects/a/b/chats" all fail, and a trailing slash after status does too.
  const Case cases[] = {
      {"GET", "/api/v1/status", Scope::ProjectsRead},
      {"GET", "/api/v1/projects", Scope::ProjectsRead},
      {"GET", "/api/v1/models", Scope::ModelsRead},
      {"GET", "/api/v1/projects/P/chats", Scope::ChatsRead},
      {"GET", "/api/v1/chats/C", Scope::ChatsRead},
      {"POST", "/api/v1/chats", Scope::ChatsCreate},
      {"POST", "/api/v1/chats/C/messages", Scope::MessagesSend},
      {"POST", "/api/v1/chats/C/steer", Scope::ChatsSteer},
      {"POST", "/api/v1/chats/C/stop", Scope::ChatsStop},
      {"GET", "/api/v1/usage", Scope::UsageRead},
      {"GET", "/api/v1/pet", Scope::PetRead},
      {"GET", "/api/v1/pet/sprite", Scope::PetRead},
      {"PUT", "/api/v1/chats", std::nullopt},
      {"POST", "/api/v1/status", std::nullopt},
      {"GET", "/api/v1/chats", std::nullopt},
      {"GET", "/api/v1/chats/", std::nullopt},
      {"POST", "/api/v1/chats//stop", std::nullopt},
      {"GET", "/api/v1/projects/a/b/chats", std::nullopt},
      {"GET", "/api/v1/status/", std::nullopt},
      {"get", "/api/v1/status", std::nullopt},
      {"GET", "/api/v2/status", std::nullopt},
      {"GET", "/api/v1/capabilities", std::nullopt},
      {"POST", "/api/v1/pair", std::nullopt},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(route_scope(row.method, row.path), row.scope) << row.method << " " << row.path;
  }
}

TEST(PathProject, IsTheDecodedSegmentOfAProjectsChatList) {
  EXPECT_EQ(path_project("/api/v1/projects/P/chats"), "P");
  // The path is split before it is decoded: a%2Fb%20c is one segment and becomes "a/b c". Decoding
  // first would make two segments of it, and the path would no longer be a project's chat list.
  EXPECT_EQ(path_project("/api/v1/projects/a%2Fb%20c/chats"), "a/b c");
  // An empty segment gives no project rather than an empty id, so a caller can tell a missing
  // project from a named one.
  EXPECT_EQ(path_project("/api/v1/projects//chats"), std::nullopt);
  EXPECT_EQ(path_project("/api/v1/projects/P"), std::nullopt);
  EXPECT_EQ(path_project("/api/v1/chats/P"), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::remote
