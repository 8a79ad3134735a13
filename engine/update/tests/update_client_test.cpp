// The update client's fixed origin: which file names are update files, which
// URLs count as directly under the base URL, the numeric version order, and
// failure texts that never carry the URL.
#include "engine/update/update_client.h"

#include "engine/update/tests/support/update_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::engine::update_unit {
namespace {

// The tests build a client for an origin, then check its answers on fixed tables of names, URLs
// and versions. A name goes through update_file_url, which appends it to the base URL, and a
// complete URL through check_official_download_url, which must find the same scheme, host, port
// and folder. Version order and the error text are tested without a client. A refusal is compared
// with the exact error, so a changed message fails here even where the refusal itself stands.
const updates::UpdateError kUnsafeName = updates::UpdateError::invalid_metadata("unsafe update file name");
const updates::UpdateError kOutside =
    updates::UpdateError::invalid_metadata("download is outside the fixed official origin");

// Turns a refused origin into an exception carrying the error text, which gtest reports as a
// failure of the calling test. The tests can therefore use the returned pointer without checking
// it.
std::shared_ptr<const UpdateClient> client_for(std::string_view origin) {
  auto client = create_update_client(origin);
  if (!client) throw std::runtime_error("no client: " + updates::update_error_message(client.error()));
  return *client;
}

TEST(UpdateClientTest, TheBaseUrlIsTheOriginFollowedByTheUpdateFolder) {
  EXPECT_EQ(client_for("https://updates.example/")->base_url(), "https://updates.example/updates/native/");
  EXPECT_EQ(client_for("https://127.0.0.1:8443/")->base_url(), "https://127.0.0.1:8443/updates/native/");
  // The build's own origin is such a base.
  EXPECT_TRUE(create_update_client(update_origin()));
  // Each entry breaks one part of the rule that an origin is https, a host and a closing slash:
  // the scheme, an added path, a user with password, a query, or a missing scheme. They share a
  // single error, so the caller can't tell from it which part was wrong.
  for (const char* bad : {"http://updates.example/", "https://updates.example/sub/", "https://u:p@updates.example/",
                          "https://updates.example/?q", "updates.example", ""}) {
    SCOPED_TRACE(bad);
    auto client = create_update_client(bad);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), updates::UpdateError::invalid_metadata("constant URL"));
  }
}

TEST(UpdateClientTest, UpdateFileNamesFollowTheNameRule) {
  const auto client = client_for("https://updates.example/");
  // The longest accepted name: 156 letters and the 4 characters of ".zip" make 160. The refused
  // list has the same name with 157 letters, 161 in all, so both sides of the limit are held.
  const std::string long_zip = std::string(156, 'a') + ".zip";
  ASSERT_EQ(long_zip.size(), 160u);
  for (const std::string& name :
       {std::string("a.zip"), std::string("linux-x64.json"), long_zip, std::string("1.2.0_full-A.zip")}) {
    SCOPED_TRACE(name);
    auto url = update_file_url(*client, name);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://updates.example/updates/native/" + name);
  }
  // The ending must be exactly .zip or .json in lower case and come last, so a.ZIP and a.zip.gz
  // fail. A leading dot, a slash, a percent sign and a space are refused too, which keeps a name
  // from adding a path step or an escape to the URL. The name with a NUL is built with its length
  // of 6, since a plain C string would end after the first letter.
  const std::vector<std::string> refused = {"zip",
                                            "a.z",
                                            std::string(157, 'a') + ".zip",
                                            ".json",
                                            ".a.zip",
                                            "a.ZIP",
                                            "a.Json",
                                            "a.gz",
                                            "a.zip.gz",
                                            "a/b.zip",
                                            "a%2F.zip",
                                            "a b.zip",
                                            "",
                                            std::string("a\0.zip", 6),
                                            "..zip"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    auto url = update_file_url(*client, name);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), kUnsafeName);
  }
}

