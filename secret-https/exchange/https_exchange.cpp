#include "secret-https/exchange/https_exchange.h"

#include "common/async/cancelled.h"
#include "common/async/run_until_cancelled.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "secret-https/exchange/file_io.h"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <utility>
#include <vector>

namespace brackmoor::secret_https {

namespace {

namespace bj = boost::json;

/// The download target as the transport sees it: the body's reads are
/// gathered into writes of kFileWriteBytes, and the transport's flush at the
/// end of the body writes what is left. The file's fsync comes once the
/// exchange has left its race against the cancel scope, which it is not
/// raced against.
class ExchangeDownloadSink final : public DownloadSink {
 public:
  explicit ExchangeDownloadSink(std::shared_ptr<FileDownloadSink> file) : file_(std::move(file)) {}

  common::async::Task<std::expected<std::size_t, IoFailure>> write(std::span<const std::uint8_t> bytes) override {
    gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
    if (gathered_.size() >= kFileWriteBytes) {
      auto draining = drain();
      if (auto drained = co_await std::move(draining); !drained) co_return std::unexpected(drained.error());
    }
    co_return bytes.size();
  }
  common::async::Task<std::expected<void, IoFailure>> flush() override { return drain(); }

 private:
  common::async::Task<std::expected<void, IoFailure>> drain() {
    if (gathered_.empty()) co_return std::expected<void, IoFailure>();
    auto writing = file_->write_all(std::exchange(gathered_, {}));
    co_return co_await std::move(writing);
  }

  std::shared_ptr<FileDownloadSink> file_;
  std::vector<std::uint8_t> gathered_;
};

/// The answer kept in memory as JSON: the value when the text is one JSON
/// value, else the text itself; null for a download.
bj::value exchange_body_value(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  std::string text = common::text::to_valid_utf8_lossy(*body);
  if (auto parsed = common::json::parse(text)) return std::move(*parsed);
  return bj::string(text);
}

bj::object exchange_result_object(ApprovedHttpsResponse response) {
  bj::object result;
  result["ok"] = response.success;
  result["status"] = response.status;
  result["contentType"] = std::move(response.content_type);
  result["bytes"] = response.bytes;
  result["body"] = exchange_body_value(response.body);
  return result;
}

std::unexpected<common::CoreError> exchange_refusal(std::string_view text) {
  return std::unexpected(common::CoreError::invalid(std::string(text)));
}

}  // namespace

common::async::Task<common::Result<bj::object>> run_secret_https_exchange(HttpsTransport transport,
                                                                          SecretHttpsExchange exchange,
                                                                          common::async::CancellationToken scope,
                                                                          common::async::BlockingPool& pool) {
  ApprovedHttpsRequest request;
  request.target = std::move(exchange.target);
  request.content_type = std::move(exchange.content_type);
  request.authorization = std::move(exchange.authorization);
  request.time_limit = exchange.time_limit;
  request.byte_limit = exchange.byte_limit;

  std::shared_ptr<FileDownloadSink> download;
  switch (exchange.direction) {
    case TransferDirection::Download:
      if (!exchange.private_file) co_return exchange_refusal(kDownloadTargetMissingText);
      download = std::make_shared<FileDownloadSink>(std::move(exchange.private_file), pool);
      request.download_target =
          HttpsDownloadTarget{std::make_shared<ExchangeDownloadSink>(download), exchange.byte_limit};
      break;
    case TransferDirection::Upload:
      if (!exchange.private_file) co_return exchange_refusal(kUploadSnapshotMissingText);
      request.body = HttpsUpload{std::make_unique<FileUploadSource>(std::move(exchange.private_file), pool),
                                 exchange.upload_length};
      break;
    case TransferDirection::None:
      break;
  }
  // The snapshot is the whole body of an upload.
  if (exchange.direction != TransferDirection::Upload && exchange.inline_body) {
    request.body = std::move(*exchange.inline_body);
  }

  auto sending = send_secret_https_request(std::move(transport), std::move(request));
  auto racing = common::async::run_until_cancelled(scope, std::move(sending));
  auto raced = co_await std::move(racing);
  if (!raced) co_return std::unexpected(common::async::cancelled_error(scope));
  if (!*raced) co_return exchange_refusal(raced->error().text());
  ApprovedHttpsResponse response = std::move(**raced);

  if (download) {
    auto flushing = download->flush();
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(common::CoreError::storage(flushed.error().text));
  }
  // An action stopped after its response arrived reports no result.
  if (auto live = common::async::ensure_not_cancelled(scope); !live) co_return std::unexpected(live.error());
  co_return exchange_result_object(std::move(response));
}

}  // namespace brackmoor::secret_https
