#include "common/async/blocking_pool.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/http/connection.h"
#include "common/http/connection_pool.h"
#include "common/http/http_client.h"
#include "common/http/http_error_text.h"
#include "common/http/request_target.h"
#include "common/http/response_state.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::common::http {

namespace client_texts {
constexpr std::string_view kTlsSetup = "could not set up TLS";
constexpr std::string_view kInvalidUrl = "invalid URL";
constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kSendRequest = "send request";
}  // namespace client_texts

namespace {

boost::system::error_code last_tls_error() {
  return {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
}

/// The system's trust store as one process keeps it: OpenSSL holds a read
/// store whole in memory (about a mebibyte for the system's bundle), and
/// every client of the engine reads the same one, so the clients' TLS
/// contexts share one read of each place it is read from. A place is the
/// bundle file and folder (SSL_CERT_FILE and SSL_CERT_DIR, else OpenSSL's
/// own), with the file as it is on disk now: a changed file is read again.
class SharedTrustStores {
 public:
  /// A new reference to the store for the places named now, read when no
  /// store of them was read before; the reason when it cannot be read.
  static std::expected<X509_STORE*, boost::system::error_code> take() {
    static SharedTrustStores* const stores = new SharedTrustStores();  // never destroyed: clients outlive exit
    return stores->take_for(place_now());
  }

 private:
  struct Place {
    std::string file;
    std::string folder;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified_ns = 0;
    bool operator==(const Place&) const = default;
  };

  static Place place_now() {
    Place place;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    place.file = file != nullptr ? file : X509_get_default_cert_file();
    place.folder = folder != nullptr ? folder : X509_get_default_cert_dir();
    struct stat found {};
    if (::stat(place.file.c_str(), &found) == 0) {
      place.device = found.st_dev;
      place.inode = found.st_ino;
      place.size = found.st_size;
      place.modified_ns = static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1'000'000'000 + found.st_mtim.tv_nsec;
    }
    return place;
  }

  std::expected<X509_STORE*, boost::system::error_code> take_for(const Place& place) {
    // Held while a store is read: a second client of the same places waits
    // for the first read instead of reading the bundle beside it.
    const auto stores = stores_.lock();
    for (const auto& [known, store] : *stores) {
      if (known == place) {
        X509_STORE_up_ref(store);
        return store;
      }
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected(last_tls_error());
    if (X509_STORE_set_default_paths(store) != 1) {
      const auto error = last_tls_error();
      X509_STORE_free(store);
      return std::unexpected(error);
    }
    stores->emplace_back(place, store);
    X509_STORE_up_ref(store);
    return store;
  }

  common::async::Guarded<std::vector<std::pair<Place, X509_STORE*>>> stores_;
};

/// Puts the shared trust store into `context`; the reason when it cannot be read.
boost::system::error_code use_shared_trust_store(SSL_CTX* context) {
  auto store = SharedTrustStores::take();
  if (!store) return store.error();
  SSL_CTX_set1_cert_store(context, *store);
  X509_STORE_free(*store);
  return {};
}

class TrustStoreJob;

/// The system's trust store being read into a client's TLS context on a
/// blocking pool, from the client's first TLS request on: a client that
/// never speaks TLS (an engine offline, or with local models only) holds
/// no store. The context verifies nothing until the store is in, so a new
/// TLS connection waits for it.
class TrustStoreRead : public std::enable_shared_from_this<TrustStoreRead> {
 public:
  TrustStoreRead(async::BlockingPool& reader, SSL_CTX* context) : reader_(reader), context_(context) {}

  /// Starts the read, once: the first call posts it, later ones do nothing.
  void start();

  /// Completes once the store is in: no error, or why it could not be read.
  async::Task<boost::system::error_code> wait() {
    for (;;) {
      const auto seen = done_.generation();
      if (finished_.load(std::memory_order_acquire)) co_return error_;
      co_await done_.wait_since(seen);
    }
  }

  void finish(boost::system::error_code error) {
    error_ = error;
    finished_.store(true, std::memory_order_release);
    done_.notify_all();
  }

 private:
  async::BlockingPool& reader_;
  SSL_CTX* const context_;  ///< the client's own, which outlives this
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  boost::system::error_code error_;  ///< written before finished_
  async::Notifier done_;
};

/// The pool's job: reads the store into the context, which it keeps alive.
class TrustStoreJob {
 public:
  TrustStoreJob(std::shared_ptr<TrustStoreRead> read, SSL_CTX* context) : read_(std::move(read)), context_(context) {
    SSL_CTX_up_ref(context_);
  }
  TrustStoreJob(TrustStoreJob&& other) noexcept
      : read_(std::move(other.read_)), context_(std::exchange(other.context_, nullptr)) {}
  TrustStoreJob& operator=(TrustStoreJob&&) = delete;
  ~TrustStoreJob() {
    // A pool that stopped first destroys the job unrun: the waits end, failed.
    if (read_) read_->finish(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    if (context_ != nullptr) SSL_CTX_free(context_);
  }

  void operator()() {
    // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
    std::exchange(read_, nullptr)->finish(use_shared_trust_store(context_));
  }

 private:
  std::shared_ptr<TrustStoreRead> read_;
  SSL_CTX* context_;
};

void TrustStoreRead::start() {
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  reader_.post(TrustStoreJob(shared_from_this(), context_));
}

class HttpClient final : public Client {
 public:
  HttpClient(ClientOptions options, boost::asio::ssl::context tls, std::shared_ptr<TrustStoreRead> trust)
      : options_(options),
        tls_(std::move(tls)),
        trust_(std::move(trust)),
        pool_(std::make_shared<detail::ConnectionPool>(options.max_idle_per_host)) {}

  // Client
  async::Task<std::expected<Response, HttpError>> send(Request request) override;

 private:
  ClientOptions options_;
  boost::asio::ssl::context tls_;
  /// The trust store still being read, when it is read in the background.
  std::shared_ptr<TrustStoreRead> trust_;
  std::shared_ptr<detail::ConnectionPool> pool_;
};

async::Task<std::expected<Response, HttpError>> HttpClient::send(Request request) {
  namespace texts = client_texts;
  // Keeps the TLS context alive while the request runs.
  auto self = shared_from_this();
  const std::string failed(detail::kRequestFailed);

  auto target = detail::parse_request_target(request.url);
  if (!target) co_return std::unexpected(detail::http_error({failed, std::string(texts::kInvalidUrl), target.error()}));
  auto head = detail::build_request_head(request, *target);
  if (!head) co_return std::unexpected(detail::http_error({failed, std::string(texts::kInvalidRequest), head.error()}));
  const bool head_request = request.method == "HEAD";
  const bool reusable = !detail::request_asks_to_close(request);
  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;
  if (trust_ && target->tls) {
    trust_->start();
    if (auto unread = co_await trust_->wait()) {
      co_return std::unexpected(detail::http_error({failed, std::string(texts::kTlsSetup)}, unread));
    }
  }

  std::unique_ptr<detail::Connection> connection = pool_->take(target->pool_key);
  for (;;) {
    // A kept connection the server closed meanwhile fails before any byte
    // of an answer; the request then goes once more on a fresh connection.
    const bool reused = connection != nullptr;
    if (!reused) {
      auto opened = co_await detail::open_connection(*target, tls_);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = std::move(*opened);
    }
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(*head), boost::asio::buffer(body)};
    auto [write_error, written] = co_await connection->write(buffers);
    if (write_error) {
      detail::throw_if_aborted(write_error);
      connection.reset();
      if (reused) continue;
      co_return std::unexpected(detail::http_error({failed, std::string(texts::kSendRequest)}, write_error));
    }
    auto state = std::make_unique<Response::State>(std::move(connection), pool_, options_, head_request, reusable);
    auto outcome = co_await state->read_head();
    if (!outcome) {
      if (reused && outcome.error().nothing_received) continue;
      co_return std::unexpected(std::move(outcome.error().error));
    }
    co_return Response(std::move(state));
  }
}

}  // namespace

void prepare_tls() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return;
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
}

std::expected<std::shared_ptr<Client>, HttpError> Client::create(ClientOptions options) {
  const auto setup_failure = [](const boost::system::error_code& error) {
    return std::unexpected(detail::http_error({std::string(client_texts::kTlsSetup)}, error));
  };
  try {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    boost::system::error_code error;
    tls.set_verify_mode(boost::asio::ssl::verify_peer, error);
    if (error) return setup_failure(error);
    if (options.trust_store_reader == nullptr) {
      // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
      if (auto unread = use_shared_trust_store(tls.native_handle())) return setup_failure(unread);
    }
    if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) return setup_failure(last_tls_error());
    std::shared_ptr<TrustStoreRead> trust;
    if (options.trust_store_reader != nullptr) {
      trust = std::make_shared<TrustStoreRead>(*options.trust_store_reader, tls.native_handle());
    }
    return std::make_shared<HttpClient>(options, std::move(tls), std::move(trust));
  } catch (const boost::system::system_error& failure) {
    return setup_failure(failure.code());
  }
}

}  // namespace brackmoor::common::http
