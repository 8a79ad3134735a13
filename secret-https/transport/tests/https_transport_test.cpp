/*
 * Runs the HTTPS transport against a scripted fake server on loopback and checks what reaches the
 * server, which fixed text a failure gives and that permits come back. Most tests take one path:
 * serve() starts a fake with the expected requests and their replies, request_to() builds a
 * request to its port, send() runs it on the fixture's transport, and text_of() turns the outcome
 * into one string to compare. The certificates are made once and shared by the suite, while each
 * test gets its own transport and so starts with all permits free.
 */
#include "secret-https/transport/https_transport.h"

#include "common/async/cancellation_token.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/http_client.h"
#include "common/text/text.h"
#include "secret-https/transport/tests/support/memory_io.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::secret_https {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using brackmoor::testing::FakeModelServer;
using brackmoor::testing::FakeServerOptions;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::MemorySink;
using testing::MemorySource;
using testing::SinkRecord;
using Kind = HttpsTransportErrorKind;
using Outcome = std::expected<ApprovedHttpsResponse, HttpsTransportError>;

// The escaped space must arrive as written: the tests compare the received path with this text, so
// decoding it or escaping the percent sign again would fail them.
constexpr std::string_view kSecretPath = "/api/items%20x/list";

bj::object expect_step(std::string_view method, std::string_view path) {
  return bj::object{{"method", method}, {"path", path}};
}

// The reply carries a content type by default. Tests that need other headers assign the whole
// "headers" object, which drops this one.
bj::object reply_step(int status, std::string_view body = "ok") {
  return bj::object{{"status", status}, {"body", body}, {"headers", bj::object{{"content-type", "text/plain"}}}};
}

bj::object script_of(bj::array steps) { return bj::object{{"steps", std::move(steps)}}; }

// Success becomes "ok", so a table can name the expected success or failure in a single string
// column.
std::string text_of(const Outcome& outcome) { return outcome ? std::string("ok") : outcome.error().text(); }

class SecretHttpsTransport : public common::async::testing::AsyncTest {
 public:
  // Runs before the first fixture object is built, and that order matters: the transport member is
  // made without a trust store reader, so it reads the system's trust store during construction,
  // when the test certificates must already be in place.
  static void SetUpTestSuite() {
    certs = new brackmoor::testing::TrustedTestCertificates("brackmoor-secret-https");
  }
  static void TearDownTestSuite() {
    delete certs;
  }

  /// The strict fake over TLS with `certificate`, or plain HTTP without one.
  static FakeModelServer serve(bj::object script, std::optional<std::string> certificate = "server",
                               bool fail_on_violations = true) {
    FakeServerOptions options;
    if (certificate) {
      options.tls_dir = certs->dir();
      options.certificate = *certificate;
    }
    // Passed as false by tests in which the client refuses the server or may break off an answer;
    // those judge the outcome by their own expectations.
    options.fail_on_violations = fail_on_violations;
    auto started = FakeModelServer::start(script, options);
    // Without a running fake there is no port to send to, so the exception ends the test here.
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }

  /// A request to the fake's loopback address with room to spare.
  static ApprovedHttpsRequest request_to(std::uint16_t port, std::string method = "GET",
                                         std::string path = std::string(kSecretPath)) {
    ApprovedHttpsRequest request;
    request.target = ApprovedHttpsTarget{"127.0.0.1", std::move(path), std::move(method), port};
    // Both limits lie well inside what the transport accepts, 1 to 120 seconds and 1 byte to 512
    // MiB, so a test that changes one field is refused for that field and not for these.
    request.time_limit = std::chrono::seconds(20);
    request.byte_limit = 268'435'456;
    return request;
  }

  // The transport is passed as a copy, which shares its permits with the member. That is why
  // free_permits() on the member shows what a request took and gave back.
  Outcome send(ApprovedHttpsRequest request) { return run(send_secret_https_request(transport, std::move(request))); }

  // Made in SetUpTestSuite and deleted in TearDownTestSuite, so serve() can use it with TLS only
  // between the two.
  static brackmoor::testing::TrustedTestCertificates* certs;
  HttpsTransport transport = *new_https_transport(kDefaultHttpsPermits);
};

