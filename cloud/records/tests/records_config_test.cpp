/*
 * Checks the connection record from several sides: the table of cloud kinds, the JSON form in both
 * directions, the view that hides credentials, port text, and the wiping of secrets. Most tests
 * start from sftp_connection() or from a default CloudConfig and change what the case needs. The
 * JSON is compared as text where order matters and as records where reading matters.
 */
#include "cloud/records/cloud_config.h"
#include "cloud/records/cloud_kind.h"
#include "cloud/records/tests/support/records_test_support.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud {
namespace {

using common::testing::parse;

std::string config_text(const CloudConfig& config) { return common::json::to_string(cloud_config_to_json(config)); }

// Leaves root at its default and sets token to "", so the password is the one credential present;
// the view test depends on that for its "credentialConfigured":true.
CloudConfig sftp_connection() {
  CloudConfig config;
  config.id = "c1";
  config.type = CloudKind::Sftp;
  config.name = "Work \"box\"";
  config.token = "";
  config.password = "pw";
  config.host = "files.example";
  config.username = "u";
  config.port = 22;
  config.secure = false;
  config.fingerprint = "SHA256:abc";
  return config;
}

TEST(CloudKindTable, EachKindHasItsNameRootAndPortAndOnlyExactNamesParse) {
  struct Row {
    CloudKind kind;
    std::string_view name;
    std::string_view root;
    std::uint16_t port;
  };
  const Row rows[] = {
      {CloudKind::Dropbox, "dropbox", "", 0}, {CloudKind::Gdrive, "gdrive", "root", 0},
      {CloudKind::Box, "box", "0", 0},        {CloudKind::Onedrive, "onedrive", "root", 0},
      {CloudKind::Ftp, "ftp", "/", 21},       {CloudKind::Sftp, "sftp", "/", 22},
  };
  // Stops the build when kCloudKinds changes and this table does not follow.
  static_assert(std::size(rows) == kCloudKinds);
  for (const Row& row : rows) {
    EXPECT_EQ(cloud_kind_name(row.kind), row.name);
    EXPECT_EQ(parse_cloud_kind(row.name), row.kind) << row.name;
    EXPECT_EQ(default_cloud_root(row.kind), row.root) << row.name;
    EXPECT_EQ(default_cloud_port(row.kind), row.port) << row.name;
  }
  // Names are matched whole and by case: no trimming, no prefixes, no aliases.
  for (std::string_view other : {"Dropbox", "SFTP", "", "ftps", " ftp", "ftp ", "google"}) {
    EXPECT_EQ(parse_cloud_kind(other), std::nullopt) << other;
  }
}

TEST(CloudConfigForm, IsWrittenWithAllElevenMembersInOrder) {
  EXPECT_EQ(config_text(sftp_connection()),
            R"({"id":"c1","type":"sftp","name":"Work \"box\"","root":"","token":"","password":"pw",)"
            R"("host":"files.example","username":"u","port":22,"secure":false,"fingerprint":"SHA256:abc"})");
  // A default connection is of type dropbox with secure true and port 0; its other members are
  // empty texts.
  EXPECT_EQ(config_text(CloudConfig()),
            R"({"id":"","type":"dropbox","name":"","root":"","token":"","password":"","host":"","username":"",)"
            R"("port":0,"secure":true,"fingerprint":""})");
}

TEST(CloudConfigForm, EveryKindRoundTrips) {
  for (std::size_t at = 0; at < kCloudKinds; ++at) {
    CloudConfig config = sftp_connection();
    // The cast walks the kinds by number, so it needs the enumerators to run from 0 to kCloudKinds
    // - 1 without gaps.
    config.type = static_cast<CloudKind>(at);
    // A character beyond ASCII here and a line break in the token make the round trip cover raw
    // UTF-8 and escaping.
    config.root = "/r\xc3\xa9";
    config.token = "tok\n";
    config.port = 65535;
    auto read = cloud_config_from_json(cloud_config_to_json(config));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, config);
  }
}

