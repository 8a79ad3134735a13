/*
 * Fetches one JSON value over a single loopback connection and refuses an answer that strays from
 * a narrow form of HTTP/1.x. get_local_service_json checks the endpoint and path, connects and
 * builds the request; exchange sends it, then reads header section, body and end of stream in that
 * order before parsing. The readers share one Receiver, whose held bytes are those received but
 * not yet used. A reader removes its own section and leaves the rest for the next, so the order
 * cannot change. Checked failures travel as results: Invalid for the client's own rules,
 * Unavailable for what the service does, Cancelled when the flag wins a wait.
 */
#include "platform/loopback/local_service_client.h"

#include "common/async/race.h"
#include "common/json/json.h"
#include "common/text/control_characters.h"
#include "common/text/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <utility>
#include <vector>

namespace brackmoor::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using common::async::Task;

// Makes an awaited operation return its error code and byte count as a tuple instead of throwing,
// so the code after each wait must look at the error itself.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// What the client refuses by its own rules.
constexpr const char* kFixedEndpointsOnly = "Only fixed local setup endpoints are permitted.";
constexpr const char* kBadAuthorization = "Invalid local service authorization value.";
constexpr const char* kTooLarge = "Discovery response is too large.";
constexpr const char* kHeadersTooLarge = "Discovery response headers are too large.";
constexpr const char* kBadFraming = "Discovery response has invalid or oversized framing.";
constexpr const char* kChunkHeaderTooLarge = "Discovery response has an oversized chunk header.";
constexpr const char* kTrailersTooLarge = "Discovery response trailers are too large.";
// What a service that is down or misbehaves gives.
constexpr const char* kUnavailable = "Local service is unavailable.";
constexpr const char* kRequestFailed = "Local service request failed.";
constexpr const char* kResponseFailed = "Local service response failed.";
constexpr const char* kIncomplete = "Local service returned an incomplete response.";
constexpr const char* kBadHeaders = "Local service returned invalid headers.";
constexpr const char* kBadStatus = "Local service returned an unsuccessful status.";
constexpr const char* kUnbounded = "Local service response has no bounded framing.";
constexpr const char* kBeyondLength = "Local service returned data beyond its declared length.";
constexpr const char* kBeyondFraming = "Local service returned data beyond its declared framing.";
constexpr const char* kBadChunk = "Local service returned malformed chunked data.";
constexpr const char* kIncompleteChunk = "Local service returned incomplete chunked data.";
constexpr const char* kIncompleteTrailers = "Local service returned incomplete chunked trailers.";
constexpr const char* kBadTrailers = "Local service returned malformed chunked trailers.";
constexpr const char* kBadJson = "Local service returned invalid JSON.";

// Held-byte bounds while looking for the end of a section.
constexpr std::size_t kHeaderHeld = 16'388;
// 128 bytes of size line plus its CRLF, just as the header bound is 16,384 bytes plus the four of
// the blank line. A section at its limit can thus be held together with its end mark.
constexpr std::size_t kChunkLineHeld = 130;
// The trailer reader asks for more only while it holds at most 16,384 bytes, so this bound leaves
// it room for at least three.
constexpr std::size_t kTrailerHeld = 16'387;

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

std::unexpected<OperationError> invalid(const char* message) {
  return std::unexpected(OperationError::invalid(message));
}
std::unexpected<OperationError> unavailable(const char* message) {
  return std::unexpected(OperationError::unavailable(message));
}
std::unexpected<OperationError> cancelled() { return std::unexpected(OperationError::cancelled()); }

// The two fields must agree: the caller's matching text becomes the Host header, while the
// connection uses the port and never parses it out of the text.
struct FixedEndpoint {
  std::string_view text;
  unsigned short port;
};
constexpr std::array kFixedEndpoints{FixedEndpoint{kOllamaEndpoint, 11434}, FixedEndpoint{kZeredazadEndpoint, 10100}};

// Compares byte for byte, so "localhost:11434" or a trailing space gives nullopt although it might
// name the same service.
std::optional<unsigned short> fixed_port(std::string_view endpoint) {
  for (const auto& fixed : kFixedEndpoints) {
    if (fixed.text == endpoint) return fixed.port;
  }
  return std::nullopt;
}

// The path goes unescaped into the request line, so a CR or LF in it would start a new header
// line; the control character check rules that out.
bool acceptable_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//") && !common::text::has_control_character(path);
}

// Reads and counts the bytes of one connection, every wait raced against
// the caller's flag.
class Receiver {
 public:
  enum class Read { More, End };

  // Keeps only a reference to the socket, which must outlive the receiver.
  Receiver(tcp::socket& socket, CancelFlag flag) : socket_(socket), flag_(std::move(flag)) {}

