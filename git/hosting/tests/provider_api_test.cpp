/*
 * Checks the hosting-provider code from building routes up to a live HTTPS exchange, with the
 * expected texts mostly written out by hand. The ProviderRoutes, ProviderListings and
 * ProviderAnswers tests are pure: they feed sample connections and JSON to the functions and
 * compare results, with no server running. The ProviderExchange tests start a scripted TLS server
 * for a scenario, send a GET for /user to it and compare the status or the displayed error. The
 * certificates are shared by that whole suite, while the server is replaced between scenarios, so
 * serve() has to come before send().
 */
#include "git/hosting/provider_api.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "common/http/http_client.h"
#include "git/process/git_service.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

namespace brackmoor::git {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::FakeModelServer;
using brackmoor::testing::FakeServerOptions;
using common::async::CancellationToken;

// Fills the fields of all kinds at once, so a test can change the kind freely or spoil one field
// to reach one rule. Later expectations rely on these values: ada-team appears in the Bitbucket
// route, my-org in the Azure one, and Mine is the fallback account name.
ProviderConnection connection_of(ProviderKind kind) {
  ProviderConnection connection;
  connection.id = "git-1";
  connection.kind = kind;
  connection.name = "Mine";
  connection.email = "ada@example.invalid";
  connection.username = "ada";
  connection.organization = "my-org";
  connection.workspace = "ada-team";
  return connection;
}

// Folds success and failure into one string, so a URL and a refusal fit the same EXPECT_EQ and a
// mismatch prints the error text.
std::string url_or_error(GitResult<std::string> url) { return url ? *url : url.error().display(); }

TEST(ProviderRoutes, BasesRoutesAndHeadersByKind) {
  const WebHosts hosts;
  // Azure verifies with the same address it lists from. Its organization is escaped even at the
  // hyphen, so my-org becomes my%2Dorg, while the Bitbucket workspace ada-team stays as written.
  const struct {
    ProviderKind kind;
    std::string verify;
    std::string listing;
  } cases[] = {
      {ProviderKind::GitHub, "https://api.github.com/user",
       "https://api.github.com/user/repos?per_page=100&sort=updated"},
      {ProviderKind::GitLab, "https://gitlab.com/api/v4/user",
       "https://gitlab.com/api/v4/projects?membership=true&per_page=100&order_by=last_activity_at"},
      {ProviderKind::Bitbucket, "https://api.bitbucket.org/2.0/user",
       "https://api.bitbucket.org/2.0/repositories/ada-team?role=member&pagelen=100"},
      {ProviderKind::Azure, "https://dev.azure.com/my%2Dorg/_apis/git/repositories?api-version=7.1",
       "https://dev.azure.com/my%2Dorg/_apis/git/repositories?api-version=7.1"},
  };
  for (const auto& c : cases) {
    const auto connection = connection_of(c.kind);
    EXPECT_EQ(url_or_error(provider_api_url(connection, provider_verify_route(c.kind), hosts)), c.verify);
    EXPECT_EQ(url_or_error(provider_api_url(connection, provider_listing_route(connection), hosts)), c.listing);
  }
  const auto github = connection_of(ProviderKind::GitHub);
  // A route without a leading slash is refused, the empty one included, rather than joined to the
  // base.
  EXPECT_EQ(url_or_error(provider_api_url(github, "user", hosts)), kProviderRouteText);
  EXPECT_EQ(url_or_error(provider_api_url(github, "", hosts)), kProviderRouteText);
  // The dot-dot segment is dropped without taking its parent along: /a/../b% gives /a/b%25, not
  // /b%25. A lone percent sign and a space are escaped.
  EXPECT_EQ(url_or_error(provider_api_url(github, "/a/../b%/c d", hosts)), "https://api.github.com/a/b%25/c%20d");

  // GitLab takes the bare token under its own header name. The two basic forms differ in the user
  // part: Bitbucket uses the connection's email, Azure a fixed word.
  const struct {
    ProviderKind kind;
    std::string name;
    std::string value;
  } headers[] = {
      {ProviderKind::GitHub, "authorization", "Bearer tok"},
      {ProviderKind::GitLab, "private-token", "tok"},
      {ProviderKind::Bitbucket, "authorization", basic_authorization("ada@example.invalid", "tok")},
      {ProviderKind::Azure, "authorization", basic_authorization("brackmoor", "tok")},
  };
  for (const auto& h : headers) {
    auto header = provider_auth_header(connection_of(h.kind), "tok");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->name, h.name);
    EXPECT_EQ(header->value, h.value);
  }
  // Line feed, carriage return, NUL and DEL are refused where the token goes into the header as it
  // is. The NUL case needs the explicit length 3, because a string built from the bare literal
  // would end at the NUL and be just "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    EXPECT_FALSE(provider_auth_header(github, bad));
    auto refused = provider_auth_header(connection_of(ProviderKind::GitLab), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, kProviderCredentialsText);
  }
  // Tab is a control character too, but one that a header value may hold.
  EXPECT_TRUE(provider_auth_header(github, "a\tb"));
  // The newline passes for Azure because basic authorization encodes the token in Base64, so the
  // raw byte does not appear in the header.
  EXPECT_TRUE(provider_auth_header(connection_of(ProviderKind::Azure), "a\nb"));
}