TEST(CloudConfigForm, MissingMembersTakeTheirDefaultsAndUnknownOnesAreIgnored) {
  auto read = cloud_config_from_json(parse(R"({"type":"ftp","name":"n","later":{"nested":[1,2]}})"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Starting from a default record means that each member missing in the JSON is compared with its
  // default. The port therefore stays 0 and is not replaced by the 21 that default_cloud_port
  // gives for ftp.
  CloudConfig expected;
  expected.type = CloudKind::Ftp;
  expected.name = "n";
  EXPECT_EQ(*read, expected);
  EXPECT_TRUE(read->secure);
  EXPECT_EQ(read->port, 0);
}

TEST(CloudConfigForm, RefusesMissingRequiredMembersAndValuesOfAnotherType) {
  // Apart from the last three, which are no objects, each text is an object with one required
  // member missing or one value wrong. Null is not the same as missing: "port":null is refused
  // although leaving the port out is allowed. Numbers go by their written form, so 21.0 and 2e1
  // are refused although both are whole.
  const char* refused[] = {
      R"({"name":"n"})",
      R"({"type":"ftp"})",
      R"({"type":"FTP","name":"n"})",
      R"({"type":"","name":"n"})",
      R"({"type":4,"name":"n"})",
      R"({"type":null,"name":"n"})",
      R"({"type":"ftp","name":null})",
      R"({"type":"ftp","name":"n","id":7})",
      R"({"type":"ftp","name":"n","token":null})",
      R"({"type":"ftp","name":"n","password":false})",
      R"({"type":"ftp","name":"n","fingerprint":null})",
      R"({"type":"ftp","name":"n","port":65536})",
      R"({"type":"ftp","name":"n","port":-1})",
      R"({"type":"ftp","name":"n","port":21.0})",
      R"({"type":"ftp","name":"n","port":2e1})",
      R"({"type":"ftp","name":"n","port":"21"})",
      R"({"type":"ftp","name":"n","port":null})",
      R"({"type":"ftp","name":"n","secure":null})",
      R"({"type":"ftp","name":"n","secure":"true"})",
      R"({"type":"ftp","name":"n","secure":1})",
      R"(["ftp","n"])",
      R"("ftp")",
      R"(null)",
  };
  for (const char* text : refused) EXPECT_FALSE(cloud_config_from_json(parse(text)).has_value()) << text;
  EXPECT_EQ(cloud_config_from_json(parse(R"({"name":"n"})")).error().message, "missing field `type`");
  // The accepted neighbour of the refused 65536, so the limit is pinned from both sides.
  auto highest = cloud_config_from_json(parse(R"({"type":"sftp","name":"n","port":65535})"));
  ASSERT_TRUE(highest.has_value());
  EXPECT_EQ(highest->port, 65535);
}

TEST(CloudConnectionView, ShowsWhetherACredentialIsSetButNeverTheCredential) {
  CloudConfig config = sftp_connection();
  const std::string view = common::json::to_string(cloud_connection_view(config));
  // The order is that of the stored form without token and password, with the flag added at the
  // end.
  EXPECT_EQ(view, R"({"id":"c1","type":"sftp","name":"Work \"box\"","root":"","host":"files.example","username":"u",)"
                  R"("port":22,"secure":false,"fingerprint":"SHA256:abc","credentialConfigured":true})");
  struct Case {
    std::string token;
    std::string password;
    bool configured;
  };
  // The four combinations show that either credential alone sets the flag.
  const Case cases[] = {
      {"", "", false}, {"tok-secret", "", true}, {"", "pw-secret", true}, {"tok-secret", "pw-secret", true}};
  for (const Case& c : cases) {
    config.token = c.token;
    config.password = c.password;
    const bj::object shown = cloud_connection_view(config);
    EXPECT_EQ(shown.at("credentialConfigured").as_bool(), c.configured) << c.token << c.password;
    const std::string text = common::json::to_string(shown);
    // Both sample credentials contain "secret", so one search finds a leak of either, under
    // whatever member name.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_FALSE(shown.contains("token"));
    EXPECT_FALSE(shown.contains("password"));
  }
}

TEST(PortText, TakesAnOptionalPlusAndDecimalDigitsUpTo65535) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros do not count against the range, so the seven digits of "0065535" are accepted.
  // The long row of nines does not fit in 64 bits and must be refused, not wrapped into range. The
  // last case is a digit outside ASCII.
  const Case cases[] = {
      {"22", 22},
      {"+2222", 2222},
      {"0", 0},
      {"65535", 65535},
      {"0065535", 65535},
      {"65536", {}},
      {"70000", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"-1", {}},
      {"++1", {}},
      {" 22", {}},
      {"22 ", {}},
      {"2a", {}},
      {"0x16", {}},
      {"99999999999999999999999", {}},
      {"\xef\xbc\x92", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port_text(c.text), c.port) << c.text;
}

TEST(CloudConfigSecrets, AreWipedWhenAConnectionIsDestroyedMovedFromOrOverwritten) {
  // Declared before the connections, so it is still there when they are destroyed at the end of
  // the test.
  testing::WipeRecorder recorder;
  // Forty characters do not fit in the buffer that common string implementations keep inside the
  // object, so this token lives on the heap.
  const std::string long_token(40, 't');
  const void* token_buffer = nullptr;
  {
    CloudConfig config;
    config.token = long_token;
    // The address is taken while the string exists; after the block it serves only to look up the
    // recorded wipe.
    token_buffer = config.token.data();
  }
  EXPECT_TRUE(recorder.wiped(token_buffer, long_token.size()));

  // A short password sits in the string's own buffer, which a move copies.
  CloudConfig source;
  source.password = "short-pw";
  CloudConfig moved(std::move(source));
  EXPECT_EQ(moved.password, "short-pw");
  // The moved-from object is looked at on purpose: its inner buffer would otherwise still hold the
  // 8 characters of "short-pw".
  EXPECT_TRUE(recorder.wiped(source.password.data(), 8));

  CloudConfig target;
  target.password = std::string(48, 'p');
  // Taken before the assignment, since afterwards the string may use another buffer and the old
  // one could no longer be found.
  const void* old_password = target.password.data();
  // A copy, so `moved` keeps its password for the move assignment below.
  target = moved;
  EXPECT_EQ(target.password, "short-pw");
  EXPECT_TRUE(recorder.wiped(old_password, 48));

  CloudConfig assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.password, "short-pw");
  EXPECT_TRUE(recorder.wiped(moved.password.data(), 8));
}

}  // namespace
}  // namespace brackmoor::cloud