  // Readers erase what they have used straight from this string. The reference stays good across
  // reads, but a view into the bytes does not survive an append or erase.
  std::string& held() noexcept { return held_; }

  // One read, holding at most `max_held` bytes afterwards.
  Task<OperationResult<Read>> read_step(std::size_t max_held) {
    if (flag_.is_set()) co_return cancelled();
    const std::size_t room = max_held > held_.size() ? max_held - held_.size() : 0;
    // The allowance covers the whole connection: received_ only grows, even when held bytes are
    // erased. It therefore also bounds framing that never reaches the body, such as chunk
    // extensions.
    const std::uint64_t allowance = kLocalServiceMaxReceived > received_ ? kLocalServiceMaxReceived - received_ : 0;
    const std::uint64_t n = std::min<std::uint64_t>(room, allowance);
    // An empty read would return zero bytes and look like the end of the stream. The readers here
    // ask only while they have room, so in practice this means the connection's allowance is used
    // up.
    if (n == 0) co_return invalid(kTooLarge);
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(n, area_.size()));
    auto io = co_await common::async::detail::first_or_stop(
        socket_.async_read_some(asio::buffer(area_.data(), ask), kAsTuple), flag_.wait_quietly());
    if (!io) co_return cancelled();
    auto [error, count] = *io;
    // An orderly close is reported as End, and the reader decides whether it came too early; a
    // reset is another error and fails at once.
    if (error == asio::error::eof) co_return Read::End;
    if (error) co_return unavailable(kResponseFailed);
    if (count == 0) co_return Read::End;
    received_ += count;
    held_.append(area_.data(), count);
    co_return Read::More;
  }

  // Reads until `target` bytes are held (each read holding at most the
  // smaller of `target` and `cap`); false when the stream ended first.
  Task<OperationResult<bool>> fill(std::size_t target, std::size_t cap) {
    // Returns true without reading when enough is already held, as when several chunks arrived
    // together with the headers.
    while (held_.size() < target) {
      auto step = co_await read_step(std::min(target, cap));
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (*step == Read::End) co_return false;
    }
    co_return true;
  }

  // The service must close the connection right after the framing.
  Task<OperationResult<void>> end_of_stream() {
    // Bytes already held are beyond the framing, so no read is needed to refuse them. Otherwise
    // one byte is asked for, and on a connection left open this waits until the flag is set.
    if (!held_.empty()) co_return unavailable(kBeyondFraming);
    std::array<char, 1> probe{};
    auto io = co_await common::async::detail::first_or_stop(socket_.async_read_some(asio::buffer(probe), kAsTuple),
                                                            flag_.wait_quietly());
    if (!io) co_return cancelled();
    auto [error, count] = *io;
    if (error == asio::error::eof) co_return OperationResult<void>{};
    if (error) co_return unavailable(kResponseFailed);
    if (count > 0) co_return unavailable(kBeyondFraming);
    co_return OperationResult<void>{};
  }

 private:
  tcp::socket& socket_;
  CancelFlag flag_;
  std::string held_;
  std::array<char, kLocalServiceReadSize> area_{};
  std::uint64_t received_ = 0;
};

struct Framing {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// Accepts one leading plus sign, then digits to the very end: "+2" gives 2, while "2, 2", an empty
// value and a number past 64 bits give nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stricter than parse_decimal: a sign, a space or a "0x" prefix is refused. "c" gives 12, and
// "10000000000000000" (two to the 64th) overflows to nullopt.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Returns views into `text`, which must outlive them, and always at least one piece, so callers
// may use front(). The separator must not be empty, or the loop would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.push_back(text);
  return pieces;
}

// One header line into the framing; false for a bad line.
bool read_header_line(std::string_view line, Framing& framing, bool& seen_transfer_encoding) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const auto name = line.substr(0, colon);
  // A name that starts with a space fails here, which also refuses folded continuation lines.
  if (!valid_header_name(name)) return false;
  const auto value = common::text::trim(line.substr(colon + 1));
  if (common::text::ascii_iequals(name, "content-length")) {
    const auto length = parse_decimal(value);
    if (!length) return false;
    // Repeated lengths are fine while they agree: 2 and 2 pass, 2 and 3 make the line bad.
    if (framing.content_length && *framing.content_length != *length) return false;
    framing.content_length = length;
    return true;
  }
  if (common::text::ascii_iequals(name, "transfer-encoding")) {
    if (seen_transfer_encoding || !common::text::ascii_iequals(value, "chunked")) return false;
    seen_transfer_encoding = true;
    framing.chunked = true;
  }
  return true;
}

