/*
 * Pins down the rules that storage requests and their answers must pass: which URLs and redirect
 * targets are accepted, how text is encoded for URLs and headers, and how statuses and announced
 * lengths are judged. Nearly every test walks a table of inputs and expected results and calls the
 * rule directly, so no client or connection is needed. The tests share no state and may run in any
 * order. A failed EXPECT lets the loop go on, while a failed ASSERT ends that test at the first
 * bad row.
 */
#include "cloud/http/storage_rules.h"

#include "common/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

// Throws instead of returning an empty value, so a mistyped table URL stops the test rather than
// passing as a refused redirect.
common::url::Url rules_url(std::string_view text) {
  auto parsed = common::url::parse_url(text);
  if (!parsed) throw std::runtime_error("test URL does not parse: " + std::string(text));
  return *parsed;
}

TEST(CheckApiUrl, AcceptsOnlyTheKindsOwnHostsOverHttpsOn443) {
  struct Case {
    CloudKind kind;
    std::string_view url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {CloudKind::Dropbox, "https://api.dropboxapi.com/2/files/list_folder", true},
      {CloudKind::Dropbox, "https://content.dropboxapi.com/2/files/download", true},
      {CloudKind::Dropbox, "https://API.DropboxAPI.com:443/2/files/x", true},
      {CloudKind::Dropbox, "https://www.googleapis.com/drive/v3/files", false},
      {CloudKind::Gdrive, "https://www.googleapis.com/drive/v3/files?q=x", true},
      {CloudKind::Gdrive, "https://googleapis.com/drive/v3/files", false},
      {CloudKind::Box, "https://api.box.com/2.0/folders/0/items", true},
      {CloudKind::Box, "https://upload.box.com/api/2.0/files/content", true},
      {CloudKind::Box, "https://dl.boxcloud.com/d/1/x", false},
      {CloudKind::Onedrive, "https://graph.microsoft.com/v1.0/me/drive/root/children", true},
      // A continuation link elsewhere, another port, another scheme,
      // credentials, a trailing dot, a lookalike.
      {CloudKind::Onedrive, "https://contoso-my.sharepoint.com/_api/v2.0/drives/x", false},
      {CloudKind::Onedrive, "https://graph.microsoft.com:8443/v1.0/me", false},
      {CloudKind::Onedrive, "http://graph.microsoft.com/v1.0/me", false},
      {CloudKind::Onedrive, "https://user@graph.microsoft.com/v1.0/me", false},
      {CloudKind::Onedrive, "https://:secret@graph.microsoft.com/v1.0/me", false},
      {CloudKind::Onedrive, "https://graph.microsoft.com./v1.0/me", false},
      {CloudKind::Onedrive, "https://evil-graph.microsoft.com/v1.0/me", false},
      {CloudKind::Onedrive, "https://graph.microsoft.com.evil.com/v1.0/me", false},
      {CloudKind::Onedrive, "/v1.0/me", false},
      {CloudKind::Onedrive, "not a url", false},
      {CloudKind::Ftp, "https://api.dropboxapi.com/2/files/x", false},
      {CloudKind::Sftp, "https://graph.microsoft.com/v1.0/me", false},
  };
  for (const Case& c : cases) {
    const auto checked = check_api_url(c.kind, c.url);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
    // Reading error() is only defined when there is no value, so the second condition keeps a
    // wrongly accepted URL from being read as a failure. The EXPECT above has already reported it.
    if (!c.accepted && !checked) {
      EXPECT_EQ(checked.error(), CloudError(CloudErrorKind::InvalidEndpoint)) << c.url;
    }
  }
  // An accepted URL comes back normalised: the host is lowercased and the default port 443
  // disappears, while the existing escape %20 is neither decoded nor escaped again to %2520.
  EXPECT_EQ(check_api_url(CloudKind::Dropbox, "https://API.dropboxapi.com:443/2/files/a%20b")->href(),
            "https://api.dropboxapi.com/2/files/a%20b");
}

