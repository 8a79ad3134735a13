/*
 * Pins the address rule for the four provider kinds, the JSON that replaces hosts, the removal of
 * credentials and the Basic header. Most cases go through checked, which asks both public checks
 * about the same address and requires the same verdict before returning the clean text or the
 * sentence. The connection helper supplies the fixed names "team", "org" and "bob" that the
 * expected results depend on.
 */
#include "git/guards/repository_url.h"

#include <gtest/gtest.h>

namespace brackmoor::git {
namespace {

// Each kind gets all the fields, though the rule reads the workspace only for Bitbucket and the
// organization only for Azure.
ProviderConnection connection(ProviderKind kind) {
  ProviderConnection made;
  made.id = "c";
  made.kind = kind;
  made.workspace = "team";
  made.organization = "org";
  made.username = "bob";
  return made;
}

// With no hosts given, the public defaults apply.
std::string checked(std::string_view url, ProviderKind kind, const WebHosts& hosts = {}) {
  auto result = check_repository_url(url, connection(kind), hosts);
  // The rule alone gives the same answer, without the clean text.
  auto verified = verify_repository_url(url, connection(kind), hosts);
  EXPECT_EQ(verified.has_value(), result.has_value()) << url;
  // The errors are compared only when both checks failed, because reading error() from a result
  // that holds a value is undefined.
  if (!verified && !result) {
    EXPECT_EQ(verified.error(), result.error()) << url;
  }
  return result ? *result : result.error().display();
}

TEST(RepositoryUrls, TheRuleByKind) {
  using K = ProviderKind;
  struct Case {
    const char* url;
    K kind;
    std::string expected;
  };
  // The rows separate what the parser settles from what the rule refuses. "ada\demo" and
  // "ada/./demo" are normalized and pass, while "%2F", "%5c" and "%2E" inside a name stay visible
  // and are refused. "/ada/.." resolves to "/", a clean address of the wrong shape, so it gets the
  // mismatch sentence. A line feed at either end is trimmed away, but one inside gives the text
  // sentence. "github.com." is another host because of its last dot.
  const Case cases[] = {
      {"https://github.com/ada/demo.git", K::GitHub, "https://github.com/ada/demo.git"},
      {"  https://GitHub.com:443/ada/demo  ", K::GitHub, "https://github.com/ada/demo"},
      {"https://github.com/ada/demo/", K::GitHub, kUrlMismatchText},
      {"https://gitlab.com/g/s/p/", K::GitLab, "https://gitlab.com/g/s/p"},
      {"https://gitlab.com/p", K::GitLab, kUrlMismatchText},
      {"https://github.com:8443/ada/demo", K::GitHub, kCleanUrlText},
      {"http://github.com/ada/demo", K::GitHub, kCleanUrlText},
      {"https://gitlab.com/ada/demo", K::GitHub, kCleanUrlText},
      {"https://u@github.com/ada/demo", K::GitHub, kCleanUrlText},
      {"https://u:p@github.com/ada/demo", K::GitHub, kCleanUrlText},
      {"https://github.com/ada/demo?", K::GitHub, kCleanUrlText},
      {"https://github.com/ada/demo#", K::GitHub, kCleanUrlText},
      {"https://github.com/ada%2Fx/demo", K::GitHub, kCleanUrlText},
      {"https://github.com/ada%5cx/demo", K::GitHub, kCleanUrlText},
      {"https://github.com/ada/x%2Ey", K::GitHub, kCleanUrlText},
      {"https://github.com/ada/%2E%2E/b/c", K::GitHub, "https://github.com/b/c"},
      {"https://github.com//demo", K::GitHub, kCleanUrlText},
      {"https://github.com/ada/demo%2f", K::GitHub, kCleanUrlText},
      {"https://github.com/ada/demo%5C", K::GitHub, kCleanUrlText},
      {"https://github.com/%2eada/demo", K::GitHub, kCleanUrlText},
      {"https://github.com/ada/demo%2", K::GitHub, "https://github.com/ada/demo%2"},
      {"https://github.com/ada/demo%25", K::GitHub, "https://github.com/ada/demo%25"},
      {"https://github.com/ada/de%3Fmo", K::GitHub, "https://github.com/ada/de%3Fmo"},
      {"https://github.com/ada\\demo", K::GitHub, "https://github.com/ada/demo"},
      {"https://github.com/ada/./demo", K::GitHub, "https://github.com/ada/demo"},
      {"https://github.com/ada/..", K::GitHub, kUrlMismatchText},
      {"https://github.com/ada/demo.git?x=1", K::GitHub, kCleanUrlText},
      {"https://github.com.", K::GitHub, kCleanUrlText},
      {"https://github.com", K::GitHub, kUrlMismatchText},
      {"https://github.com/", K::GitHub, kUrlMismatchText},
      {"\thttps://github.com/ada/demo.git\n", K::GitHub, "https://github.com/ada/demo.git"},
      {"https://github.com/ada/\rdemo.git", K::GitHub, "Enter a valid HTTPS repository URL."},
      {" https://github.com/ada/demo.git\t", K::GitHub, "https://github.com/ada/demo.git"},
      {"https://github.com/ada/d\u00e9mo", K::GitHub, "https://github.com/ada/d%C3%A9mo"},
      {"https://gitlab.com/g/s/p.git", K::GitLab, "https://gitlab.com/g/s/p.git"},
      {"https://gitlab.com/g//p", K::GitLab, kCleanUrlText},
      {"not a url", K::GitHub, kCleanUrlText},
      {"https://github.com/a\nb", K::GitHub, "Enter a valid HTTPS repository URL."},
      {"", K::GitHub, "Enter a valid HTTPS repository URL."},
      {"https://bitbucket.org/team/repo", K::Bitbucket, "https://bitbucket.org/team/repo"},
      {"https://bitbucket.org/Team/repo", K::Bitbucket, kBitbucketWorkspaceText},
      {"https://bitbucket.org/team/repo/x", K::Bitbucket, kUrlMismatchText},
      {"https://dev.azure.com/org/p/_git/r", K::Azure, "https://dev.azure.com/org/p/_git/r"},
      {"https://dev.azure.com/org/p/_GIT/r", K::Azure, kUrlMismatchText},
      {"https://dev.azure.com/Org/p/_git/r", K::Azure, kUrlMismatchText},
      {"https://dev.azure.com/org/p/_git/r/", K::Azure, kUrlMismatchText},
      {"https://dev.azure.com/org/_git/p/r", K::Azure, kUrlMismatchText},
      {"https://dev.azure.com/org", K::Azure, kUrlMismatchText},
      {"https://bitbucket.org/", K::Bitbucket, kBitbucketWorkspaceText},
      {"https://bitbucket.org/team", K::Bitbucket, kUrlMismatchText},
  };
  for (const auto& item : cases) EXPECT_EQ(checked(item.url, item.kind), item.expected) << item.url;
  // The prefix is 19 bytes, so the text has 2009 and passes the limit of 2000. The length is
  // judged before the address is parsed, hence the text sentence.
  EXPECT_EQ(checked(std::string("https://github.com/") + std::string(1990, 'a'), K::GitHub),
            "Enter a valid HTTPS repository URL.");
}

TEST(RepositoryUrls, HostsFromTheEnvironmentReplaceTheDefaults) {
  // The empty "gitlab" object is valid and changes nothing, so both GitLab defaults remain below.
  auto hosts = parse_git_hosting(R"({"github":{"web":"localhost","api":"https://127.0.0.1:8443"},"gitlab":{}})");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->of(ProviderKind::GitHub), "localhost");
  EXPECT_EQ(hosts->of(ProviderKind::GitLab), "gitlab.com");
  EXPECT_EQ(hosts->api_of(ProviderKind::GitHub), "https://127.0.0.1:8443");
  EXPECT_EQ(hosts->api_of(ProviderKind::GitLab), "https://gitlab.com");
  EXPECT_EQ(checked("https://localhost/ada/demo.git", ProviderKind::GitHub, *hosts), "https://localhost/ada/demo.git");
  // A configured host replaces the default instead of joining it, so github.com is no longer
  // accepted.
  EXPECT_EQ(checked("https://github.com/ada/demo.git", ProviderKind::GitHub, *hosts), kCleanUrlText);
  // In order: broken JSON, an array, an unknown kind, a host with a port, an entry that is no
  // object, and then API values that fail as no address, as http, for a path and for a user name.
  for (const char* text : {"[", "[]", R"({"gitea":{}})", R"({"github":{"web":"h:1"}})", R"({"github":3})",
                           R"({"github":{"api":"x"}})", R"({"github":{"api":"http://127.0.0.1:1"}})",
                           R"({"github":{"api":"https://h/v3"}})", R"({"github":{"api":"https://u@h"}})"}) {
    EXPECT_FALSE(parse_git_hosting(text)) << text;
  }
}

TEST(RepositoryUrls, StrippingCredentials) {
  EXPECT_EQ(strip_url_credentials("https://u:p@github.com/a/b/"), "https://github.com/a/b");
  // The rule refuses this address while it holds "u@", so stripping must come first.
  EXPECT_EQ(checked(strip_url_credentials("https://u@github.com/a/b"), ProviderKind::GitHub), "https://github.com/a/b");
  // A text that does not parse comes back as given, even with its trailing slashes.
  EXPECT_EQ(strip_url_credentials("no url//"), "no url//");
  EXPECT_EQ(strip_url_credentials("https://h/p@x//"), "https://h/p@x");
}

TEST(GitCredentials, BasicHeadersByKind) {
  // The one literal in this test: the Base64 of "x-access-token:T", whose 16 bytes become 24
  // characters with two "=" of padding. The lines below compare with basic_authorization itself,
  // so they prove only the choice of user name.
  EXPECT_EQ(basic_authorization("x-access-token", "T"), "Basic eC1hY2Nlc3MtdG9rZW46VA==");
  EXPECT_EQ(git_https_authorization(connection(ProviderKind::GitHub), "T"), basic_authorization("x-access-token", "T"));
  EXPECT_EQ(git_https_authorization(connection(ProviderKind::GitLab), "T"), basic_authorization("oauth2", "T"));
  EXPECT_EQ(git_https_authorization(connection(ProviderKind::Bitbucket), "T"), basic_authorization("bob", "T"));
  // Azure takes neither the connection's user name "bob" nor its organization, but a fixed name.
  EXPECT_EQ(git_https_authorization(connection(ProviderKind::Azure), "T"), basic_authorization("brackmoor", "T"));
}

}  // namespace
}  // namespace brackmoor::git
