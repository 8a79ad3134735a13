// The loopback client against a strict raw-socket service on the fixed
// ports, inside the test's private network namespace: every framing rule
// by table, the request checks, and the waits the flag ends.
#include "platform/loopback/local_service_client.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "platform/loopback/tests/support/scripted_local_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::platform {
namespace {

using testing::json_reply;
using testing::kOllamaPort;
using testing::kZeredazadPort;
using testing::ReceivedRequest;
using testing::ScriptedLocalService;
using testing::ScriptedReply;

// check_cases compares this with the parsed value written out again, so it must have no extra
// white space. "models" before "b" also shows that members keep their order rather than being
// sorted.
constexpr const char* kJson = R"({"models":[{"name":"llama3:8b","size":1}],"b":2})";

OperationError invalid(const char* text) { return OperationError::invalid(text); }
OperationError unavailable(const char* text) { return OperationError::unavailable(text); }

// Takes the reply's bytes literally and adds no framing, so a case can be wrong in exactly one
// place. Close is the default ending because the client returns a value only after the service has
// closed.
ScriptedReply raw(std::vector<std::string> pieces, ScriptedReply::End end = ScriptedReply::End::Close) {
  ScriptedReply reply;
  reply.pieces = std::move(pieces);
  reply.end = end;
  return reply;
}

// Counts the body itself, so the declared length always matches. Lines given in `head_lines` must
// each end with CRLF, or they would run into the Content-Length line.
std::string sized(const std::string& head_lines, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head_lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked_head(const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n";
}

// "{}" becomes "2\r\n{}\r\n". Empty data would give "0\r\n\r\n", which ends the whole body, so
// cases write the last chunk out by hand and can put extensions or trailers there.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n";
}

// A JSON string body of exactly `length` bytes.
std::string string_body(std::size_t length) { return "\"" + std::string(length - 2, 'a') + "\""; }

// A depth of 3 gives "[[[]]]", which is valid JSON at any depth above zero, so only the parser's
// depth limit can refuse it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An error means the call must fail with exactly that error; a text means it must succeed with
// that JSON. With both empty, the call must succeed but its value is not compared, which suits
// very large bodies.
struct Outcome {
  std::optional<std::string> json;
  std::optional<OperationError> error;
};

Outcome json_of(const char* text) { return {text, std::nullopt}; }
Outcome fails(OperationError error) { return {std::nullopt, std::move(error)}; }

struct FramingCase {
  std::string name;
  ScriptedReply reply;
  Outcome outcome;
};

std::vector<FramingCase> framing_cases() {
  const std::string body = kJson;
  // Larger than the 16,388 bytes the client may hold while it looks for the end of the headers. In
  // the case that sends "{}" after this body, the extra bytes are therefore still in the socket
  // when the body is full, and the close check reports them as beyond the framing, not beyond the
  // length.
  const std::string big = string_body(20'000);
  // Several rows fix the order of the client's checks as well as the rules. The 404 answer with a
  // bad header name must report the header, because the status is judged after the lines. A length
  // of 2,097,153 is refused from the headers alone, with no body sent. A length of 0 is valid
  // framing and fails only later, as an empty text is not JSON.
  std::vector<FramingCase> cases = {
      {"content length", json_reply(body), json_of(kJson)},
      {"status without a reason phrase",
       raw({"HTTP/1.1 200\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}), json_of(kJson)},
      {"HTTP/1.0", raw({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"}), json_of("{}")},
      {"status 204", raw({"HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned an unsuccessful status."))},
      {"status word 2000", raw({"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned an unsuccessful status."))},
      {"HTTP/2", raw({"HTTP/2 200\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned an unsuccessful status."))},
      {"header name with an underscore", raw({"HTTP/1.1 200 OK\r\nX_Bad: 1\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"bad header before a bad status", raw({"HTTP/1.1 404 Not Found\r\nX_Bad: 1\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"header name after a space", raw({"HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"header line without a colon", raw({"HTTP/1.1 200 OK\r\nBroken\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"headers that are not UTF-8", raw({"HTTP/1.1 200 OK\r\nX-A: \xff\r\nContent-Length: 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"content length with a plus sign", raw({"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}"}), json_of("{}")},
      {"content length listed twice in one value", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\n{}"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"two equal content lengths", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length:  2 \r\n\r\n{}"}),
       json_of("{}")},
      {"two different content lengths", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"content length past its limit", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\n"}),
       fails(invalid("Discovery response has invalid or oversized framing."))},
      {"content length with chunked",
       raw({"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{}") + "0\r\n\r\n"}),
       fails(invalid("Discovery response has invalid or oversized framing."))},
      {"no bounded framing", raw({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}"}),
       fails(unavailable("Local service response has no bounded framing."))},
      {"body shorter than declared", raw({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"}),
       fails(unavailable("Local service returned an incomplete response."))},
      {"more than declared with the headers", raw({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}{}"}),
       fails(unavailable("Local service returned data beyond its declared length."))},
      {"more than declared after the body", raw({sized("", big) + "{}"}),
       fails(unavailable("Local service returned data beyond its declared framing."))},
      {"closed inside the headers", raw({"HTTP/1.1 200 OK\r\nContent-Len"}),
       fails(unavailable("Local service returned an incomplete response."))},
      {"connection reset", raw({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{"}, ScriptedReply::End::Reset),
       fails(unavailable("Local service response failed."))},
      {"content length 0", raw({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}),
       fails(unavailable("Local service returned invalid JSON."))},
      {"invalid JSON", json_reply("{\"models\":[}"), fails(unavailable("Local service returned invalid JSON."))},
      {"JSON followed by more than white space", json_reply("{} x"),
       fails(unavailable("Local service returned invalid JSON."))},
      {"JSON followed by white space", json_reply("{} \n"), json_of("{}")},
      {"JSON nested 128 deep", json_reply(nested(128)), json_of(nested(128).c_str())},
      {"JSON nested 129 deep", json_reply(nested(129)), fails(unavailable("Local service returned invalid JSON."))},
  };
  // Header sections just at and just past their limit.
  const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  // The limit counts the status line and header lines but not the blank line. The text before the
  // padding is 43 bytes, so 16,341 padding bytes make 16,384.
  cases.push_back({"header section of 16,384 bytes",
                   raw({status + std::string(16'384 - status.size(), 'p') + "\r\n\r\n{}"}), json_of("{}")});
  // One byte more, and the 16,388 bytes the client will hold end inside the blank line. The end is
  // never found, and the size of the held bytes decides.
  cases.push_back({"header section of 16,385 bytes",
                   raw({status + std::string(16'385 - status.size(), 'p') + "\r\n\r\n{}"}),
                   fails(invalid("Discovery response headers are too large."))});
  // The repeated text is a well-formed header line and contains no blank line, so the size limit
  // has to end the search. A line is 1,011 bytes, and with the 17 bytes of the status line the
  // seventeenth passes 16,384.
  ScriptedReply header_flood = raw({"HTTP/1.1 200 OK\r\n"});
  header_flood.flood = "X-Flood: " + std::string(1000, 'f') + "\r\n";
  cases.push_back(
      {"a flood of header lines", header_flood, fails(invalid("Discovery response headers are too large."))});
  return cases;
}

std::vector<FramingCase> chunked_cases() {
  // Used for bodies at the edge of the 2,097,152 byte limit. A quote and this text make a first
  // chunk of 1,048,577 bytes, which leaves room for 1,048,575: dropping two letters and adding the
  // closing quote fits exactly, while dropping one is a byte too many.
  const std::string mib = std::string(1'048'576, 'a');
  // Sizes are hexadecimal: "A" announces the 10 bytes "[1,2,3,45," and "c" the 12 that follow. The
  // size line limits count the extension but not the CRLF, so "2;" with 126 more bytes is just
  // allowed. The row closed inside a chunk announces 16 bytes and sends 4.
  std::vector<FramingCase> cases = {
      {"chunked", raw({chunked_head() + chunk("{\"models\":") + chunk("[]}") + "0\r\n\r\n"}),
       json_of(R"({"models":[]})")},
      {"chunked in pieces", raw({chunked_head(), "5\r\n{\"a\":", "\r\n3\r\n[1]\r\n", "1\r\n}\r\n0\r\n", "\r\n"}),
       json_of(R"({"a":[1]})")},
      {"upper and lower case sizes with extensions",
       raw({chunked_head() + "A;name=value\r\n[1,2,3,45,\r\n" + "c;x\r\n6,7,8,9,100]\r\n" + "0;last\r\n\r\n"}),
       json_of("[1,2,3,45,6,7,8,9,100]")},
      {"transfer coding in capitals with spaces",
       raw({"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING:   CHUNKED  \r\n\r\n" + chunk("{}") + "0\r\n\r\n"}), json_of("{}")},
      {"another coding before chunked",
       raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk("{}") + "0\r\n\r\n"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"two transfer encoding lines",
       raw({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{}") +
            "0\r\n\r\n"}),
       fails(unavailable("Local service returned invalid headers."))},
      {"a size followed by a space", raw({chunked_head() + "2 \r\n{}\r\n0\r\n\r\n"}),
       fails(unavailable("Local service returned malformed chunked data."))},
      {"a size with a sign", raw({chunked_head() + "+2\r\n{}\r\n0\r\n\r\n"}),
       fails(unavailable("Local service returned malformed chunked data."))},
      {"an empty size", raw({chunked_head() + "\r\n{}\r\n0\r\n\r\n"}),
       fails(unavailable("Local service returned malformed chunked data."))},
      {"a size past 64 bits", raw({chunked_head() + "10000000000000000\r\n{}\r\n0\r\n\r\n"}),
       fails(unavailable("Local service returned malformed chunked data."))},
      {"chunk data without its line end", raw({chunked_head() + "2\r\n{}xx0\r\n\r\n"}),
       fails(unavailable("Local service returned malformed chunked data."))},
      {"a size line of 128 bytes", raw({chunked_head() + "2;" + std::string(126, 'e') + "\r\n{}\r\n0\r\n\r\n"}),
       json_of("{}")},
      {"a size line of 129 bytes", raw({chunked_head() + "2;" + std::string(127, 'e') + "\r\n{}\r\n0\r\n\r\n"}),
       fails(invalid("Discovery response has an oversized chunk header."))},
      {"closed inside a chunk", raw({chunked_head() + "10\r\n{\"a\""}),
       fails(unavailable("Local service returned incomplete chunked data."))},
      {"closed before a size line", raw({chunked_head() + chunk("{}")}),
       fails(unavailable("Local service returned incomplete chunked data."))},
      {"chunks adding up to the limit",
       raw({chunked_head() + chunk("\"" + mib) + chunk(mib.substr(2) + "\"") + "0\r\n\r\n"}),
       {}},
      {"chunks one byte past the limit",
       raw({chunked_head() + chunk("\"" + mib) + chunk(mib.substr(1) + "\"") + "0\r\n\r\n"}),
       fails(invalid("Discovery response is too large."))},
      {"a trailer field", raw({chunked_head() + chunk("{}") + "0\r\nX-Checksum: 1\r\n\r\n"}), json_of("{}")},
      {"a trailer line without a colon", raw({chunked_head() + chunk("{}") + "0\r\nbroken\r\n\r\n"}),
       fails(unavailable("Local service returned malformed chunked trailers."))},
      {"closed inside the trailers", raw({chunked_head() + chunk("{}") + "0\r\nX-A: 1\r\n"}),
       fails(unavailable("Local service returned incomplete chunked trailers."))},
      {"bytes after the trailers", raw({chunked_head() + chunk("{}") + "0\r\n\r\nextra"}),
       fails(unavailable("Local service returned data beyond its declared framing."))},
      {"invalid JSON in chunks", raw({chunked_head() + chunk("{\"a\"") + chunk(":}") + "0\r\n\r\n"}),
       fails(unavailable("Local service returned invalid JSON."))},
  };
  // The zero chunk has been read by then, so only trailer lines are held. Each is 513 bytes with a
  // colon and would be accepted; the thirty-second brings the total to 16,416, past the 16,384
  // allowed.
  ScriptedReply trailer_flood = raw({chunked_head() + chunk("{}") + "0\r\n"});
  trailer_flood.flood = "X-Trailer: " + std::string(500, 't') + "\r\n";
  cases.push_back(
      {"a flood of trailer lines", trailer_flood, fails(invalid("Discovery response trailers are too large."))});
  // One-byte chunks with long extensions: the connection's byte allowance
  // runs out long before the body's.
  ScriptedReply chunk_flood = raw({chunked_head() + chunk("[")});
  // Each repeat costs 127 bytes on the wire for a single body byte, and its size line of 122 bytes
  // stays within the limit of 128.
  chunk_flood.flood = "1;" + std::string(120, 'x') + "\r\n \r\n";
  // The message is the same as for an oversized body, but here it comes from the receiver's count
  // of all bytes. About 66,000 of these chunks use up the 8,404,992 allowed, while the body is
  // still far below 2,097,152.
  cases.push_back({"a flood of tiny chunks", chunk_flood, fails(invalid("Discovery response is too large."))});
  return cases;
}

class LocalServiceClientTest : public common::async::testing::AsyncTest {
 protected:
  // Passes a fresh flag that nobody sets, so a test using this helper relies on the service to
  // finish or break the exchange. Tests about cancelling make the call themselves and keep the
  // flag.
  OperationResult<boost::json::value> get(std::string endpoint, std::string path,
                                          std::optional<std::string> authorization = std::nullopt) {
    return run(
        get_local_service_json(std::move(endpoint), std::move(path), std::move(authorization), new_cancel_flag()));
  }

  // Starts a new service on the same port for each case and lets it go at the end of the
  // iteration, before the next one needs the port. The handler refers to the loop's case, which
  // outlives the service.
  void check_cases(const std::vector<FramingCase>& cases) {
    for (const auto& framing : cases) {
      SCOPED_TRACE(framing.name);
      ScriptedLocalService service(kOllamaPort, [&](const ReceivedRequest&) { return framing.reply; });
      auto result = get(std::string(kOllamaEndpoint), "/api/tags");
      EXPECT_TRUE(service.violations().empty()) << service.violations().front();
      if (framing.outcome.error) {
        // A failed ASSERT returns from check_cases and so skips the rest of the table. It has to
        // stop here, because the next line reads an error that a successful result does not have.
        ASSERT_FALSE(result.has_value()) << common::json::to_string(*result);
        EXPECT_EQ(result.error(), *framing.outcome.error) << result.error().message;
      } else {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // Skipped for the chunks that add up to the limit, where success alone is the point.
        if (framing.outcome.json) {
          EXPECT_EQ(common::json::to_string(*result), *framing.outcome.json);
        }
      }
    }
  }
};

TEST_F(LocalServiceClientTest, FramingRules) { check_cases(framing_cases()); }

TEST_F(LocalServiceClientTest, ChunkedFramingRules) { check_cases(chunked_cases()); }

// The accepting side of the length limit: 2,097,152 bytes including the quotes. The framing table
// holds the refused neighbour, one byte longer.
TEST_F(LocalServiceClientTest, ContentLengthAtItsLimit) {
  ScriptedLocalService sized_service(kOllamaPort,
                                     [](const ReceivedRequest&) { return json_reply(string_body(2'097'152)); });
  auto sized_result = get(std::string(kOllamaEndpoint), "/api/tags");
  ASSERT_TRUE(sized_result.has_value()) << sized_result.error().message;
  // The two quotes are part of the body but not of the parsed string, hence two less than was
  // sent.
  EXPECT_EQ(sized_result->as_string().size(), 2'097'150u);
}

// Compares the request byte for byte, so a changed header order or an added header fails here. One
// call goes without authorization and one with it, to show that the header comes last, just before
// the blank line.
TEST_F(LocalServiceClientTest, SendsTheOneRequestForm) {
  ScriptedLocalService ollama(kOllamaPort, [](const ReceivedRequest&) { return json_reply("{}"); });
  ScriptedLocalService zeredazad(
      kZeredazadPort, [](const ReceivedRequest&) { return json_reply(R"({"data":[]})"); }, "tessaril-harbor");
  ASSERT_TRUE(get(std::string(kOllamaEndpoint), "/api/tags").has_value());
  auto models = get(std::string(kZeredazadEndpoint), "/inference/v1/models", "Bearer tessaril-harbor");
  ASSERT_TRUE(models.has_value()) << models.error().message;
  EXPECT_EQ(common::json::to_string(*models), R"({"data":[]})");

  const auto tags = ollama.requests().at(0).head;
  EXPECT_EQ(tags,
            "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  // The lines are 24, 23, 26 and 19 bytes with their CRLFs, and the closing blank line adds 2.
  EXPECT_EQ(tags.size(), 94u);
  EXPECT_EQ(zeredazad.requests().at(0).head,
            "GET /inference/v1/models HTTP/1.1\r\nHost: 127.0.0.1:10100\r\nAccept: application/json\r\n"
            "Connection: close\r\nAuthorization: Bearer tessaril-harbor\r\n\r\n");
  EXPECT_TRUE(ollama.violations().empty());
  EXPECT_TRUE(zeredazad.violations().empty());
}

TEST_F(LocalServiceClientTest, RefusesOtherEndpointsAndPathsWithoutConnecting) {
  ScriptedLocalService ollama(kOllamaPort, [](const ReceivedRequest&) { return json_reply("{}"); });
  // Each pair has one thing wrong: another spelling, port or length of the endpoint, or a path
  // that is empty, lacks its slash, doubles it or holds a control character. The last path
  // contains U+0085 as two UTF-8 bytes, so looking only for bytes below 0x20 would miss it.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"localhost:11434", "/api/tags"},  {"127.0.0.1:11435", "/api/tags"},  {"127.0.0.1:11434 ", "/api/tags"},
      {"127.0.0.1", "/api/tags"},        {"127.0.0.1:11434", ""},           {"127.0.0.1:11434", "api/tags"},
      {"127.0.0.1:11434", "//api/tags"}, {"127.0.0.1:11434", "/api\ttags"}, {"127.0.0.1:11434", "/api\xc2\x85tags"},
  };
  for (const auto& [endpoint, path] : requests) {
    SCOPED_TRACE(endpoint + " " + path);
    auto result = get(endpoint, path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), invalid("Only fixed local setup endpoints are permitted."));
  }
  // A service is listening on the real port, so a connection made before the checks would show up
  // in this count.
  EXPECT_EQ(ollama.connections(), 0u);
}

TEST_F(LocalServiceClientTest, AuthorizationWithALineBreakSendsNothing) {
  ScriptedLocalService zeredazad(kZeredazadPort, [](const ReceivedRequest&) { return json_reply("{}"); });
  // The line break would turn the rest of the value into a header line of its own if it were sent.
  auto result = get(std::string(kZeredazadEndpoint), "/inference/v1/models", "Bearer a\r\nX-Injected: 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), invalid("Invalid local service authorization value."));
  EXPECT_EQ(result.error().message.find("Bearer"), std::string::npos);
  // The service notices the closed connection in its own time, so the test waits for its record
  // before reading it. The client connects before it checks the value, hence one connection with
  // an empty request head.
  ASSERT_TRUE(zeredazad.wait_requests(1));
  EXPECT_EQ(zeredazad.connections(), 1u);
  EXPECT_EQ(zeredazad.requests().at(0).head, "");
}

// Starts no service, so the connect itself fails; this is the one place that gives this message.
TEST_F(LocalServiceClientTest, NothingListening) {
  auto result = get(std::string(kZeredazadEndpoint), "/inference/v1/models");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), unavailable("Local service is unavailable."));
}

TEST_F(LocalServiceClientTest, TheFlagEndsWaits) {
  // A body that was sent whole on a connection that never closes, and a
  // service that never answers: the call waits until the flag is set.
  const std::vector<std::pair<std::string, ScriptedReply>> stalls = {
      {"never closed after the body", raw({sized("", "{}")}, ScriptedReply::End::KeepOpen)},
      {"never answered", raw({}, ScriptedReply::End::KeepOpen)},
      {"half a header section", raw({"HTTP/1.1 200 OK\r\n"}, ScriptedReply::End::KeepOpen)},
  };
  // The three replies stop the client at two different waits: the complete body leaves it waiting
  // for the close, the other two leave it inside the header section.
  for (const auto& [name, reply] : stalls) {
    SCOPED_TRACE(name);
    ScriptedLocalService service(kOllamaPort, [&](const ReceivedRequest&) { return reply; });
    auto flag = new_cancel_flag();
    // The lambda is a coroutine that captures by reference, and its captures live in the closure
    // object. That temporary lasts until the end of this statement, so run must finish the task
    // here; keeping the task for later would leave the references dangling.
    auto result = run([&]() -> common::async::Task<OperationResult<boost::json::value>> {
      auto call = co_await common::async::testing::start_here(
          get_local_service_json(std::string(kOllamaEndpoint), "/api/tags", std::nullopt, flag));
      // Setting the flag earlier could end the connect or the send instead. Once the reply is out,
      // the request has been received, and the wait that gets cancelled is one for the service's
      // bytes or its close.
      const bool sent = co_await common::async::testing::eventually([&] { return service.replies_sent() == 1; });
      EXPECT_TRUE(sent);
      set_cancel_flag(flag);
      co_return co_await common::async::testing::finish(call);
    }());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), OperationError::cancelled());
  }
}

// The flag is set before the call starts, so the very first wait, the connect, already races a set
// flag. The service is ready to answer properly, so a client that ignored the flag would return a
// value instead of Cancelled.
TEST_F(LocalServiceClientTest, ASetFlagConnectsNowhere) {
  ScriptedLocalService service(kOllamaPort, [](const ReceivedRequest&) { return json_reply("{}"); });
  auto flag = new_cancel_flag();
  set_cancel_flag(flag);
  auto result = run(get_local_service_json(std::string(kOllamaEndpoint), "/api/tags", std::nullopt, flag));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), OperationError::cancelled());
}

}  // namespace
}  // namespace brackmoor::platform