// A name matches when it equals a listed domain or ends with a dot plus that domain. So
// dl.boxcloud.com passes, while evil-boxcloud.com shares the letters but has no dot before them.
// onedrive.live.com is accepted without opening up live.com.
TEST(StorageRedirect, AcceptsTheStorageDomainsAndNamesUnderThemOnly) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://dl.boxcloud.com/d/1/abc/download", true},
      {"https://boxcloud.com/x", true},
      {"https://contoso-my.sharepoint.com/personal/x/_layouts/15/download.aspx", true},
      {"https://public.bn.files.1drv.com/y4m", true},
      {"https://1drv.com/x", true},
      {"https://onedrive.live.com/download?cid=1", true},
      {"https://x.livefilestore.com/y", true},
      {"https://DL.BoxCloud.COM/x", true},
      {"https://dl.boxcloud.com:443/x", true},
      // The letters without a label boundary, another domain after it.
      {"https://evil-boxcloud.com/x", false},
      {"https://evilsharepoint.com/x", false},
      {"https://x1drv.com/x", false},
      {"https://sharepoint.com.evil.com/x", false},
      {"https://live.com/x", false},
      {"https://1drv.ms/x", false},
      // Not https on 443, with credentials.
      {"http://dl.boxcloud.com/x", false},
      {"https://dl.boxcloud.com:8443/x", false},
      {"https://u@dl.boxcloud.com/x", false},
      {"https://u:p@dl.boxcloud.com/x", false},
      {"https://127.0.0.1/x", false},
      {"https://[::1]/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_storage_redirect(rules_url(c.url)), c.allowed) << c.url;
}