TEST(UpdateClientTest, OnlyOneFileDirectlyUnderTheBaseUrlIsOfficial) {
  const auto client = client_for("https://updates.example/");
  // The comparison works on the parsed URL and not on its characters: port 443 is the https
  // default, scheme and host ignore case, and a "./" step disappears. All four spellings lead to
  // the same file.
  for (const char* url :
       {"https://updates.example/updates/native/a.zip", "https://updates.example:443/updates/native/a.zip",
        "HTTPS://UPDATES.example/updates/native/a.zip", "https://updates.example/updates/native/./a.zip"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(check_official_download_url(*client, url));
  }
  // Several of these would pass a plain prefix test. updates.example.evil begins with the right
  // host, and native/../native2/ begins with the right folder but resolves to
  // /updates/native2/a.zip. A bare "?" or "#" is refused even with nothing after it, and so is the
  // folder URL without a file name.
  for (const char* url : {
           "https://updates.example/updates/native/a.zip?",
           "https://updates.example/updates/native/a.zip?x=1",
           "https://updates.example/updates/native/a.zip#",
           "https://updates.example/updates/native/a.zip#f",
           "https://user@updates.example/updates/native/a.zip",
           "https://:pw@updates.example/updates/native/a.zip",
           "https://other.example/updates/native/a.zip",
           "https://updates.example:8443/updates/native/a.zip",
           "http://updates.example/updates/native/a.zip",
           "https://updates.example/updates/native/sub/a.zip",
           "https://updates.example/updates/a.zip",
           "https://updates.example/updates/native/../native2/a.zip",
           "https://updates.example/updates/native/",
           "https://updates.example/updates/nativea.zip",
           "https://updates.example.evil/updates/native/a.zip",
           "not a url",
       }) {
    SCOPED_TRACE(url);
    auto checked = check_official_download_url(*client, url);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kOutside);
  }
  // A non-default port of the origin is part of it.
  const auto local = client_for("https://127.0.0.1:8443/");
  EXPECT_TRUE(check_official_download_url(*local, "https://127.0.0.1:8443/updates/native/a.json"));
  // Without a port an https URL means 443, which is not the 8443 of this origin.
  EXPECT_FALSE(check_official_download_url(*local, "https://127.0.0.1/updates/native/a.json"));
}

TEST(UpdateClientTest, VersionsCompareAsNumbers) {
  struct Case {
    const char* first;
    const char* second;
    std::strong_ordering order;
  };
  // Compared as text, "1.10.0" would come before "1.9.9", because the character 1 sorts before 9;
  // as numbers 10 is greater than 9. The last pair is the largest 64-bit value and the one below
  // it. A double would round both to the same number, so the parts have to stay whole integers.
  const Case cases[] = {
      {"1.10.0", "1.9.9", std::strong_ordering::greater},
      {"2.0.0", "2.0.0", std::strong_ordering::equal},
      {"1.9.9", "1.10.0", std::strong_ordering::less},
      {"0.0.10", "0.0.9", std::strong_ordering::greater},
      {"10.0.0", "9.99.99", std::strong_ordering::greater},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
    auto order = compare_versions(c.first, c.second);
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, c.order);
  }
  auto triple = parse_version_triple("3.14.159");
  ASSERT_TRUE(triple);
  // The extra parentheses keep the commas inside the braces from being read as separators of the
  // macro's arguments.
  EXPECT_EQ(*triple, (VersionTriple{3, 14, 159}));
  const updates::UpdateError strict = updates::UpdateError::invalid_metadata("version must be strict numeric semver");
  // Exactly three plain numbers are allowed: no leading zero, suffix, fourth part or "v" in front.
  // 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped round
  // to 0.
  for (const char* bad :
       {"1.0", "01.0.0", "1.00.0", "1.0.0-beta", "1.0.0.0", "", "v1.0.0", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    auto as_first = compare_versions(bad, "1.0.0");
    ASSERT_FALSE(as_first);
    EXPECT_EQ(as_first.error(), strict);
    // The bad version is tried on each side, so a comparison that checked just one argument, or
    // stopped early at a valid first one, would fail here.
    auto as_second = compare_versions("1.0.0", bad);
    ASSERT_FALSE(as_second);
    EXPECT_EQ(as_second.error(), strict);
  }
}

TEST(UpdateClientTest, ANetworkFailureTextNeverNamesTheUrl) {
  const std::string url = "https://updates.example/updates/native/a.zip";
  common::http::HttpError failure;
  // The URL stands at the end of one cause and in the middle of another, so both places must be
  // cleared.
  failure.causes = {"request failed", "connect to " + url, "Connection refused " + url + " again"};
  const updates::UpdateError error = update_network_error(failure, url);
  EXPECT_EQ(error.kind(), updates::UpdateErrorKind::Network);
  // The causes are joined with ": " and the URL is cut out without touching the spaces around it.
  // That leaves "connect to " directly before the colon, and two spaces before "again".
  EXPECT_EQ(error.text(), "request failed: connect to : Connection refused  again");
  EXPECT_EQ(updates::update_error_message(error).find("updates.example"), std::string::npos);
}

}  // namespace
}  // namespace brackmoor::engine::update_unit
