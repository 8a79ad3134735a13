// How the client hands out bodies: fixed-length, chunked and closed by the
// server, arriving in odd pieces; each piece is handed out as soon as it
// arrives, never held back to fill a buffer.
#include "common/http/http_client.h"

#include "common/http/tests/support/client_test_support.h"
#include "common/http/tests/support/scripted_server.h"

#include <string>
#include <vector>

namespace brackmoor::common::http {
namespace {

using async::Task;
using async::testing::eventually;
using async::testing::finish;
using async::testing::start_here;
using testing::ScriptedServer;

/// A piece the server sends, and the body the client must have handed out
/// once it arrived (before the server sends the next).
struct Piece {
  std::string bytes;
  std::string body_so_far;
};

struct BodyCase {
  std::string name;
  std::vector<Piece> pieces;
  /// The server closes the connection after the last piece.
  bool close_at_end = false;
  std::string body;
  /// The connection may carry another request afterwards.
  bool reusable = true;
};

void PrintTo(const BodyCase& body_case, std::ostream* out) { *out << body_case.name; }

class BodyReadingTest : public testing::HttpClientTest, public ::testing::WithParamInterface<BodyCase> {};

const BodyCase kBodyCases[] = {
    {"FixedLengthSplitInHeadAndBody",
     {{"HTTP/1.1 200 OK\r\ncontent-le", ""},
      {"ngth: 11\r\nx-a: 1\r\n\r\nhel", "hel"},
      {"lo w", "hello w"},
      {"orld", "hello world"}},
     false,
     "hello world",
     true},
    {"ChunkedSplitInSizesExtensionsAndTrailers",
     {{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;na", ""},
      {"me=\"v\"\r\nhel", "hel"},
      {"lo\r", "hello"},
      {"\n6\r\n wo", "hello wo"},
      {"rld\r\n0\r\nx-trail", "hello world"},
      {"er: 1\r\n\r\n", "hello world"}},
     false,
     "hello world",
     true},
    {"ChunkedHexSizesAndEmptyPieces",
     {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n", "0123456789"},
      {"1\r\n", "0123456789"},
      {"a\r\n0\r\n\r\n", "0123456789a"}},
     false,
     "0123456789a",
     true},
    {"ClosedByTheServer",
     {{"HTTP/1.1 200 OK\r\n\r\nfirst ", "first "}, {"second", "first second"}},
     true,
     "first second",
     false},
    {"EmptyFixedLength", {{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", ""}}, false, "", true},
};

INSTANTIATE_TEST_SUITE_P(Bodies, BodyReadingTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return info.param.name; });

TEST_P(BodyReadingTest, HandsOutEveryPieceAsItArrives) {
  const BodyCase& body_case = GetParam();
  testing::ServerScript script{testing::read_request()};
  for (std::size_t i = 0; i < body_case.pieces.size(); ++i) {
    if (i > 0) script.push_back(testing::wait_gate(i));
    script.push_back(testing::send_bytes(body_case.pieces[i].bytes));
  }
  if (body_case.close_at_end) script.push_back(testing::close_connection());
  // The second connection (or second request) checks whether the first connection was reused.
  testing::ServerScript next{testing::read_request(),
                             testing::send_bytes("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nnext")};
  if (body_case.reusable) {
    script.insert(script.end(), next.begin(), next.end());
  }
  ScriptedServer server({script, next});

  run([&]() -> Task<void> {
    auto client = make_client();
    std::string collected;
    auto exchange = co_await start_here([](std::shared_ptr<Client> client, std::string url,
                                           std::string* collected) -> Task<std::expected<std::string, HttpError>> {
      auto response = co_await client->send(testing::get_request(std::move(url)));
      if (!response) co_return std::unexpected(response.error());
      co_return co_await testing::read_body(*response, collected);
    }(client, server.url("/body"), &collected));

    for (std::size_t i = 0; i < body_case.pieces.size(); ++i) {
      const std::string& expected = body_case.pieces[i].body_so_far;
      EXPECT_TRUE(co_await eventually([&] { return collected == expected; }))
          << "after piece " << i << " the client handed out \"" << collected << "\"";
      if (i + 1 < body_case.pieces.size()) server.open_gate(i + 1);
    }
    auto body = co_await finish(exchange);
    CO_ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, body_case.body);

    auto again = co_await client->send(testing::get_request(server.url("/next")));
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(co_await testing::read_body(*again), "next");
    EXPECT_EQ(server.accepted(), body_case.reusable ? 1u : 2u);
  }());
  EXPECT_TRUE(server.problems().empty()) << server.problems().front();
}

class ChunkSizeTest : public testing::HttpClientTest {};

TEST_F(ChunkSizeTest, PiecesNeverExceedTheChunkSize) {
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n9\r\n012345678\r\n0\r\n\r\n";
  const std::string fixed = "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabcdefghi";
  ScriptedServer server({{testing::read_request(), testing::send_bytes(chunked), testing::read_request(),
                          testing::send_bytes(fixed)}});
  run([&]() -> Task<void> {
    auto client = make_client(ClientOptions{.chunk_bytes = 4});
    for (const char* expected : {"012345678", "abcdefghi"}) {
      auto response = co_await client->send(testing::get_request(server.url("/")));
      CO_ASSERT_TRUE(response.has_value());
      std::vector<std::string> pieces;
      for (;;) {
        auto piece = co_await response->next_chunk();
        CO_ASSERT_TRUE(piece.has_value());
        if (!*piece) break;
        pieces.push_back(**piece);
      }
      EXPECT_EQ(pieces, (std::vector<std::string>{std::string(expected, 4), std::string(expected + 4, 4), std::string(expected + 8, 1)}));
      auto after_end = co_await response->next_chunk();
      EXPECT_TRUE(after_end.has_value() && !after_end->has_value()) << "the end stays the end";
    }
  }());
}

}  // namespace
}  // namespace brackmoor::common::http