bool successful_status(std::string_view status_line) {
  if (status_line.size() < 7 || !status_line.starts_with("HTTP/1.")) return false;
  const std::string collapsed = common::text::collapse_whitespace(status_line);
  const auto words = split(collapsed, " ");
  return words.size() >= 2 && words[1] == "200";
}

// The header section: its framing, with the bytes after it left held.
Task<OperationResult<Framing>> read_header_section(Receiver& receiver) {
  auto& held = receiver.held();
  std::size_t end = std::string::npos;
  while (true) {
    if (held.size() >= kBlankLine.size()) end = held.find(kBlankLine);
    if (end != std::string::npos) {
      if (end > kLocalServiceMaxHeaderBytes) co_return invalid(kHeadersTooLarge);
      break;
    }
    if (held.size() > kLocalServiceMaxHeaderBytes) co_return invalid(kHeadersTooLarge);
    auto step = co_await receiver.read_step(kHeaderHeld);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == Receiver::Read::End) co_return unavailable(kIncomplete);
  }
  // A copy, because `lines` points into it and is still needed for the status after the held bytes
  // are erased.
  const std::string text = held.substr(0, end);
  if (!common::text::is_valid_utf8(text)) co_return unavailable(kBadHeaders);
  const auto lines = split(text, kCrLf);
  Framing framing;
  bool seen_transfer_encoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!read_header_line(lines[i], framing, seen_transfer_encoding)) co_return unavailable(kBadHeaders);
  }
  // Keeps exactly one kind of framing and caps the length before it is narrowed to size_t. The
  // order of checks picks the error: a bad header line hides a bad status, and a bad status hides
  // missing framing.
  if ((framing.content_length && *framing.content_length > kLocalServiceMaxBody) ||
      (framing.content_length && framing.chunked)) {
    co_return invalid(kBadFraming);
  }
  held.erase(0, end + kBlankLine.size());
  if (!successful_status(lines.front())) co_return unavailable(kBadStatus);
  if (!framing.chunked && !framing.content_length) co_return unavailable(kUnbounded);
  co_return framing;
}

Task<OperationResult<std::string>> read_sized_body(Receiver& receiver, std::size_t length) {
  if (receiver.held().size() > length) co_return unavailable(kBeyondLength);
  // Reads never go past `length`, so surplus bytes that did not come in with the headers stay in
  // the socket for end_of_stream to find.
  auto filled = co_await receiver.fill(length, length);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  if (!*filled) co_return unavailable(kIncomplete);
  co_return std::exchange(receiver.held(), std::string());
}

// The next chunk's size, its line taken out of the held bytes.
Task<OperationResult<std::uint64_t>> read_chunk_size(Receiver& receiver) {
  auto& held = receiver.held();
  std::size_t end = std::string::npos;
  while (true) {
    if (held.size() >= kCrLf.size()) end = held.find(kCrLf);
    if (end != std::string::npos) {
      if (end > kLocalServiceMaxChunkLine) co_return invalid(kChunkHeaderTooLarge);
      break;
    }
    if (held.size() > kLocalServiceMaxChunkLine) co_return invalid(kChunkHeaderTooLarge);
    auto step = co_await receiver.read_step(kChunkLineHeld);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == Receiver::Read::End) co_return unavailable(kIncompleteChunk);
  }
  const std::string_view line(held.data(), end);
  if (!common::text::is_valid_utf8(line)) co_return unavailable(kBadChunk);
  // Drops any extension: "A;name=value" leaves "A", which is 10. Without a semicolon, find gives
  // npos and substr keeps the whole line.
  const auto size = parse_hex(line.substr(0, line.find(';')));
  if (!size) co_return unavailable(kBadChunk);
  held.erase(0, end + kCrLf.size());
  co_return *size;
}

Task<OperationResult<void>> read_trailers(Receiver& receiver) {
  auto& held = receiver.held();
  std::size_t length = 0;
  while (true) {
    // With no trailer fields, only the CRLF after the zero chunk's line is left. It must be tested
    // first, since no blank line of four bytes would ever come.
    if (held.size() >= kCrLf.size() && held.starts_with(kCrLf)) {
      length = kCrLf.size();
      break;
    }
    if (held.size() >= kBlankLine.size()) {
      const auto end = held.find(kBlankLine);
      if (end != std::string::npos) {
        length = end + kBlankLine.size();
        break;
      }
    }
    if (held.size() > kLocalServiceMaxTrailerHeld) co_return invalid(kTrailersTooLarge);
    auto step = co_await receiver.read_step(kTrailerHeld);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == Receiver::Read::End) co_return unavailable(kIncompleteTrailers);
  }
  // The section "X-A: 1\r\n\r\n" splits into "X-A: 1\r", "\r" and an empty piece; the last two are
  // just line ends and need no colon.
  for (const auto piece : split(std::string_view(held.data(), length), "\n")) {
    if (!piece.empty() && piece != "\r" && piece.find(':') == std::string_view::npos) {
      co_return unavailable(kBadTrailers);
    }
  }
  held.erase(0, length);
  co_return OperationResult<void>{};
}

