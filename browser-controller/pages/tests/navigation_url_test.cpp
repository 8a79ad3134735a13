// The controller's address rules: which addresses a page is sent to, which
// a page may stay on, and when two addresses name one page.
#include "browser-controller/pages/navigation_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

struct AddressCase {
  std::string address;
  bool accepted;
};

/// An http address of exactly `bytes` bytes.
std::string address_of_length(std::size_t bytes) {
  std::string address = "http://example.com/";
  address.append(bytes - address.size(), 'a');
  return address;
}

TEST(CheckNavigationUrl, AcceptsOnlyHttpAndHttpsWithAHostAndNoCredentials) {
  const std::vector<AddressCase> cases = {
      {"https://example.com/", true},
      {"http://127.0.0.1:8080/path?q=1#part", true},
      {"HTTPS://Example.COM/x", true},  // the parser lower-cases the scheme
      {"http://example.com", true},
      {"  http://example.com/  ", true},  // the parser trims the ends
      {address_of_length(2'048), true},
      {address_of_length(2'049), false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"ws://example.com/", false},
      {"http://user@example.com/", false},
      {"http://user:secret@example.com/", false},
      {"http://:secret@example.com/", false},
      {"http://@example.com/", true},  // an empty user information is no credential and is dropped
      {"example.com", false},
      {"/relative/path", false},
      {"http://", false},
      {"http://exa mple.com/", false},
      {"", false},
  };
  for (const AddressCase& each : cases) {
    SCOPED_TRACE(each.address.substr(0, 60));
    const auto checked = check_navigation_url(each.address);
    EXPECT_EQ(checked.has_value(), each.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), BrowserControllerErrorKind::InvalidNavigationUrl);
      EXPECT_EQ(checked.error().text(), "requested navigation URL must be an HTTP(S) URL without credentials");
    }
  }
}

TEST(IsAllowedPageUrl, KeepsBlankAndWebPagesOfAnyLength) {
  const std::vector<AddressCase> cases = {
      {"about:blank", true},
      {"http://example.com/", true},
      {"https://127.0.0.1:9/x", true},
      {"http://example.com/" + std::string(5'000, 'a'), true},
      {"about:blank#x", false},
      {"about:srcdoc", false},
      {"data:text/html,x", false},
      {"chrome://version/", false},
      {"chrome-error://chromewebdata/", false},
      {"http://user:pw@example.com/", false},
      {"", false},
  };
  for (const AddressCase& each : cases) {
    SCOPED_TRACE(each.address.substr(0, 60));
    EXPECT_EQ(is_allowed_page_url(each.address), each.accepted);
  }
}

TEST(SamePageAddress, ComparesTheSerialisedForms) {
  EXPECT_TRUE(same_page_address("http://a.example", "http://a.example/"));
  EXPECT_TRUE(same_page_address("HTTP://A.example:80/x", "http://a.example/x"));
  EXPECT_TRUE(same_page_address("about:blank", "about:blank"));
  EXPECT_FALSE(same_page_address("http://a.example/x", "http://a.example/y"));
  EXPECT_FALSE(same_page_address("http://a.example/#one", "http://a.example/#two"));
  EXPECT_FALSE(same_page_address("", "about:blank"));
}

}  // namespace
}  // namespace brackmoor::browser
