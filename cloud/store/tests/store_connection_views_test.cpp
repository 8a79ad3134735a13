/*
 * Checks what may leave a stored connection: full copies for internal use, views without
 * credentials for display, and provider errors with the secrets masked. One builder fills the same
 * fields for each test and varies only id, token and password. The secrets are chosen so that a
 * plain text search of the output finds a leak.
 */
#include "cloud/store/connection_views.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

CloudConfig views_connection(std::string id, std::string token, std::string password) {
  CloudConfig config;
  config.id = std::move(id);
  config.type = CloudKind::Sftp;
  config.name = "Files";
  config.root = "/srv";
  config.token = std::move(token);
  config.password = std::move(password);
  config.host = "h.example";
  config.username = "ann";
  config.port = 22;
  config.fingerprint = "SHA256:abc";
  return config;
}

std::string views_text(const bj::value& value) { return common::json::to_string(value); }

TEST(CloneCloudConfig, CopiesEveryFieldIntoItsOwnStorage) {
  // The password is too long for the string's inline buffer, so its bytes are on the heap and the
  // differing data pointers show a separate allocation.
  const CloudConfig original = views_connection("c1", "tok", "a password longer than a short string");
  CloudConfig copy = clone_cloud_config(original);
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.password.data(), original.password.data());
  copy.password.clear();
  EXPECT_EQ(original.password, "a password longer than a short string");
}

TEST(CloudConnectionViews, CarryNoSecretAndKeepTheListOrder) {
  // One connection has only a password, one only a token and one neither: either secret alone must
  // turn credentialConfigured on.
  std::vector<CloudConfig> list{views_connection("p", "", "secret-pw"), views_connection("t", "secret-tok", ""),
                                views_connection("none", "", "")};
  const std::vector<bj::object> views = cloud_connection_views(list);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views_text(views[0]),
            R"({"id":"p","type":"sftp","name":"Files","root":"/srv","host":"h.example","username":"ann",)"
            R"("port":22,"secure":true,"fingerprint":"SHA256:abc","credentialConfigured":true})");
  EXPECT_EQ(views[1].at("credentialConfigured"), true);
  EXPECT_EQ(views[2].at("credentialConfigured"), false);

  // Comes after the views were made, because this call takes the list over by move.
  const bj::array value = cloud_connections_value(std::move(list));
  ASSERT_EQ(value.size(), 3u);
  for (std::size_t at = 0; at < value.size(); ++at) EXPECT_EQ(value[at], views[at]);
  const std::string all = views_text(value);
  // Both secret values contain "secret", so one search covers them. The next two look for the
  // field names, which must be absent as well.
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_EQ(all.find("token"), std::string::npos);
  EXPECT_EQ(all.find("password"), std::string::npos);
  EXPECT_TRUE(cloud_connections_value({}).empty());
}

TEST(RedactConnectionCredentials, MarksEverySecretInAProviderTextAndLeavesOtherErrorsAlone) {
  struct Case {
    std::string token;
    std::string password;
    std::string text;
    std::string shown;
  };
  // In "xabcdefx", "ab" covers positions 1 to 2 and "bcdef" 2 to 6, so their union becomes one
  // mark. In "TOKPW" the two only touch and give two marks. Replacing one secret after the other
  // would leave "cdef" visible, and would also damage the mark itself when the password is "e".
  const std::vector<Case> cases{
      {"TOK", "", "bad TOK and TOK", "bad [credential] and [credential]"},
      {"TOK", "", "nothing to hide", "nothing to hide"},
      {"", "", "empty secrets find nothing", "empty secrets find nothing"},
      {"TOK", "PW", "PW then TOK", "[credential] then [credential]"},
      {"TOK", "PW", "TOKPW", "[credential][credential]"},
      // A secret that overlaps the other, or itself, leaves none of it visible.
      {"ab", "bcdef", "xabcdefx", "x[credential]x"},
      {"TOKTOK", "", "TOKTOKTOK", "[credential]"},
      // The mark is never searched again for the password.
      {"TOK", "e", "TOK", "[credential]"},
  };
  for (const Case& c : cases) {
    const CloudConfig config = views_connection("c", c.token, c.password);
    const CloudError shown = redact_connection_credentials(CloudError::response_failed(c.text), config);
    EXPECT_EQ(shown.kind(), CloudErrorKind::ResponseFailed);
    EXPECT_EQ(shown.text(), c.shown) << c.text;
  }

  const CloudConfig config = views_connection("c", "TOK", "PW");
  // Errors of other kinds come back equal, even the host key one whose fingerprint contains the
  // token's text.
  for (const CloudError& other : {CloudError(CloudErrorKind::TokenExpired), CloudError::request_failed(403),
                                  CloudError::host_key_needs_trust("SHA256:TOK")}) {
    EXPECT_EQ(redact_connection_credentials(other, config), other);
  }
  EXPECT_EQ(fmt_cloud_error(redact_connection_credentials(CloudError::response_failed("no TOK"), config)),
            "Cloud response failed: no [credential]");
}

}  // namespace
}  // namespace brackmoor::cloud
