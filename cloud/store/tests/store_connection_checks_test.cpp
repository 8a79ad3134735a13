/*
 * Checks the tests a connection must pass before use: its effective root, its required fields and
 * the app lock. Field tests start from one valid server configuration and change a single thing,
 * so a failure points at that field. Results are compared as text, with "ok" for success, which
 * ties the tests to the exact messages.
 */
#include "cloud/store/connection_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

std::string checks_outcome(const std::expected<void, CloudError>& result) {
  return result ? std::string("ok") : fmt_cloud_error(result.error());
}

// Valid as it stands for FTP and SFTP, with a bracketed IPv6 host. Root and token stay unset: the
// server kinds pass without them, while the HTTP kinds must fail until a token is added.
CloudConfig checks_server(CloudKind kind) {
  CloudConfig config;
  config.type = kind;
  config.name = "server";
  config.host = "[2001:db8::1]";
  config.port = 22;
  config.username = "a";
  config.password = "p";
  return config;
}

const std::string kServerFields = "Enter a host, valid port, username and absolute root folder.";
const std::string kTokenRequired = "Supply a provider access token.";

TEST(EffectiveRoot, AnEmptyRootIsTheKindsDefaultAndAnyOtherStaysAsGiven) {
  struct Case {
    CloudKind kind;
    std::string root;
    std::string effective;
  };
  // Only an empty root is replaced. "/" stays "/" even for Dropbox, whose default is empty, and
  // "srv/x" is returned although it is relative, since refusing it is left to validation.
  const std::vector<Case> cases{
      {CloudKind::Dropbox, "", ""},      {CloudKind::Gdrive, "", "root"}, {CloudKind::Box, "", "0"},
      {CloudKind::Onedrive, "", "root"}, {CloudKind::Ftp, "", "/"},       {CloudKind::Sftp, "", "/"},
      {CloudKind::Dropbox, "/", "/"},    {CloudKind::Box, "123", "123"},  {CloudKind::Ftp, "srv/x", "srv/x"},
  };
  for (const Case& c : cases) {
    CloudConfig config;
    config.type = c.kind;
    config.root = c.root;
    EXPECT_EQ(effective_root(config), c.effective) << static_cast<int>(c.kind) << " " << c.root;
    // Both functions must give the same root, or callers of one would work in a different folder
    // from callers of the other.
    EXPECT_EQ(effective_cloud_root(config), c.effective);
  }
}

TEST(ValidateCloudConnection, HttpKindsNeedATokenWhateverElseIsSet) {
  for (const CloudKind kind : {CloudKind::Dropbox, CloudKind::Gdrive, CloudKind::Box, CloudKind::Onedrive}) {
    CloudConfig config = checks_server(kind);
    EXPECT_EQ(checks_outcome(validate_cloud_connection(config)), kTokenRequired) << static_cast<int>(kind);
    // With the token set, the host is emptied and the port zeroed to show that server fields do
    // not count for these kinds.
    config.token = "t";
    config.host.clear();
    config.port = 0;
    EXPECT_EQ(checks_outcome(validate_cloud_connection(config)), "ok") << static_cast<int>(kind);
  }
}

TEST(ValidateCloudConnection, ServerKindsNeedEachOfTheirFields) {
  struct Case {
    const char* what;
    void (*change)(CloudConfig&);
    bool passes;
  };
  // The 512 and 513 byte usernames sit on either side of the limit. The NUL case passes a length
  // of 3, because a plain literal would end at the NUL and leave the valid name "a".
  const std::vector<Case> cases{
      {"as made", [](CloudConfig&) {}, true},
      {"host name", [](CloudConfig& c) { c.host = "files-1.Example.org"; }, true},
      {"host with port text", [](CloudConfig& c) { c.host = "10.0.0.1:21"; }, true},
      {"root given", [](CloudConfig& c) { c.root = "/srv/files"; }, true},
      {"username of 512 bytes", [](CloudConfig& c) { c.username.assign(512, 'u'); }, true},
      {"no token needed", [](CloudConfig& c) { c.token = "ignored"; }, true},
      {"port 0", [](CloudConfig& c) { c.port = 0; }, false},
      {"empty host", [](CloudConfig& c) { c.host.clear(); }, false},
      {"host with a space", [](CloudConfig& c) { c.host = "files example"; }, false},
      {"host with a slash", [](CloudConfig& c) { c.host = "files/example"; }, false},
      {"host with an underscore", [](CloudConfig& c) { c.host = "files_example"; }, false},
      {"host not ASCII", [](CloudConfig& c) { c.host = "f\xc3\xa9.example"; }, false},
      {"empty username", [](CloudConfig& c) { c.username.clear(); }, false},
      {"username of 513 bytes", [](CloudConfig& c) { c.username.assign(513, 'u'); }, false},
      {"username with a line feed", [](CloudConfig& c) { c.username = "a\nb"; }, false},
      {"username with a carriage return", [](CloudConfig& c) { c.username = "a\rb"; }, false},
      {"username with NUL", [](CloudConfig& c) { c.username = std::string("a\0b", 3); }, false},
      {"empty password", [](CloudConfig& c) { c.password.clear(); }, false},
      {"relative root", [](CloudConfig& c) { c.root = "srv"; }, false},
  };
  for (const CloudKind kind : {CloudKind::Ftp, CloudKind::Sftp}) {
    for (const Case& c : cases) {
      // Built anew for each case, so that one case's change cannot make the next one fail.
      CloudConfig config = checks_server(kind);
      c.change(config);
      EXPECT_EQ(checks_outcome(validate_cloud_connection(config)), c.passes ? "ok" : kServerFields)
          << static_cast<int>(kind) << ": " << c.what;
    }
  }
}

// An empty query is refused with the same message as a locked app, so a caller that has no way to
// ask about the lock gets no access.
TEST(CheckCloudUnlocked, RefusesWhileLockedAndWhenTheLockCannotBeAsked) {
  EXPECT_EQ(checks_outcome(check_cloud_unlocked([] { return false; })), "ok");
  EXPECT_EQ(checks_outcome(check_cloud_unlocked([] { return true; })), "Unlock Wrenhollow to use cloud storage.");
  EXPECT_EQ(checks_outcome(check_cloud_unlocked(AppLockQuery())), "Unlock Wrenhollow to use cloud storage.");
}

}  // namespace
}  // namespace brackmoor::cloud