TEST(ProviderRoutes, FieldChecksAndAccounts) {
  auto azure = connection_of(ProviderKind::Azure);
  // The length limit lies between 101, which passes, and 102, which does not. Underscores and
  // inner hyphens are accepted; a leading hyphen, a dot and an empty name are not.
  for (const auto& [organization, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(101, 'a'), true}, {std::string(102, 'a'), false}, {"", false}, {"-x", false},
           {"a_b-C9", true}, {"a.b", false}}) {
    azure.organization = organization;
    // The check returns a complaint, so a value means refusal and the expectation is the negation
    // of ok.
    EXPECT_EQ(check_provider_fields(azure).has_value(), !ok) << organization;
  }
  auto bitbucket = connection_of(ProviderKind::Bitbucket);
  // A single space counts as no email. The connection is built afresh before the next two checks,
  // so just one field is bad each time and the message must belong to it.
  bitbucket.email = " ";
  EXPECT_EQ(check_provider_fields(bitbucket), "Enter a valid Atlassian account email.");
  bitbucket = connection_of(ProviderKind::Bitbucket);
  bitbucket.username = "";
  EXPECT_EQ(check_provider_fields(bitbucket), "Enter a valid Bitbucket username.");
  bitbucket = connection_of(ProviderKind::Bitbucket);
  bitbucket.workspace = "a/b";
  EXPECT_EQ(check_provider_fields(bitbucket), kBitbucketWorkspaceSlugText);

  const auto github = connection_of(ProviderKind::GitHub);
  const std::string long_login(150, 'l');
  // A login that is present decides the result: an empty text is taken as it is, and a number
  // leads to the connection's name Mine, not to the answer's own name Ada. Without a login,
  // display_name wins over name. An answer that is not an object also gives Mine.
  const struct {
    const char* answer;
    std::string account;
  } accounts[] = {
      {R"({"login":"","name":"Ada"})", ""},
      {R"({"login":3,"name":"Ada"})", "Mine"},
      {R"({"display_name":"D","name":"N"})", "D"},
      {R"({})", "Mine"},
      {R"([1])", "Mine"},
  };
  for (const auto& a : accounts) EXPECT_EQ(verified_account_text(github, boost::json::parse(a.answer)), a.account);
  // An account text taken from the answer is cut to 100 characters, here from 150.
  EXPECT_EQ(verified_account_text(github, boost::json::object{{"login", long_login}}), std::string(100, 'l'));
  // Azure shows the organization and ignores the answer's login. The 101 characters also show that
  // the cut to 100 does not apply here.
  azure.organization = std::string(101, 'o');
  EXPECT_EQ(verified_account_text(azure, boost::json::parse(R"({"login":"x"})")), azure.organization);

  // An HTTP failure is reworded for the user, while cancellation and timeout pass through
  // unchanged so that callers can still tell them apart.
  EXPECT_EQ(map_verify_error(GitError::failed("Git provider returned HTTP 401.")).text, kVerifyFailedText);
  EXPECT_EQ(map_verify_error(GitError::cancelled()), GitError::cancelled());
  EXPECT_EQ(map_verify_error(GitError::timed_out()), GitError::timed_out());
}

/// The entries a listing answer gives, written out.
std::vector<std::string> listed(ProviderKind kind, boost::json::value answer, const WebHosts& hosts = {}) {
  std::vector<std::string> out;
  // Comparing serialized text also pins the order of the keys and the difference between null and
  // an empty string.
  for (const auto& entry : map_repository_listing(connection_of(kind), answer, hosts)) {
    out.push_back(boost::json::serialize(entry));
  }
  return out;
}