brackmoor::testing::TrustedTestCertificates* SecretHttpsTransport::certs = nullptr;

TEST(NewHttpsTransport, TakesOneToSixtyFourPermits) {
  // The nearest values outside the range, with the nearest inside it below, so a bound moved by
  // one in either direction fails.
  for (const std::size_t permits : {std::size_t{0}, std::size_t{65}}) {
    EXPECT_EQ(new_https_transport(permits).error(), HttpsTransportError(Kind::InvalidRequest)) << permits;
  }
  for (const std::size_t permits : {std::size_t{1}, std::size_t{64}}) {
    EXPECT_EQ(new_https_transport(permits)->permits(), permits);
  }
  EXPECT_EQ(default_https_transport()->permits(), 8u);
  EXPECT_EQ(default_https_transport()->free_permits(), 8u);
}

TEST(ClassifyHttpsFailure, TimeoutsThenBodiesThenTheRest) {
  struct Case {
    common::http::HttpError error;
    Kind kind;
  };
  // The first two cases show that the time-out flag is looked at before the kind of failure: a
  // body failure with the flag set is TimedOut, and with it cleared FileTransfer. The last case
  // has no causes at all, so the classifier must not count on a first one.
  const std::vector<Case> cases = {
      {{{"request failed", "connect", "Connection timed out"}, true}, Kind::TimedOut},
      {{{"response body failed", "Connection timed out"}, true}, Kind::TimedOut},
      {{{"response body failed", "Connection reset by peer"}, false}, Kind::FileTransfer},
      {{{"request failed", "TLS handshake", "certificate verify failed"}, false}, Kind::Transport},
      {{{}, false}, Kind::Transport},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_https_failure(c.error), c.kind) << c.error.causes.size();
}