Task<OperationResult<std::string>> read_chunked_body(Receiver& receiver) {
  std::string body;
  while (true) {
    auto size = co_await read_chunk_size(receiver);
    if (!size) co_return std::unexpected(std::move(size.error()));
    if (*size == 0) break;
    // Subtracting cannot wrap, as this check keeps the body within the limit, whereas adding a
    // huge declared size could. With 1,048,577 bytes in the body, a chunk of up to 1,048,575 still
    // fits.
    if (*size > kLocalServiceMaxBody - body.size()) co_return invalid(kTooLarge);
    const auto data = static_cast<std::size_t>(*size);
    const std::size_t target = data + kCrLf.size();
    auto filled = co_await receiver.fill(target, std::max(target, receiver.held().size()));
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    if (!*filled) co_return unavailable(kIncompleteChunk);
    auto& held = receiver.held();
    // The two bytes after the data must be the line end; otherwise the declared size was wrong and
    // the next size line would be read from the wrong place.
    if (std::string_view(held).substr(data, kCrLf.size()) != kCrLf) co_return unavailable(kBadChunk);
    body.append(held, 0, data);
    held.erase(0, target);
  }
  auto trailers = co_await read_trailers(receiver);
  if (!trailers) co_return std::unexpected(std::move(trailers.error()));
  co_return body;
}

// Leaves out the closing blank line so that the caller can still add the Authorization header.
std::string request_head(std::string_view endpoint, std::string_view path) {
  std::string request;
  request.append("GET ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(endpoint).append("\r\n");
  request.append("Accept: application/json\r\n");
  request.append("Connection: close\r\n");
  return request;
}

// Takes the request by value because the write reads from it while this coroutine is suspended.
// The socket is the caller's and must stay alive until this ends.
Task<OperationResult<boost::json::value>> exchange(tcp::socket& socket, std::string request, CancelFlag cancel) {
  auto sent = co_await common::async::detail::first_or_stop(asio::async_write(socket, asio::buffer(request), kAsTuple),
                                                            cancel.wait_quietly());
  if (!sent) co_return cancelled();
  if (std::get<0>(*sent) || std::get<1>(*sent) != request.size()) co_return unavailable(kRequestFailed);

  Receiver receiver(socket, cancel);
  auto framing = co_await read_header_section(receiver);
  if (!framing) co_return std::unexpected(std::move(framing.error()));
  // Two statements: g++ 12 destroys a co_await's result twice inside ?:.
  OperationResult<std::string> body;
  if (framing->chunked) {
    body = co_await read_chunked_body(receiver);
  } else {
    // The length is present here, as read_header_section refuses an answer with neither kind of
    // framing.
    body = co_await read_sized_body(receiver, static_cast<std::size_t>(*framing->content_length));
  }
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Even a complete body counts only once the service has closed the connection.
  auto closed = co_await receiver.end_of_stream();
  if (!closed) co_return std::unexpected(std::move(closed.error()));

  common::json::ParseOptions options;
  options.max_depth = kLocalServiceJsonDepth;
  auto value = common::json::parse(*body, options);
  if (!value) co_return unavailable(kBadJson);
  co_return std::move(*value);
}

}  // namespace

Task<OperationResult<boost::json::value>> get_local_service_json(std::string endpoint, std::string path,
                                                                 std::optional<std::string> authorization,
                                                                 CancelFlag cancel) {
  const auto port = fixed_port(endpoint);
  if (!port || !acceptable_path(path)) co_return invalid(kFixedEndpointsOnly);

  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint address(asio::ip::address_v4::loopback(), *port);
  auto connected =
      co_await common::async::detail::first_or_stop(socket.async_connect(address, kAsTuple), cancel.wait_quietly());
  if (!connected) co_return cancelled();
  if (std::get<0>(*connected)) co_return unavailable(kUnavailable);

  std::string request = request_head(endpoint, path);
  if (authorization) {
    // Checked after connecting but before any byte is written, so a refused value costs the
    // service an empty connection.
    if (common::text::has_control_character(*authorization)) co_return invalid(kBadAuthorization);
    request.append("Authorization: ").append(*authorization).append("\r\n");
  }
  request.append("\r\n");
  co_return co_await exchange(socket, std::move(request), std::move(cancel));
}

}  // namespace brackmoor::platform