TEST(ProviderListings, MappingByKind) {
  // The limit of 100 counts items read, not entries kept. Of 150 items the first 100 are looked at
  // and item 3 is dropped for its foreign host, which leaves 99. Entries after the gap shift by
  // one, so index 3 holds a/r4 and index 98 holds a/r99.
  boost::json::array many;
  for (int i = 0; i < 150; ++i) {
    many.push_back(boost::json::object{{"full_name", "a/r" + std::to_string(i)},
                                       {"clone_url", i == 3 ? std::string("https://evil.example/a/r.git")
                                                            : "https://github.com/a/r" + std::to_string(i) + ".git"},
                                       {"html_url", i == 4 ? "https://github.com/a/r4" : ""}});
  }
  auto github = listed(ProviderKind::GitHub, many);
  ASSERT_EQ(github.size(), 99u);
  EXPECT_EQ(github[0], R"({"name":"a/r0","url":"https://github.com/a/r0.git","webUrl":null})");
  EXPECT_EQ(github[3], R"({"name":"a/r4","url":"https://github.com/a/r4.git","webUrl":"https://github.com/a/r4"})");
  EXPECT_EQ(github[98], R"({"name":"a/r99","url":"https://github.com/a/r99.git","webUrl":null})");
  // An answer of the wrong shape gives an empty list, not an error.
  EXPECT_TRUE(listed(ProviderKind::GitHub, boost::json::object{}).empty());
  // A missing name or web address, or one that is not a text, reads as empty.
  EXPECT_EQ(listed(ProviderKind::GitHub, boost::json::parse(R"([{"clone_url":"https://github.com/a/b","html_url":7},
      {"full_name":["x"],"clone_url":"https://github.com/a/c"}, {"full_name":"d"}, 5])")),
            (std::vector<std::string>{R"({"name":"","url":"https://github.com/a/b","webUrl":null})",
                                      R"({"name":"","url":"https://github.com/a/c","webUrl":null})"}));
  // The entry's address is the item's own text, not the rule's clean form.
  EXPECT_EQ(listed(ProviderKind::GitHub,
                   boost::json::parse(R"([{"full_name":"a/b","clone_url":" https://GitHub.com/a/b"}])")),
            (std::vector<std::string>{R"({"name":"a/b","url":" https://GitHub.com/a/b","webUrl":null})"}));

  // The https link is found by its name, as it comes second here, and the ada@ part is removed
  // from it. The second repository has only an ssh link and the third lies outside the workspace
  // ada-team, so one of three remains.
  auto bitbucket = listed(ProviderKind::Bitbucket, boost::json::parse(R"({"values":[
      {"full_name":"ada-team/one","links":{"clone":[{"name":"ssh","href":"git@bitbucket.org:ada-team/one.git"},
        {"name":"https","href":"https://ada@bitbucket.org/ada-team/one.git"}],"html":{"href":"https://bitbucket.org/ada-team/one"}}},
      {"full_name":"ada-team/two","links":{"clone":[{"name":"ssh","href":"git@bitbucket.org:ada-team/two.git"}]}},
      {"full_name":"other/three","links":{"clone":[{"name":"https","href":"https://bitbucket.org/other/three.git"}]}}]})"));
  // Stops the test here on a wrong count, since the next line indexes the vector.
  ASSERT_EQ(bitbucket.size(), 1u);
  EXPECT_EQ(bitbucket[0], R"({"name":"ada-team/one","url":"https://bitbucket.org/ada-team/one.git",)"
                          R"("webUrl":"https://bitbucket.org/ada-team/one"})");

  // The shown name is put together from project and repository, and the user part my-org@ is
  // removed from the remote address.
  auto azure = listed(ProviderKind::Azure, boost::json::parse(R"({"value":[
      {"name":"repo","project":{"name":"proj"},"remoteUrl":"https://my-org@dev.azure.com/my-org/proj/_git/repo",
       "webUrl":"https://dev.azure.com/my-org/proj/_git/repo"}]})"));
  ASSERT_EQ(azure.size(), 1u);
  EXPECT_EQ(azure[0], R"({"name":"proj/repo","url":"https://dev.azure.com/my-org/proj/_git/repo",)"
                      R"("webUrl":"https://dev.azure.com/my-org/proj/_git/repo"})");

  auto gitlab = listed(ProviderKind::GitLab, boost::json::parse(R"([
      {"path_with_namespace":"g/s/p","http_url_to_repo":"https://gitlab.com/g/s/p.git","web_url":"https://gitlab.com/g/s/p"}])"));
  ASSERT_EQ(gitlab.size(), 1u);
  EXPECT_EQ(gitlab[0], R"({"name":"g/s/p","url":"https://gitlab.com/g/s/p.git","webUrl":"https://gitlab.com/g/s/p"})");
}

TEST(ProviderAnswers, StatusSizeAndTrailingText) {
  // The status is judged even though the body is valid JSON, and its number goes into the message.
  EXPECT_EQ(parse_provider_response({401, "{}"}).error().text,
            "Git provider returned HTTP 401. Check the token, repository permissions, and account details.");
  // Whitespace after the JSON value is allowed; other text after it makes the answer invalid, as
  // the next check shows.
  EXPECT_TRUE(parse_provider_response({200, "{\"a\":1} \r\n\t"}));
  EXPECT_EQ(parse_provider_response({200, "{} x"}).error().text, kProviderInvalidText);
  // A body of nothing but spaces is not valid JSON either, so getting the size text shows that the
  // limit is checked before parsing.
  EXPECT_EQ(parse_provider_response({200, std::string(kProviderBodyLimit + 1, ' ')}).error().text,
            kProviderTooLargeText);
}

/// The exchange against the strict TLS fake, trusted through SSL_CERT_FILE.
class ProviderExchange : public common::async::testing::AsyncTest {
 protected:
  // Runs once before the first test of the suite. serve() reads the certificate directory from
  // here, so the object has to live until the last test is done.
  static void SetUpTestSuite() {
    certs = new brackmoor::testing::TrustedTestCertificates("brackmoor-hosting-tls");
  }
  static void TearDownTestSuite() {
    delete certs;
  }

  // Scripts at most one exchange, a GET for /user answered with the given reply. Passing nullopt
  // leaves the script without steps, for scenarios in which no request should get through.
  void serve(std::optional<boost::json::object> reply, std::string certificate = "server") {
    boost::json::array steps;
    if (reply) {
      steps.push_back(boost::json::object{{"expect", boost::json::object{{"method", "GET"}, {"path", "/user"}}},
                                          {"reply", std::move(*reply)}});
    }
    FakeServerOptions options;
    options.tls_dir = certs->dir();
    options.certificate = std::move(certificate);
    auto started = FakeModelServer::start(boost::json::object{{"steps", std::move(steps)}}, options);
    ASSERT_TRUE(started) << started.error();
    fake.emplace(std::move(*started));
  }

  // Builds a new client for each call, so no connection carries over from an earlier scenario. The
  // default of 20 seconds is long enough that only tests passing a short timeout are meant to
  // reach the deadline.
  GitResult<GitHttpResponse> send(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                  CancellationToken cancel = {}) {
    auto client = common::http::Client::create();
    EXPECT_TRUE(client);
    GitHttpRequest request;
    request.url = fake->base_url() + "/user";
    request.timeout = timeout;
    request.headers.push_back({"authorization", "Bearer tok"});
    return run(send_provider_request(**client, std::move(request), std::move(cancel)));
  }

  // Any status counts as an answer at this level, so a 500 reads "HTTP 500"; turning it into an
  // error is left to parse_provider_response.
  static std::string outcome(const GitResult<GitHttpResponse>& answer) {
    return answer ? "HTTP " + std::to_string(answer->status) : answer.error().display();
  }

  static brackmoor::testing::TrustedTestCertificates* certs;
  std::optional<FakeModelServer> fake;
};

brackmoor::testing::TrustedTestCertificates* ProviderExchange::certs = nullptr;

TEST_F(ProviderExchange, HostileAnswers) {
  const std::string edge(kProviderBodyLimit, 'x');
  // Redirects are refused instead of followed, and 304 is treated alike although it names no
  // location. A body of exactly the limit passes and one byte more fails. The chunked variant
  // fails too, so the limit cannot depend on a declared length.
  const struct {
    boost::json::object reply;
    // The text outcome() should give. A body cut off midway is a read failure, while a reset
    // connection gets the same text as a failed TLS check.
    std::string expected;
  } cases[] = {
      {{{"json", boost::json::object{{"login", "ada"}}}}, "HTTP 200"},
      {{{"status", 500}, {"body", "oops"}}, "HTTP 500"},
      {{{"status", 301}, {"headers", boost::json::object{{"location", "https://127.0.0.1:1/"}}}, {"body", "moved"}},
       kProviderRedirectText},
      {{{"status", 302}, {"headers", boost::json::object{{"location", "https://127.0.0.1:1/"}}}},
       kProviderRedirectText},
      {{{"status", 304}}, kProviderRedirectText},
      {{{"repeatData", "x"}, {"count", kProviderBodyLimit}}, "HTTP 200"},
      {{{"repeatData", "x"}, {"count", kProviderBodyLimit + 1}}, kProviderTooLargeText},
      {{{"repeatData", "x"}, {"count", kProviderBodyLimit + 1}, {"transfer", "chunked"}}, kProviderTooLargeText},
      {{{"chunks", boost::json::array{boost::json::object{{"data", "{\"a\":"}}}}, {"truncate", true}},
       kProviderReadText},
      {{{"reset", true}}, kProviderInsecureText},
  };
  for (const auto& c : cases) {
    // Ends the previous server before the next one starts.
    fake.reset();
    serve(c.reply);
    EXPECT_EQ(outcome(send()), c.expected) << boost::json::serialize(c.reply);
  }
  fake.reset();
  // With this certificate the exchange has to fail before a request is served, so no step is
  // scripted.
  serve(std::nullopt, "other-host");
  EXPECT_EQ(outcome(send()), kProviderInsecureText);
}

TEST_F(ProviderExchange, DeadlinesAndCancellation) {
  serve(boost::json::object{{"stall", true}});
  EXPECT_EQ(send(std::chrono::milliseconds(200)).error(), GitError::timed_out());
  // A frame arrives, then nothing: the fresh deadline of the next read fires.
  fake.reset();
  serve(boost::json::object{{"chunks", boost::json::array{boost::json::object{{"data", "{"}}}}, {"stallAfterChunks", 1}});
  EXPECT_EQ(send(std::chrono::milliseconds(300)).error(), GitError::timed_out());
  // Frames slower together than one deadline but each within it pass.
  fake.reset();
  boost::json::array slow;
  // Four frames at 150 ms take about 600 ms, more than the 400 ms deadline, yet each wait stays
  // below it. The spaces after {} keep the body valid JSON.
  for (int i = 0; i < 4; ++i) slow.push_back(boost::json::object{{"data", i ? " " : "{}"}, {"delayMs", 150}});
  serve(boost::json::object{{"chunks", slow}});
  EXPECT_EQ(outcome(send(std::chrono::milliseconds(400))), "HTTP 200");
  fake.reset();
  serve(boost::json::object{{"stall", true}});
  CancellationToken cancel;
  auto client = common::http::Client::create();
  GitHttpRequest request;
  request.url = fake->base_url() + "/user";
  // The coroutine gets what it needs as parameters, because its frame keeps those, whereas
  // captures would live in the temporary lambda object.
  auto answer = run([](common::http::Client& http, GitHttpRequest sent, CancellationToken token,
                       FakeModelServer& server) -> common::async::Task<GitResult<GitHttpResponse>> {
    auto pending = co_await common::async::testing::start_here(send_provider_request(http, std::move(sent), token));
    (void)co_await common::async::testing::eventually([&] { return !server.requests().empty(); });
    // Cancelling only after the server has recorded the request makes sure an exchange in flight
    // is interrupted, not one that has yet to start.
    token.cancel();
    co_return co_await common::async::testing::finish(pending);
  }(**client, std::move(request), cancel, *fake));
  EXPECT_EQ(answer.error(), GitError::cancelled());
  // A caller that gives up on the send (here through a time limit of its
  // own) ends it there, long before the request's own deadline.
  fake.reset();
  serve(boost::json::object{{"stall", true}});
  GitHttpRequest abandoned;
  abandoned.url = fake->base_url() + "/user";
  abandoned.timeout = std::chrono::seconds(120);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(common::async::with_timeout(send_provider_request(**client, std::move(abandoned), {}),
                                               std::chrono::milliseconds(300))));
  // The bound lies between the 300 ms limit and the request's 120 seconds, so passing proves the
  // send ended early while leaving room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  // Cancelled before it starts: nothing is sent.
  fake.reset();
  serve(std::nullopt);
  CancellationToken gone;
  gone.cancel();
  EXPECT_EQ(send(std::chrono::seconds(20), gone).error(), GitError::cancelled());
  EXPECT_TRUE(fake->requests().empty());
  // Not https: nothing is sent.
  GitHttpRequest plain;
  plain.url = "http://127.0.0.1:9/user";
  // This text is shared with certificate failures and resets, so it does not tell the three apart.
  EXPECT_EQ(run(send_provider_request(**client, std::move(plain), {})).error().text, kProviderInsecureText);
}

}  // namespace
}  // namespace brackmoor::git
