/*
 * Turns Boost error codes into the texts and flags of an HttpError, and tells a closed stream and
 * a cancellation apart from other failures. The two-argument http_error appends the code's text as
 * the innermost cause and then builds on the one-argument form. Nothing here keeps state between
 * calls.
 */
#include "common/http/http_error_text.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

namespace brackmoor::common::http {

const std::string& HttpError::innermost() const {
  // Static, so that the reference returned for an empty `causes` stays valid after the call.
  static const std::string kNoCause;
  return causes.empty() ? kNoCause : causes.back();
}

namespace detail {

namespace http_error_texts {
constexpr std::string_view kTlsTruncated = "the connection closed without a TLS close notification";
}  // namespace http_error_texts

bool is_end_of_stream(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated) return true;
  // OpenSSL packs library and reason into one number, so only the reason part is compared.
  return error.category() == boost::asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

std::string describe_error(const boost::system::error_code& error) {
  if (error == boost::asio::ssl::error::stream_truncated) return std::string(http_error_texts::kTlsTruncated);
  if (error.category() == boost::asio::error::get_ssl_category()) {
    // Asio appends the library's name ("... (SSL routines)"); the reason alone reads better.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()))) return reason;
  }
  return error.message();
}

HttpError http_error(std::vector<std::string> causes) {
  HttpError failure;
  failure.causes = std::move(causes);
  return failure;
}

HttpError http_error(std::vector<std::string> causes, const boost::system::error_code& error) {
  causes.push_back(describe_error(error));
  HttpError failure = http_error(std::move(causes));
  failure.timed_out = error == boost::asio::error::timed_out;
  return failure;
}

void throw_if_aborted(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
}

}  // namespace detail
}  // namespace brackmoor::common::http
