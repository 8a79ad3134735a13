#include "secret-https/exchange/https_exchange.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/text/base64.h"
#include "secret-https/exchange/tests/support/held_pool.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brackmoor::secret_https {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using brackmoor::testing::FakeModelServer;
using brackmoor::testing::FakeServerOptions;
using common::CoreError;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using common::os::UniqueFd;
using testing::HeldPool;
using Outcome = common::Result<bj::object>;

// The escape must reach the server as written: expect_request() compares with this same text, so
// decoding %20 on the way would fail the match.
constexpr std::string_view kExchangePath = "/v2/reports%20daily";
constexpr std::string_view kFileTransferFailed = "HTTPS file transfer failed.";

/// Printable bytes that differ from one position to the next.
std::string exchange_pattern(std::size_t count) {
  // Each step moves 7 letters on, and each full row of 26 adds one more: position 0 is 'a', 1 is
  // 'h', 25 is 't' and 26 is 'b'. The pattern repeats only after 676 bytes, so a lost, doubled or
  // swapped piece shows up in a comparison unless it shifts the bytes by a multiple of that.
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// The bearer token here must stay the one exchange_to() sets. With a body, "json" is false because
// the bodies sent here need not be JSON ("raw text", the pattern bytes); the tests compare the
// received body themselves.
bj::object expect_request(std::string_view method, bool with_body = false) {
  bj::object expect{
      {"method", method}, {"path", kExchangePath}, {"headers", bj::object{{"authorization", "Bearer tok-exchange"}}}};
  if (with_body) expect["json"] = false;
  return expect;
}

// The body travels as base64 because the script is JSON, whose strings cannot carry ill-formed
// UTF-8 such as the "caf\xe9" case.
bj::object answer(int status, std::string_view bytes, std::string_view content_type = "text/plain") {
  return bj::object{{"status", status},
                    {"bodyBase64", common::text::base64_encode(bytes)},
                    {"headers", bj::object{{"content-type", content_type}}}};
}

bj::object one_step(bj::object expect, bj::object reply) {
  return bj::object{{"steps", bj::array{bj::object{{"expect", std::move(expect)}, {"reply", std::move(reply)}}}}};
}

/// The result as written, members in order; the error's text otherwise.
std::string written(const Outcome& outcome) {
  // Boost.JSON objects keep insertion order, so comparing this text checks the order of the
  // members as well as their values.
  return outcome ? bj::serialize(*outcome) : "error: " + outcome.error().text();
}

class SecretHttpsExchangeTest : public common::async::testing::AsyncTest {
 public:
  // Made once for the suite. GoogleTest calls this before it constructs the first fixture, which
  // the constructor relies on when it reads certs->dir().
  static void SetUpTestSuite() { certs = new brackmoor::testing::TrustedTestCertificates("brackmoor-https-exchange"); }
  static void TearDownTestSuite() { delete certs; }

 protected:
  // The counter goes up for each fixture, giving "files-1", "files-2" and so on, so the fixed
  // names "snapshot" and "target" never meet those of another test.
  SecretHttpsExchangeTest() : files_(certs->dir() / ("files-" + std::to_string(++file_folders))) {
    fs::create_directories(files_);
  }

  /// The strict fake over TLS; no step when `script` is empty.
  static FakeModelServer serve(bj::object script = bj::object{{"steps", bj::array{}}}) {
    FakeServerOptions options;
    options.tls_dir = certs->dir();
    auto started = FakeModelServer::start(script, options);
    // Throws because an ASSERT macro cannot be used in a function that returns a value; GoogleTest
    // reports the exception as a failure of the test.
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }

  // A request that is valid as it stands for a GET without a body. The limits are wide, 20 seconds
  // and 256 MiB, so that they do not decide the outcome of a test that leaves them alone.
  static SecretHttpsExchange exchange_to(std::uint16_t port, std::string method = "GET") {
    SecretHttpsExchange exchange;
    exchange.target = ApprovedHttpsTarget{"127.0.0.1", std::string(kExchangePath), std::move(method), port};
    exchange.authorization = HttpsAuthorization::bearer("tok-exchange");
    exchange.time_limit = std::chrono::seconds(20);
    exchange.byte_limit = 268'435'456;
    return exchange;
  }

  /// A private file holding `bytes`, opened for reading at its start.
  UniqueFd snapshot_of(std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading. Opening it again truncates, so a loop may call this for each
    // case.
    std::ofstream(files_ / "snapshot", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return UniqueFd(::open((files_ / "snapshot").c_str(), O_RDONLY | O_CLOEXEC));
  }
  /// A new empty private file for a download.
  UniqueFd download_target() {
    // O_EXCL makes the open fail when the file is already there, so a loop has to remove "target"
    // before it asks for the next one.
    return UniqueFd(::open((files_ / "target").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  std::string downloaded() const {
    std::ifstream in(files_ / "target", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Blocks until the exchange ends, with a token nobody cancels. Without a pool the file work goes
  // to the runtime's own.
  Outcome run_exchange(SecretHttpsExchange exchange, common::async::BlockingPool* pool = nullptr) {
    return run(run_secret_https_exchange(transport, std::move(exchange), CancellationToken(),
                                         pool != nullptr ? *pool : runtime.blocking_pool()));
  }

  static brackmoor::testing::TrustedTestCertificates* certs;
  static inline int file_folders = 0;
  fs::path files_;
  // Since each test has its own transport, free_permits() back at kDefaultHttpsPermits means that
  // this test's requests have returned theirs.
  HttpsTransport transport = *new_https_transport(kDefaultHttpsPermits);
};

brackmoor::testing::TrustedTestCertificates* SecretHttpsExchangeTest::certs = nullptr;

// An answer kept in memory is the body as JSON when it is one JSON value,
// else as text, ill-formed UTF-8 replaced; any inline body is sent as it is.
TEST_F(SecretHttpsExchangeTest, AnswersAResultObjectWithTheBodyAsJsonOrText) {
  struct Case {
    const char* name;
    bj::object reply;
    // Also picks the method: POST when set, GET when not.
    std::optional<std::string> inline_body;
    std::string result;
  };
  // "bytes" counts the body as received, not as reported. The first answer is 32 bytes with its
  // spaces, though the object is written back without them, and the ill-formed one stays at 8
  // although each of its three bad bytes becomes a three-byte U+FFFD. A 404 is still a result,
  // only with "ok" false, and an empty answer gives an empty text, not null.
  const std::vector<Case> cases = {
      {"a JSON object", answer(200, R"( {"id": 7, "tags": ["a", null]} )", "application/json"), std::nullopt,
       R"({"ok":true,"status":200,"contentType":"application/json","bytes":32,"body":{"id":7,"tags":["a",null]}})"},
      {"text that is not JSON", answer(200, "plain words {"), R"({"q":"report"})",
       R"({"ok":true,"status":200,"contentType":"text/plain","bytes":13,"body":"plain words {"})"},
      {"two JSON values", answer(201, "1 2"), "raw text",
       R"({"ok":true,"status":201,"contentType":"text/plain","bytes":3,"body":"1 2"})"},
      {"ill-formed UTF-8", answer(200, "caf\xe9 \xff\xfe!"), std::nullopt,
       "{\"ok\":true,\"status\":200,\"contentType\":\"text/plain\",\"bytes\":8,"
       "\"body\":\"caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd!\"}"},
      {"a client error", answer(404, R"({"error":"missing"})", "application/json"), std::nullopt,
       R"({"ok":false,"status":404,"contentType":"application/json","bytes":19,"body":{"error":"missing"}})"},
      {"an empty answer", answer(200, ""), std::nullopt,
       R"({"ok":true,"status":200,"contentType":"text/plain","bytes":0,"body":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string method = c.inline_body ? "POST" : "GET";
    auto fake = serve(one_step(expect_request(method, c.inline_body.has_value()), c.reply));
    auto request = exchange_to(fake.port(), method);
    request.inline_body = c.inline_body;
    EXPECT_EQ(written(run_exchange(std::move(request))), c.result);
    const auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    // Without an inline body the fake must have received an empty one.
    EXPECT_EQ(received[0].body, c.inline_body.value_or(""));
  }
}

// A download goes to the private file, which holds exactly the answer (more
// than one gathered write of it); the result carries its count and no body.
// An inline body is still sent.
TEST_F(SecretHttpsExchangeTest, DownloadsIntoThePrivateFile) {
  // The expected count of 1,248,576 fixes kFileWriteBytes at 1,048,576: one full write and 200,000
  // bytes left for a later one. Changing that constant means changing the expected text below.
  const std::string bytes = exchange_pattern(kFileWriteBytes + 200'000);
  const std::array<std::size_t, 3> pieces{70'000, 1, 65'536};
  for (const std::optional<std::string>& inline_body :
       {std::optional<std::string>(), std::optional<std::string>("{}")}) {
    SCOPED_TRACE(inline_body.value_or("no inline body"));
    const std::string method = inline_body ? "POST" : "GET";
    // The reply names no status; the fake then answers 200, as the expected result shows.
    bj::object reply{{"chunks", brackmoor::testing::fake_chunks(bytes, pieces)},
                     {"headers", bj::object{{"content-type", "application/octet-stream"}}}};
    auto fake = serve(one_step(expect_request(method, inline_body.has_value()), reply));
    // The second round would otherwise fail to create its target, which is opened with O_EXCL.
    // Removing a file that is not there is no error.
    fs::remove(files_ / "target");
    auto request = exchange_to(fake.port(), method);
    request.direction = TransferDirection::Download;
    request.private_file = download_target();
    request.inline_body = inline_body;
    EXPECT_EQ(written(run_exchange(std::move(request))),
              R"({"ok":true,"status":200,"contentType":"application/octet-stream","bytes":1248576,"body":null})");
    EXPECT_EQ(downloaded(), bytes);
    const auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, inline_body.value_or(""));
  }
}

// An upload sends exactly the snapshot of the approved length, and nothing
// when the snapshot turned out shorter or longer; an inline body is never
// sent in its place.
TEST_F(SecretHttpsExchangeTest, UploadsTheSnapshotOfTheApprovedLength) {
  // The two cases that must fail miss this by one byte each, 149,999 and 150,001, so a longer
  // snapshot may not simply be cut to the approved length.
  constexpr std::size_t kApproved = 150'000;
  struct Case {
    const char* name;
    std::size_t snapshot_bytes;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"exactly the approved length", kApproved, true},
      {"a byte shorter", kApproved - 1, false},
      {"a byte longer", kApproved + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = exchange_pattern(c.snapshot_bytes);
    // Stays without steps for a snapshot of the wrong length, as no request may arrive then.
    bj::object script{{"steps", bj::array{}}};
    if (c.sent) {
      auto expect = expect_request("PUT", true);
      // The length is announced up front as "150000", so the fake matches the header as well as
      // the bytes.
      expect["headers"].as_object()["content-length"] = std::to_string(kApproved);
      script = one_step(std::move(expect), answer(201, "stored"));
    }
    auto fake = serve(std::move(script));
    auto request = exchange_to(fake.port(), "PUT");
    request.direction = TransferDirection::Upload;
    request.private_file = snapshot_of(bytes);
    request.upload_length = kApproved;
    // Set in every case, so that the comparison of the received body would show it if it were sent
    // instead of the file.
    request.inline_body = "not the upload";
    const auto outcome = run_exchange(std::move(request));
    // Stopped before its requests are read, so that none can still arrive after the count is
    // taken.
    fake.stop();
    const auto received = fake.requests();
    if (c.sent) {
      EXPECT_EQ(written(outcome), R"({"ok":true,"status":201,"contentType":"text/plain","bytes":6,"body":"stored"})");
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].body, bytes);
    } else {
      EXPECT_EQ(outcome, std::unexpected(CoreError::invalid(std::string(kFileTransferFailed))));
      EXPECT_TRUE(received.empty());
    }
  }
}

// Refusals before anything is sent, and failures of the transport: each an
// Invalid with its fixed text.
TEST_F(SecretHttpsExchangeTest, RefusesWithTheFixedTexts) {
  struct Case {
    const char* name;
    std::optional<bj::object> reply;  ///< none: no request may arrive
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SecretHttpsExchange&);
    std::string text;
  };
  bj::object redirect = answer(302, "");
  // Replaces the headers answer() made, content type included. The address differs from the fake's
  // own, and the error must come back after the one request the fake saw.
  redirect["headers"] = bj::object{{"location", "https://127.0.0.1:9/elsewhere"}};
  const std::vector<Case> cases = {
      {"a download without its target", std::nullopt,
       [](SecretHttpsExchange& e) { e.direction = TransferDirection::Download; }, "Private download target missing."},
      {"an upload without its snapshot", std::nullopt,
       [](SecretHttpsExchange& e) {
         e.direction = TransferDirection::Upload;
         e.upload_length = 10;
       },
       "Approved upload snapshot missing."},
      {"a time limit under a second", std::nullopt,
       [](SecretHttpsExchange& e) { e.time_limit = std::chrono::milliseconds(999); },
       "Invalid approved HTTPS request."},
      {"a redirect", redirect, [](SecretHttpsExchange&) {},
       "HTTPS redirect blocked; saved credentials are never forwarded to another URL."},
      {"a download answered 404", answer(404, "gone"),
       [](SecretHttpsExchange& e) { e.direction = TransferDirection::Download; },
       "HTTPS download returned status 404."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last two cases have a reply and reach the server. The others get a fake without
    // steps and must fail before sending.
    auto fake = c.reply ? serve(one_step(expect_request("GET"), *c.reply)) : serve();
    fs::remove(files_ / "target");
    auto request = exchange_to(fake.port());
    c.change(request);
    // A download case with a reply has its target.
    if (c.reply && request.direction == TransferDirection::Download) request.private_file = download_target();
    EXPECT_EQ(run_exchange(std::move(request)), std::unexpected(CoreError::invalid(c.text)));
    fake.stop();
    EXPECT_EQ(fake.requests().size(), c.reply ? 1u : 0u);
    // The permit must be free again whether the request was refused early or failed after its
    // answer.
    EXPECT_EQ(transport.free_permits(), kDefaultHttpsPermits);
  }
}

// The download's file that cannot be made durable fails with Storage: the
// system's text, or the lost job's.
TEST_F(SecretHttpsExchangeTest, FailsWithStorageWhenTheDownloadCannotBeFlushed) {
  for (const bool pool_stopped : {false, true}) {
    SCOPED_TRACE(pool_stopped ? "a lost flush" : "a file that cannot be synced");
    // The lost flush needs an empty answer: with bytes to write, a write would be the first job
    // lost. The pipe case sends three bytes, which fit in the pipe's buffer without a reader
    // draining it.
    auto fake = serve(one_step(expect_request("GET"), answer(200, pool_stopped ? "" : "abc")));
    common::async::BlockingPool pool(1);
    // Declared outside the branch so that the read end stays open during the exchange; with no
    // reader left, writing to the pipe would fail with EPIPE before the sync is reached.
    UniqueFd pipe_reader;
    auto request = exchange_to(fake.port());
    request.direction = TransferDirection::Download;
    if (pool_stopped) {
      // Stopped before the exchange starts, so the flush handed to it never runs and the error is
      // "background task failed".
      pool.stop();
      fs::remove(files_ / "target");
      request.private_file = download_target();
    } else {
      // A pipe takes the bytes but cannot be synced.
      int ends[2] = {-1, -1};
      // fsync on a pipe fails with EINVAL, which is 22 on Linux and gives the "(os error 22)" text
      // expected below.
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      pipe_reader.reset(ends[0]);
      request.private_file.reset(ends[1]);
    }
    const auto outcome = run_exchange(std::move(request), &pool);
    EXPECT_EQ(outcome, std::unexpected(CoreError::storage(pool_stopped ? "background task failed"
                                                                       : "Invalid argument (os error 22)")));
  }
}

// Stopping the action while the server holds its answer ends it at once
// with the scope's reason, and gives the permit back.
TEST_F(SecretHttpsExchangeTest, CancelledWhileTheServerHoldsItsAnswer) {
  // The first value is the reason passed to cancel(), the second the error's text; without a
  // reason it is "Cancelled."
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {{"Stopped by you.", "Stopped by you."},
                                                                                 {std::nullopt, "Cancelled."}};
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(text);
    auto fake = serve(one_step(expect_request("GET"), bj::object{{"stall", true}}));
    CancellationToken scope;
    // The lambda must be a named variable that outlives run(): the coroutine reaches its captures
    // through the closure, and a temporary one could be gone when it resumes.
    auto body = [&]() -> Task<void> {
      auto exchanging = run_secret_https_exchange(transport, exchange_to(fake.port()), scope, runtime.blocking_pool());
      auto started = co_await start_here(std::move(exchanging));
      // Cancelling only once the fake has the request makes sure that the exchange is waiting for
      // its answer and has not merely failed to start.
      const bool held = co_await eventually([&] { return fake.requests().size() == 1; });
      // An ASSERT macro would not compile here, since it uses a plain return, which a coroutine
      // may not contain.
      EXPECT_TRUE(held);
      scope.cancel(reason);
      auto outcome = co_await finish(started);
      EXPECT_EQ(outcome, std::unexpected(CoreError::cancelled(text)));
    };
    run(body());
    EXPECT_EQ(transport.free_permits(), kDefaultHttpsPermits);
  }
}

// Stopped once the response is in, while its download is being flushed: no
// result is reported for it.
TEST_F(SecretHttpsExchangeTest, CancelledAfterTheResponseArrived) {
  auto fake = serve(one_step(expect_request("GET"), answer(200, "")));
  // Its destructor lets the held threads go, so the test can still end when the coroutine leaves
  // early at the CO_ASSERT_TRUE.
  HeldPool held;
  auto request = exchange_to(fake.port());
  request.direction = TransferDirection::Download;
  request.private_file = download_target();
  CancellationToken scope;
  auto body = [&]() -> Task<void> {
    auto exchanging = run_secret_https_exchange(transport, std::move(request), scope, held.pool());
    auto started = co_await start_here(std::move(exchanging));
    // An empty download queues no job until its flush.
    const bool flushing = co_await eventually([&] { return held.job_queued(); });
    CO_ASSERT_TRUE(flushing);
    EXPECT_FALSE(is_ready(started));
    // The permit is already back while the flush waits: it covers the network part only, so a slow
    // disk does not keep other requests out.
    EXPECT_EQ(transport.free_permits(), kDefaultHttpsPermits);
    // Cancelled before the pool is let go. The other way round, the flush could finish first and
    // the exchange report a result.
    scope.cancel("Stopped by you.");
    held.let_go();
    auto outcome = co_await finish(started);
    EXPECT_EQ(outcome, std::unexpected(CoreError::cancelled("Stopped by you.")));
  };
  run(body());
  // The server did answer this request, so the cancelled outcome comes from the stop during the
  // flush.
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace brackmoor::secret_https