TEST(StorageRedirect, ResolvesTheLocationAgainstTheRequestUrl) {
  // The path ends in "content" without a slash, so a relative location replaces that last segment:
  // "other" gives /2.0/files/7/other and "../x" gives /2.0/files/x. The query x=1 appears in no
  // result.
  const auto base = rules_url("https://api.box.com/2.0/files/7/content?x=1");
  struct Case {
    std::string_view location;
    std::optional<std::string_view> resolved;
  };
  // Resolving only builds the URL; whether its host may be followed is the separate question of
  // is_allowed_storage_redirect. Outer spaces are trimmed and an inner tab is dropped, but a line
  // break, an inner space, a backslash or a byte beyond ASCII makes the whole location unusable.
  const std::vector<Case> cases = {
      {"https://dl.boxcloud.com/d/1/abc", "https://dl.boxcloud.com/d/1/abc"},
      {"/d/1/abc?y=2", "https://api.box.com/d/1/abc?y=2"},
      {"other", "https://api.box.com/2.0/files/7/other"},
      {"../x", "https://api.box.com/2.0/files/x"},
      {"//dl.boxcloud.com/z", "https://dl.boxcloud.com/z"},
      {"  https://dl.boxcloud.com/a\tb  ", "https://dl.boxcloud.com/ab"},
      // Not visible ASCII, or no reference at all.
      {"https://dl.boxcloud.com/\xC3\xA9", std::nullopt},
      {"https://dl.boxcloud.com/\r\nx", std::nullopt},
      {"https://dl.boxcloud.com/\x7F", std::nullopt},
      {"   ", std::nullopt},
      {"https://dl.boxcloud.com/a b", std::nullopt},
      {"https://dl.boxcloud.com\\@evil.com/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_redirect_location(base, c.location);
    // Must stop the test on a mismatch, because the comparison below dereferences the expected
    // value whenever a URL was resolved.
    ASSERT_EQ(resolved.has_value(), c.resolved.has_value()) << c.location;
    if (resolved) {
      EXPECT_EQ(resolved->href(), *c.resolved) << c.location;
    }
  }
}

TEST(EncodeUrlComponent, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  // Encoding works byte by byte, so \xC3\xBC becomes %C3%BC and a lone \xFF, which is not UTF-8,
  // still becomes %FF. A space turns into "+", which is why a literal "+" has to become %2B. The
  // last row gives its length because a plain literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"a+b/c?d&e=f#g%", "a%2Bb%2Fc%3Fd%26e%3Df%23g%25"},
      {"~'!()", "%7E%27%21%28%29"},
      {"Q1 \xC3\xBC.txt", "Q1+%C3%BC.txt"},
      {std::string_view("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_url_component(c.text), c.encoded) << c.text;
}

TEST(HeaderChecks, RefuseControlBytesInValuesAndNonTokensInNames) {
  struct Case {
    std::string_view value;
    bool valid;
  };
  // Tab and bytes above \x7F are allowed in a value; the other control bytes and \x7F are not. A
  // line break would end the header early and start another one.
  const std::vector<Case> values = {
      {"", true},      {"Bearer abc.DEF-123", true},         {"a\tb", true},   {"\xC3\xBC", true}, {"a\nb", false},
      {"a\rb", false}, {std::string_view("a\0b", 3), false}, {"a\x1F", false}, {"a\x7F", false},
  };
  for (const Case& c : values) EXPECT_EQ(is_valid_header_value(c.value), c.valid) << c.value;
  // Reuses Case with the header name in its value field. Unlike a value, a name may not be empty.
  const std::vector<Case> names = {
      {"dropbox-api-arg", true}, {"If-Match", true}, {"", false}, {"a b", false}, {"a:b", false}, {"a\nb", false},
  };
  for (const Case& c : names) EXPECT_EQ(is_valid_header_name(c.value), c.valid) << c.value;
}

// The answer is the whole etag or an empty string, never a shortened one. Quotes and the W/ prefix
// stay. It is stricter than is_valid_header_value, which accepts \xC3\xBC.
TEST(EtagRevision, KeepsVisibleAsciiOnly) {
  EXPECT_EQ(etag_revision(std::nullopt), "");
  EXPECT_EQ(etag_revision(std::string("\"abc 1\"")), "\"abc 1\"");
  EXPECT_EQ(etag_revision(std::string("W/\"a\tb\"")), "W/\"a\tb\"");
  EXPECT_EQ(etag_revision(std::string("\"\xC3\xA9\"")), "");
  EXPECT_EQ(etag_revision(std::string("\"a\x7F\"")), "");
}

TEST(StorageStatus, MapsEachStatusToItsError) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> sentence;
  };
  // 202 is the exception among the successful statuses listed, since the file is not ready yet.
  // Statuses without a sentence of their own, 100 and 302 included, get the general one with their
  // number.
  const std::vector<Case> cases = {
      {200, std::nullopt},
      {201, std::nullopt},
      {204, std::nullopt},
      {299, std::nullopt},
      {202, "The provider is still preparing this file. Try again shortly."},
      {401, "Your cloud token expired or is invalid. Update it in Cloud Storage settings."},
      {409, "The remote file changed. Download a new working copy before publishing."},
      {412, "The remote file changed. Download a new working copy before publishing."},
      {302, "Cloud request failed (302). Check this token\u2019s permissions and the selected file."},
      {403, "Cloud request failed (403). Check this token\u2019s permissions and the selected file."},
      {500, "Cloud request failed (500). Check this token\u2019s permissions and the selected file."},
      {100, "Cloud request failed (100). Check this token\u2019s permissions and the selected file."},
  };
  for (const Case& c : cases) {
    const auto error = storage_status_error(c.status);
    ASSERT_EQ(error.has_value(), c.sentence.has_value()) << c.status;
    if (error) {
      EXPECT_EQ(fmt_cloud_error(*error), *c.sentence) << c.status;
    }
  }
  EXPECT_EQ(storage_status_error(500)->status(), 500);
  // 302 is a redirect here and an error in the table above, so the two functions do not exclude
  // each other.
  for (const std::uint16_t status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect_status(status)) << status;
  for (const std::uint16_t status : {200, 300, 304, 305, 306, 309}) EXPECT_FALSE(is_redirect_status(status)) << status;
}

TEST(StorageStatus, AnnouncedLengthsOverTheLimit) {
  struct Case {
    std::string_view length;
    bool too_much;
  };
  // The limit is 26214400 bytes, 25 * 1024 * 1024, and is itself still allowed. A number too long
  // for 64 bits counts as too much instead of wrapping round to a small one. Text that is not a
  // plain number gives false, so false does not prove that the body is small.
  const std::vector<Case> cases = {
      {"0", false}, {"26214400", false}, {"026214400", false}, {"26214401", true}, {"99999999999999999999999", true},
      {"", false},  {"12, 12", false},   {"-1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(announces_too_much(c.length), c.too_much) << c.length;
}

}  // namespace
}  // namespace brackmoor::cloud