// The one request carries the approved method, path and body, the credential
// as standard authentication and no other header of the transport's own.
TEST_F(SecretHttpsTransport, SendsOneRequestToTheApprovedUrlWithOnlyItsCredential) {
  struct Case {
    const char* name;
    // A function pointer can be copied whatever the credential type allows, which the initializer
    // list of the table needs. Each case makes its credential when its turn comes.
    HttpsAuthorization (*authorization)();
    std::optional<std::string> header;
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::chrono::nanoseconds time_limit;
    std::uint64_t byte_limit;
  };
  // The limits sit on their edges. 120 seconds and 536,870,912 bytes are the largest accepted
  // values and one second is the shortest time. The bodies of 7 and 11 bytes exactly fill their
  // byte limits. The "bearer" case gets a 6-byte answer with a byte limit of 1, so that limit does
  // not bound an answer kept in memory.
  const std::vector<Case> cases = {
      {"none", [] { return HttpsAuthorization(); }, std::nullopt, "GET", std::nullopt, std::nullopt,
       std::chrono::seconds(120), 536'870'912},
      {"basic", [] { return HttpsAuthorization::basic("ada", "pa:ss w\xc3\xb6rd"); }, "Basic YWRhOnBhOnNzIHfDtnJk",
       "POST", R"({"q":1})", "application/json", std::chrono::milliseconds(1500), 7},
      {"bearer", [] { return HttpsAuthorization::bearer("tok-123"); }, "Bearer tok-123", "DELETE", std::nullopt,
       std::nullopt, std::chrono::seconds(1), 1},
      {"bearer with a text body", [] { return HttpsAuthorization::bearer("tok-456"); }, "Bearer tok-456", "PUT",
       "plain bytes", "text/plain; charset=utf-8", std::chrono::seconds(30), 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object expect = expect_step(c.method, kSecretPath);
    if (c.header) {
      expect["headers"] = bj::object{{"authorization", *c.header}};
    } else {
      // Without a credential the script demands that the header is missing, rather than leaving it
      // unchecked.
      expect["absentHeaders"] = bj::array{"authorization"};
    }
    if (c.body) expect["json"] = false;
    auto fake = serve(script_of(bj::array{bj::object{
        {"expect", expect},
        {"reply", bj::object{{"body", "answer"}, {"headers", bj::object{{"content-type", "text/plain\tcharset"}}}}}}}));
    auto request = request_to(fake.port(), c.method);
    request.authorization = c.authorization();
    if (c.body) request.body = *c.body;
    request.content_type = c.content_type;
    request.time_limit = c.time_limit;
    request.byte_limit = c.byte_limit;

    const auto outcome = send(std::move(request));
    ASSERT_TRUE(outcome) << text_of(outcome);
    EXPECT_EQ(outcome->status, 200);
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(outcome->body, "answer");
    EXPECT_EQ(outcome->bytes, 6u);
    // A tab inside the content type is passed on unchanged. A byte beyond ASCII empties the type
    // instead, as the redirect and status test shows.
    EXPECT_EQ(outcome->content_type, "text/plain\tcharset");

    const auto received = fake.requests();
    // An assertion and not an expectation, because the lines below read the first element.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, kSecretPath);
    EXPECT_EQ(received[0].header("host"), "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(received[0].header("content-type"), c.content_type);
    EXPECT_EQ(received[0].body, c.body.value_or(""));
    std::set<std::string> names;
    // Header names are case-insensitive in HTTP, so they are lowered before the comparison.
    for (const auto& [name, value] : received[0].headers) names.insert(common::text::ascii_lowered(name));
    std::set<std::string> expected{"host"};
    if (c.header) expected.insert("authorization");
    if (c.content_type) expected.insert("content-type");
    if (c.body) expected.insert("content-length");
    // Comparing the whole set catches extra headers as well as missing ones: a user-agent or
    // accept header added by the HTTP client would fail here.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(transport.free_permits(), 8u);
  }
}

// Statuses other than redirects are answers in memory; a download takes 2xx
// only; a redirect is refused and never followed.
TEST_F(SecretHttpsTransport, RefusesRedirectsAndAnswersOtherStatuses) {
  struct Case {
    const char* name;
    bj::object reply;
    bool download;
    std::string outcome;
    std::optional<std::string> body;
    std::string content_type;
    bool success;
  };
  bj::object moved = reply_step(301, "");
  // Replaces the default headers, so the reply has a location and no content type. Following it
  // would lead away from the fake to another port.
  moved["headers"] = bj::object{{"location", "https://127.0.0.1:9/elsewhere"}};
  bj::object see_other = reply_step(303, "gone");
  // A relative location on the same server must be refused too. As this reply goes to a download,
  // it also shows that the redirect is recognised before the 2xx check: the text is the redirect's
  // and not "returned status 303".
  see_other["headers"] = bj::object{{"location", "/api/other"}};
  bj::object odd_type = reply_step(200, "x");
  odd_type["headers"] = bj::object{{"content-type", "text/caf\xc3\xa9"}};
  const std::vector<Case> cases = {
      {"301 with a location", moved, false,
       "HTTPS redirect blocked; saved credentials are never forwarded to another URL.", std::nullopt, "", false},
      {"303 to a download", see_other, true,
       "HTTPS redirect blocked; saved credentials are never forwarded to another URL.", std::nullopt, "", false},
      {"404 in memory", reply_step(404, "not here"), false, "ok", "not here", "text/plain", false},
      {"500 in memory", reply_step(500, "broken"), false, "ok", "broken", "text/plain", false},
      {"404 to a download", reply_step(404, "not here"), true, "HTTPS download returned status 404.", std::nullopt, "",
       false},
      {"a content type beyond ASCII", odd_type, false, "ok", "x", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One step: a second request, to any address, would be a violation.
    auto fake =
        serve(script_of(bj::array{bj::object{{"expect", expect_step("GET", kSecretPath)}, {"reply", c.reply}}}));
    auto request = request_to(fake.port());
    request.authorization = HttpsAuthorization::bearer("tok-redirect");
    auto record = std::make_shared<SinkRecord>();
    if (c.download) request.download_target = HttpsDownloadTarget{std::make_shared<MemorySink>(record), 1000};
    const auto outcome = send(std::move(request));
    EXPECT_EQ(text_of(outcome), c.outcome);
    // The body, success and content type columns count only for rows that end in an answer; in the
    // other rows they are fillers.
    if (outcome) {
      EXPECT_EQ(outcome->body, c.body);
      EXPECT_EQ(outcome->success, c.success);
      EXPECT_EQ(outcome->content_type, c.content_type);
    }
    // Holds for every row: the in-memory rows never attach the sink, and the download rows are
    // refused before any byte of the answer, such as "gone" or "not here", is written.
    EXPECT_EQ(record->bytes, "");
    // Stopped before counting, so that the list of requests is final.
    fake.stop();
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Only a certificate of the CA the system trusts, for the approved host,
// carries the request; a plain HTTP server gets no request either.
TEST_F(SecretHttpsTransport, RefusesServersThatAreNotTheApprovedHttpsHost) {
  // In turn a certificate for another host, one from a CA outside the trust store, and no TLS at
  // all. The three must give the same text, so a caller cannot tell from it which check failed.
  const std::vector<std::optional<std::string>> servers = {"other-host", "untrusted", std::nullopt};
  for (const auto& certificate : servers) {
    SCOPED_TRACE(certificate.value_or("plain HTTP"));
    auto fake = serve(script_of(bj::array{}), certificate, false);
    auto request = request_to(fake.port());
    request.authorization = HttpsAuthorization::basic("ada", "hunter2");
    const auto outcome = send(std::move(request));
    EXPECT_EQ(text_of(outcome),
              "HTTPS transport failed; details are withheld to protect saved credentials and response data.");
    fake.stop();
    // The fake may keep an entry for a connection that brought no request, and its method is then
    // empty. An entry with a method would mean that the request, credential included, had reached
    // the wrong server.
    for (const auto& received : fake.requests()) EXPECT_EQ(received.method, "");
  }
}

// Refused before any connection or permit: the request's own bounds and
// anything that would leave the approved HTTPS URL.
TEST_F(SecretHttpsTransport, RefusesRequestsOutsideTheirBoundsBeforeSending) {
  struct Case {
    const char* name;
    // Changes one aspect of an otherwise acceptable request, so the expected kind can be traced to
    // that change.
    void (*change)(ApprovedHttpsRequest&);
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"time limit below a second", [](ApprovedHttpsRequest& r) { r.time_limit = std::chrono::milliseconds(999); },
       Kind::InvalidRequest},
      {"time limit past 120 seconds",
       [](ApprovedHttpsRequest& r) { r.time_limit = std::chrono::seconds(120) + std::chrono::nanoseconds(1); },
       Kind::InvalidRequest},
      {"byte limit 0", [](ApprovedHttpsRequest& r) { r.byte_limit = 0; }, Kind::InvalidRequest},
      {"byte limit past 512 MiB", [](ApprovedHttpsRequest& r) { r.byte_limit = 536'870'913; }, Kind::InvalidRequest},
      {"an http URL as host", [](ApprovedHttpsRequest& r) { r.target.host = "http://127.0.0.1"; },
       Kind::InvalidRequest},
      {"an http URL as path", [](ApprovedHttpsRequest& r) { r.target.path = "http://127.0.0.1/x"; },
       Kind::InvalidRequest},
      {"a path to another host", [](ApprovedHttpsRequest& r) { r.target.path = "//other.example/x"; },
       Kind::InvalidRequest},
      {"a single-dot segment", [](ApprovedHttpsRequest& r) { r.target.path = "/api/./x"; }, Kind::InvalidRequest},
      {"an encoded dot segment", [](ApprovedHttpsRequest& r) { r.target.path = "/api/%2E%2E/x"; },
       Kind::InvalidRequest},
      {"TRACE", [](ApprovedHttpsRequest& r) { r.target.method = "TRACE"; }, Kind::InvalidRequest},
      {"port 0", [](ApprovedHttpsRequest& r) { r.target.port = 0; }, Kind::InvalidRequest},
      {"content type of 257 bytes", [](ApprovedHttpsRequest& r) { r.content_type = std::string(257, 't'); },
       Kind::InvalidRequest},
      {"content type with a line feed", [](ApprovedHttpsRequest& r) { r.content_type = "text/plain\nX-A: b"; },
       Kind::InvalidRequest},
      {"upload without a source",
       [](ApprovedHttpsRequest& r) {
         // The length of 1 is within every limit, so the missing source alone is the reason for
         // InvalidRequest.
         r.body = HttpsUpload{nullptr, 1};
       },
       Kind::InvalidRequest},
      {"text body past 1 MiB",
       [](ApprovedHttpsRequest& r) {
         // One byte more than 1 MiB. The byte limit of 2,000,000 would let it pass, so the refusal
         // comes from the fixed bound on text bodies.
         r.body = std::string(1'048'577, 'b');
         r.byte_limit = 2'000'000;
       },
       Kind::ByteLimit},
      {"text body past the byte limit",
       [](ApprovedHttpsRequest& r) {
         r.body = std::string("abcdef");
         r.byte_limit = 5;
       },
       Kind::ByteLimit},
      {"upload past 512 MiB",
       [](ApprovedHttpsRequest& r) {
         // The stated length decides without a read: the source is empty, yet the answer is
         // ByteLimit and not a file transfer failure. The byte limit stays at its largest accepted
         // value, since a higher one would itself give InvalidRequest.
         r.body = HttpsUpload{std::make_unique<MemorySource>(""), 536'870'913};
         r.byte_limit = 536'870'912;
       },
       Kind::ByteLimit},
      {"upload past the byte limit",
       [](ApprovedHttpsRequest& r) {
         // Here 3 bytes are well below the fixed bound, and the request's own limit of 2 refuses
         // them.
         r.body = HttpsUpload{std::make_unique<MemorySource>("abc"), 3};
         r.byte_limit = 2;
       },
       Kind::ByteLimit},
  };
  // Port 9 (discard) on loopback: nothing listens, and nothing may connect.
  for (const auto& c : cases) {
    auto request = request_to(9, "PUT");
    request.authorization = HttpsAuthorization::bearer("tok-bounds");
    // Comes after the defaults, or they would overwrite the change. A request that slipped through
    // the checks would fail to connect and give Transport, a kind that none of the cases expects.
    c.change(request);
    const auto outcome = send(std::move(request));
    EXPECT_EQ(outcome, std::unexpected(HttpsTransportError(c.kind))) << c.name;
    EXPECT_EQ(transport.free_permits(), 8u) << c.name;
  }
}

// `transfer` chooses how the end of the body is told: "length" declares the size in advance, while
// "chunked" and "close" leave the client to count the bytes as they arrive.
bj::object repeated_reply(std::size_t count, std::string_view transfer) {
  return bj::object{{"repeatData", "a"}, {"count", count}, {"transfer", transfer}};
}

// An answer kept in memory is at most 1 MiB; a download at most its target's
// limit, declared or counted as it arrives; sinks that fail end the request.
TEST_F(SecretHttpsTransport, BoundsAnswersAndDownloadsByTheirByteLimits) {
  struct Case {
    const char* name;
    bj::object reply;
    std::optional<std::uint64_t> download_limit;
    void (*sink)(MemorySink&);
    std::string outcome;
    // For a download this is checked after failures too, as the bytes the sink received. For an
    // answer in memory it is checked on success only.
    std::uint64_t bytes;  ///< kept or written
    std::size_t most_per_write = 4096;
  };
  // Leaves the sink as it is, for rows that need no special behaviour.
  const auto plain = [](MemorySink&) {};
  bj::object split = bj::object{{"chunks", bj::array{bj::object{{"data", "abcdef"}}, bj::object{{"data", "ghijk"}}}}};
  // The closing chunk left out, then the connection closed.
  bj::object cut = split;
  // `cut` is a copy, so the rows that use `split` still get the complete reply.
  cut["truncate"] = true;
  const std::string limit_text = "HTTPS transfer exceeds its configured byte limit.";
  // `split` arrives as 6 and then 5 bytes. With a limit of 10 the first piece is written, and the
  // second is refused whole because 6 + 5 = 11 exceeds the limit; the 4 bytes that would still fit
  // are not written, which leaves 6. With a limit of 11 both pass. A download cut off before its
  // closing chunk has written all 11 bytes and still fails, so a full sink does not prove a
  // complete answer.
  const std::vector<Case> cases = {
      {"declared past 1 MiB", repeated_reply(1'048'577, "length"), std::nullopt, plain, limit_text, 0},
      {"exactly 1 MiB unannounced", repeated_reply(1'048'576, "close"), std::nullopt, plain, "ok", 1'048'576},
      {"1 MiB and a byte unannounced", repeated_reply(1'048'577, "chunked"), std::nullopt, plain, limit_text, 0},
      {"download declared past its limit", repeated_reply(11, "length"), 10, plain, limit_text, 0},
      {"download past its limit as it arrives", split, 10, plain, limit_text, 6},
      {"download at its limit", split, 11, plain, "ok", 11},
      {"download target limit past 512 MiB", split, 536'870'913, plain, limit_text, 0},
      {"sink that takes a byte at a time", split, 11, plain, "ok", 11, 1},
      {"sink that takes nothing", split, 11, [](MemorySink& s) { s.accept_nothing = true; },
       "HTTPS file transfer failed.", 0},
      {"sink that fails", split, 11, [](MemorySink& s) { s.fail_writes = true; }, "HTTPS file transfer failed.", 0},
      {"sink whose flush fails", split, 11, [](MemorySink& s) { s.fail_flush = true; }, "HTTPS file transfer failed.",
       11},
      {"body cut off in memory", cut, std::nullopt, plain, "HTTPS file transfer failed.", 0},
      {"body cut off in a download", cut, 100, plain, "HTTPS file transfer failed.", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = serve(script_of(bj::array{bj::object{{"expect", expect_step("GET", kSecretPath)}, {"reply", c.reply}}}),
                      "server", false);
    auto request = request_to(fake.port());
    auto record = std::make_shared<SinkRecord>();
    if (c.download_limit) {
      auto sink = std::make_shared<MemorySink>(record, c.most_per_write);
      // Applied before the sink is handed over, so the first write already meets the changed
      // behaviour.
      c.sink(*sink);
      request.download_target = HttpsDownloadTarget{sink, *c.download_limit};
    }
    const auto outcome = send(std::move(request));
    EXPECT_EQ(text_of(outcome), c.outcome);
    if (c.download_limit) {
      // What was written must be an unbroken start of the answer, also when the sink takes one
      // byte per write and the transport has to offer the rest again.
      EXPECT_EQ(record->bytes, std::string("abcdefghijk").substr(0, c.bytes));
      if (outcome) {
        EXPECT_EQ(outcome->body, std::nullopt);
        EXPECT_EQ(outcome->bytes, c.bytes);
        // Success may be reported only after the flush, as a sink can still fail there with all 11
        // bytes written.
        EXPECT_TRUE(record->flushed);
      }
    } else if (outcome) {
      EXPECT_EQ(outcome->bytes, c.bytes);
      EXPECT_EQ(outcome->body, std::string(c.bytes, 'a'));
    }
    // Checked for each row, since a failure in the middle of a body has to release the permit just
    // as a success does.
    EXPECT_EQ(transport.free_permits(), 8u);
  }
}

// The body of an upload is exactly the approved length; a source that turned
// out shorter or longer sends nothing.
TEST_F(SecretHttpsTransport, UploadsExactlyTheApprovedLength) {
  const std::string bytes(200'000, 'z');
  struct Case {
    const char* name;
    std::size_t source_bytes;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"exact", 200'000, true}, {"a byte short", 199'999, false}, {"a byte long", 200'001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::array steps;
    // For a source of the wrong length the script stays empty, and this fake is strict, so any
    // request that arrived would be a violation.
    if (c.sent) {
      bj::object expect = expect_step("PUT", kSecretPath);
      expect["json"] = false;
      expect["headers"] = bj::object{{"content-length", "200000"}};
      steps.push_back(bj::object{{"expect", expect}, {"reply", reply_step(201, "")}});
    }
    auto fake = serve(script_of(std::move(steps)));
    auto request = request_to(fake.port(), "PUT");
    // The approved length is 200,000 in every case and only the source differs. At 7,000 bytes per
    // read it takes at least 29 reads to get through it, so the length has to be added up over
    // many reads.
    request.body = HttpsUpload{std::make_unique<MemorySource>(std::string(c.source_bytes, 'z'), 7'000), 200'000};
    const auto outcome = send(std::move(request));
    EXPECT_EQ(text_of(outcome), c.sent ? "ok" : "HTTPS file transfer failed.");
    fake.stop();
    const auto received = fake.requests();
    // Neither wrong length may show up as a request at the fake, not even the source that runs out
    // one byte before the end.
    ASSERT_EQ(received.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(received[0].body, bytes);
    }
  }
}

// The deadline covers the whole exchange: waiting for the answer's head and
// reading its body.
TEST_F(SecretHttpsTransport, TimesOutAtItsDeadline) {
  // The first reply stalls before any answer. The second sends one piece of the body and then
  // stalls, so a deadline that ended with the arrival of the head would hang there.
  const std::vector<bj::object> replies = {
      bj::object{{"stall", true}},
      bj::object{{"chunks", bj::array{bj::object{{"data", "a"}}, bj::object{{"data", "b"}}}}, {"stallAfterChunks", 1}},
  };
  for (const auto& reply : replies) {
    auto fake = serve(script_of(bj::array{bj::object{{"expect", expect_step("GET", kSecretPath)}, {"reply", reply}}}));
    auto request = request_to(fake.port());
    // The shortest limit that is accepted, which keeps the wait for each reply to about a second.
    request.time_limit = std::chrono::seconds(1);
    EXPECT_EQ(text_of(send(std::move(request))), "HTTPS request timed out.") << bj::serialize(reply);
    EXPECT_EQ(transport.free_permits(), 8u);
  }
}

// A request abandoned at any of its waits ends at once and gives its permit back.
TEST_F(SecretHttpsTransport, AbandonedAtEveryWaitGivesItsPermitBack) {
  enum class Wait { Answer, Body, Sink, Upload };
  const std::vector<std::pair<const char*, Wait>> cases = {{"waiting for the answer", Wait::Answer},
                                                           {"reading the body", Wait::Body},
                                                           {"writing the download", Wait::Sink},
                                                           {"reading the upload", Wait::Upload}};
  for (const auto& [name, wait] : cases) {
    SCOPED_TRACE(name);
    // Stays empty for the upload case, where the request is abandoned while its source is still
    // being read and the fake expects nothing.
    bj::array steps;
    if (wait == Wait::Answer) {
      steps.push_back(bj::object{{"expect", expect_step("GET", kSecretPath)}, {"reply", bj::object{{"stall", true}}}});
    } else if (wait != Wait::Upload) {
      // The first piece of the body arrives, and the rest never does.
      bj::object reply{{"chunks", bj::array{bj::object{{"data", "a"}}, bj::object{{"data", "b"}}}},
                       {"stallAfterChunks", 1}};
      steps.push_back(bj::object{{"expect", expect_step("GET", kSecretPath)}, {"reply", reply}});
    }
    auto fake = serve(script_of(std::move(steps)));
    auto request = request_to(fake.port(), wait == Wait::Upload ? "PUT" : "GET");
    auto record = std::make_shared<SinkRecord>();
    auto sink = std::make_shared<MemorySink>(record);
    // In the sink case the write itself waits, so the request hangs in the sink and not in the
    // connection.
    sink->wait = wait == Wait::Sink;
    if (wait == Wait::Body || wait == Wait::Sink) request.download_target = HttpsDownloadTarget{sink, 100};
    // Only watches: ownership goes to the request and on to the transport's operation. The pointer
    // is valid while that operation lives, and `reached` reads it before the cancellation.
    MemorySource* source = nullptr;
    if (wait == Wait::Upload) {
      auto owned = std::make_unique<MemorySource>("upload", 3);
      // The first read returns the 3 bytes "upl" and the second one waits at position 3, which is
      // why `reached` looks for a second read.
      owned->wait_at = 3;
      source = owned.get();
      request.body = HttpsUpload{std::move(owned), 6};
    }
    // Tells when the request has come to the wait under test. Cancelling earlier would still end
    // the request, but at some other wait, and the case would prove nothing. In the body case the
    // written "a" shows that the first piece is done and the next is awaited.
    const auto reached = [&, wait = wait] {
      switch (wait) {
        case Wait::Answer:
          return !fake.requests().empty();
        case Wait::Body:
          return record->bytes == "a";
        case Wait::Sink:
          return sink->writes == 1;
        case Wait::Upload:
          return source->reads == 2;
      }
      return false;
    };
    CancellationToken stop;
    auto body = [&]() -> Task<void> {
      auto sending = common::async::run_until_cancelled(stop, send_secret_https_request(transport, std::move(request)));
      auto started = co_await start_here(std::move(sending));
      const bool waiting = co_await eventually(reached);
      EXPECT_TRUE(waiting);
      // One permit is out while the request waits. Without this check, the 8 at the end would also
      // hold if no permit had been taken.
      EXPECT_EQ(transport.free_permits(), 7u);
      stop.cancel();
      auto outcome = co_await finish(started);
      // An empty result means that the cancellation ended the request. A request that finished or
      // failed by itself would have left a value.
      EXPECT_FALSE(outcome.has_value());
    };
    run(body());
    EXPECT_EQ(transport.free_permits(), 8u);
    // A flush belongs to a completed download, so an abandoned one must not have reached it.
    EXPECT_FALSE(record->flushed);
  }
}

// Eight requests hold the eight permits; a ninth fails at once, and a request
// after they ended runs.
TEST_F(SecretHttpsTransport, ANinthRequestFindsNoPermit) {
  // The repeated step serves the eight stalled requests, after which the script goes on to
  // "/after". A ninth request that got through would find that step and break its expected path.
  bj::object stalled{
      {"expect", expect_step("GET", kSecretPath)}, {"reply", bj::object{{"stall", true}}}, {"repeat", 8}};
  bj::object last{{"expect", expect_step("GET", "/after")}, {"reply", reply_step(200, "after")}};
  auto fake = serve(script_of(bj::array{stalled, last}));
  // One token for all eight, so a single cancel ends them together.
  CancellationToken stop;
  auto body = [&]() -> Task<void> {
    std::vector<std::future<std::optional<Outcome>>> running;
    for (int i = 0; i < 8; ++i) {
      auto sending =
          common::async::run_until_cancelled(stop, send_secret_https_request(transport, request_to(fake.port())));
      running.push_back(co_await start_here(std::move(sending)));
    }
    const bool all_in = co_await eventually([&] { return fake.requests().size() == 8; });
    // Leaves the body unless all eight are in. Otherwise a permit might still be free, and the
    // ninth request would not show the refusal.
    CO_ASSERT_TRUE(all_in);
    EXPECT_EQ(transport.free_permits(), 0u);

    auto ninth = send_secret_https_request(transport, request_to(fake.port()));
    // Awaited while the eight still hold their permits. They are cancelled further down, so a
    // transport that queued for a permit instead of refusing would be stuck here.
    const auto refused = co_await std::move(ninth);
    EXPECT_EQ(text_of(refused), "HTTPS transport is at its active request limit.");

    stop.cancel();
    // Each request is awaited before the permits are counted, because a permit comes back when its
    // operation has ended and not at the call to cancel.
    for (auto& one : running) EXPECT_FALSE((co_await finish(one)).has_value());
    EXPECT_EQ(transport.free_permits(), 8u);
    auto after = send_secret_https_request(transport, request_to(fake.port(), "GET", "/after"));
    const auto answered = co_await std::move(after);
    EXPECT_EQ(text_of(answered), "ok");
  };
  run(body());
  // Eight stalled requests and the one to "/after". The refused one is missing from the count, so
  // it was turned away before it sent anything.
  EXPECT_EQ(fake.requests().size(), 9u);
}

}  // namespace
}  // namespace brackmoor::secret_https
