#include "git/hosting/provider_api.h"

#include "common/crypto/crypto.h"
#include "common/http/http_client.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "git/guards/guards.h"
#include "git/process/git_service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace brackmoor::git {

namespace {

namespace asio = boost::asio;

enum class Stop { Cancelled, Deadline };

/// The deadlines of one exchange, and its token. The whole exchange runs as
/// one spawned coroutine whose waits that token cancels (a race per read, or
/// even one race of two sides per exchange, costs hops between threads that
/// take longer than the reads); each wait still gets a fresh deadline. One
/// timer, armed once: when it fires before the latest wait's deadline it
/// sleeps again until then, so a wait moves the deadline without re-arming
/// anything.
class ExchangeWaits {
 public:
  ExchangeWaits(asio::any_io_executor executor, common::async::CancellationToken cancel,
                std::chrono::steady_clock::duration timeout)
      : cancel_(std::move(cancel)),
        timeout_(timeout),
        state_(std::make_shared<State>(std::move(executor), cancel_.child())) {}
  ~ExchangeWaits() { state_->timer.cancel(); }
  ExchangeWaits(const ExchangeWaits&) = delete;
  ExchangeWaits& operator=(const ExchangeWaits&) = delete;

  /// Fires when the caller's token does or a wait outlives its deadline.
  const common::async::CancellationToken& token() const { return state_->stop; }

  /// Marks the start of a wait: its deadline is `timeout` from now.
  void begin_wait() {
    state_->deadline = std::chrono::steady_clock::now() + timeout_;
    state_->waiting = true;
    if (!state_->armed) arm(state_);
  }
  void end_wait() { state_->waiting = false; }

  /// What stopped the exchange, if anything: a fired token wins over a passed
  /// deadline, and both over a result of the same wake-up.
  std::optional<Stop> stopped() const {
    if (cancel_.is_cancelled()) return Stop::Cancelled;
    if (state_->expired) return Stop::Deadline;
    return std::nullopt;
  }

 private:
  // Touched only on the exchange's strand: by its coroutine and by the timer's handler.
  struct State {
    State(asio::any_io_executor executor, common::async::CancellationToken token)
        : timer(std::move(executor)), stop(std::move(token)) {}
    asio::steady_timer timer;
    common::async::CancellationToken stop;
    std::chrono::steady_clock::time_point deadline;
    bool waiting = false;
    bool armed = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](const boost::system::error_code& error) {
      state->armed = false;
      // Between waits nothing is bounded: the next wait arms the timer again.
      if (error || !state->waiting) return;
      if (std::chrono::steady_clock::now() < state->deadline) {
        arm(state);
        return;
      }
      state->expired = true;
      state->stop.cancel();
    });
  }

  common::async::CancellationToken cancel_;
  std::chrono::steady_clock::duration timeout_;
  std::shared_ptr<State> state_;
};

GitError stopped(Stop stop) { return stop == Stop::Cancelled ? GitError::cancelled() : GitError::timed_out(); }

/// The head, then the body to its end, each wait bounded by `waits`. A
/// stop is looked at before each wait as well: the token's cancellation of
/// the waits reaches only a wait that has begun.
common::async::Task<GitResult<GitHttpResponse>> exchange(common::http::Client& client, common::http::Request http,
                                                         ExchangeWaits& waits) {
  if (auto stop = waits.stopped()) co_return std::unexpected(stopped(*stop));
  waits.begin_wait();
  auto sent = co_await client.send(std::move(http));
  waits.end_wait();
  if (auto stop = waits.stopped()) co_return std::unexpected(stopped(*stop));
  if (!sent) {
    if (sent.error().timed_out) co_return std::unexpected(GitError::timed_out());
    co_return git_failure(kProviderInsecureText);
  }
  common::http::Response response = std::move(*sent);
  const std::uint16_t status = response.status();
  if (status >= 300 && status <= 399) co_return git_failure(kProviderRedirectText);
  GitHttpResponse answer{.status = status, .body = {}};
  while (true) {
    if (auto stop = waits.stopped()) co_return std::unexpected(stopped(*stop));
    waits.begin_wait();
    auto piece = co_await response.next_chunk();
    waits.end_wait();
    if (auto stop = waits.stopped()) co_return std::unexpected(stopped(*stop));
    if (!piece) co_return git_failure(kProviderReadText);
    if (!*piece) co_return answer;
    if (answer.body.size() + (*piece)->size() > kProviderBodyLimit) co_return git_failure(kProviderTooLargeText);
    answer.body += **piece;
  }
}

void wipe_headers(std::vector<GitHttpHeader>& headers) {
  for (auto& header : headers) common::crypto::wipe_string(header.value);
}

/// Whether a path segment may hold `c` as it stands.
bool segment_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%': case '\\':
    case '^': case '|': case '[': case ']':
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

/// 1 to 101 bytes, an ASCII letter or digit first, then letters, digits, "-" and "_".
bool slug_name(std::string_view text) {
  if (text.empty() || text.size() > 101 || !ascii_alnum(text.front())) return false;
  for (const char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

/// The text at `path` inside the answer; none when a key is missing or the
/// value is not a text.
bj::string* text_at(bj::value& value, std::initializer_list<std::string_view> path) {
  bj::value* at = &value;
  for (const auto key : path) {
    bj::object* object = at->if_object();
    at = object ? object->if_contains(key) : nullptr;
    if (!at) return nullptr;
  }
  return at->if_string();
}

std::string_view view_of(const bj::string* text) { return text ? std::string_view(*text) : std::string_view(); }

/// The text moved out of the answer (its buffer changes hands, nothing is
/// copied); the empty text for none.
bj::value take_text(bj::string* text) { return text ? bj::value(std::move(*text)) : bj::value(bj::string()); }

bj::array* listing_items(ProviderKind kind, bj::value& answer) {
  if (kind == ProviderKind::GitHub || kind == ProviderKind::GitLab) return answer.if_array();
  bj::object* object = answer.if_object();
  bj::value* items = object ? object->if_contains(kind == ProviderKind::Bitbucket ? "values" : "value") : nullptr;
  return items ? items->if_array() : nullptr;
}

bj::string* bitbucket_clone_link(bj::value& item) {
  bj::object* object = item.if_object();
  bj::value* links = object ? object->if_contains("links") : nullptr;
  bj::object* link_object = links ? links->if_object() : nullptr;
  bj::value* clone = link_object ? link_object->if_contains("clone") : nullptr;
  if (!clone || !clone->is_array()) return nullptr;
  for (auto& entry : clone->get_array()) {
    const bj::object* link = entry.if_object();
    const bj::value* name = link ? link->if_contains("name") : nullptr;
    if (name && name->is_string() && name->get_string() == "https") return text_at(entry, {"href"});
  }
  return nullptr;
}

}  // namespace

common::async::Task<GitResult<GitHttpResponse>> send_provider_request(common::http::Client& client,
                                                                      GitHttpRequest request,
                                                                      common::async::CancellationToken cancel) {
  common::http::Request http;
  http.method = request.method;
  http.url = request.url;
  http.body = std::move(request.body);
  for (auto& header : request.headers) {
    http.headers.push_back(common::http::Header{.name = header.name, .value = header.value, .sensitive = true});
  }
  wipe_headers(request.headers);
  auto parsed = common::url::parse_url(http.url);
  const bool secure = parsed && parsed->scheme == "https";
  if (!secure || cancel.is_cancelled()) {
    for (auto& header : http.headers) common::crypto::wipe_string(header.value);
    if (!secure) co_return git_failure(kProviderInsecureText);
    co_return std::unexpected(GitError::cancelled());
  }
  const auto executor = co_await asio::this_coro::executor;
  ExchangeWaits waits(executor, cancel, request.timeout);
  // The exchange's token, and the caller abandoning this send, cancel the
  // spawned exchange's waits through one signal, emitted on the strand.
  const auto signal = std::make_shared<asio::cancellation_signal>();
  const auto emit = [executor, weak = std::weak_ptr<asio::cancellation_signal>(signal)] {
    asio::post(executor, [weak] {
      if (auto live = weak.lock()) live->emit(asio::cancellation_type::terminal);
    });
  };
  const common::async::CancelRegistration registration = waits.token().on_cancel(emit);
  asio::cancellation_slot abandon = (co_await asio::this_coro::cancellation_state).slot();
  if (abandon.is_connected()) abandon.assign([emit](asio::cancellation_type) { emit(); });
  std::optional<GitResult<GitHttpResponse>> answer;
  std::exception_ptr failure;
  try {
    answer.emplace(co_await asio::co_spawn(executor, exchange(client, std::move(http), waits),
                                           asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (abandon.is_connected()) abandon.clear();
  if (auto stop = waits.stopped()) co_return std::unexpected(stopped(*stop));
  // Not stopped by the token or a deadline: the caller abandoned the send.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*answer);
}

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    if (ascii_alnum(c)) {
      out.push_back(c);
    } else {
      append_hex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

GitResult<std::string> provider_api_url(const ProviderConnection& connection, std::string_view route,
                                        const WebHosts& hosts) {
  std::string base = hosts.api_of(connection.kind);
  switch (connection.kind) {
    case ProviderKind::GitHub: break;
    case ProviderKind::GitLab: base += "/api/v4"; break;
    case ProviderKind::Bitbucket: base += "/2.0"; break;
    case ProviderKind::Azure: base += "/" + encode_path_segment(connection.organization); break;
  }
  auto parsed = common::url::parse_url(base);
  if (!parsed) return git_failure(kProviderOriginText);
  if (route.empty() || route.front() != '/' || parsed->query || !parsed->special() || !parsed->host) {
    return git_failure(kProviderRouteText);
  }
  route.remove_prefix(1);
  const std::size_t mark = route.find('?');
  const std::string_view route_path = route.substr(0, mark);
  const std::string_view route_query = mark == std::string_view::npos ? std::string_view() : route.substr(mark + 1);
  std::string path = parsed->path == "/" ? std::string() : parsed->path;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = route_path.find('/', start);
    const std::string_view piece = route_path.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece != "." && piece != "..") {
      path.push_back('/');
      for (const char c : piece) {
        if (segment_char(static_cast<unsigned char>(c))) {
          path.push_back(c);
        } else {
          append_hex(path, static_cast<unsigned char>(c));
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (path.empty()) path = "/";
  std::string url = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) url += ":" + std::to_string(*parsed->port);
  url += path;
  if (!route_query.empty()) url += "?" + std::string(route_query);
  return url;
}

GitResult<GitHttpHeader> provider_auth_header(const ProviderConnection& connection, std::string_view token) {
  GitHttpHeader header;
  switch (connection.kind) {
    case ProviderKind::GitHub:
      header = {"authorization", "Bearer " + std::string(token)};
      break;
    case ProviderKind::GitLab:
      header = {"private-token", std::string(token)};
      break;
    case ProviderKind::Bitbucket:
      header = {"authorization", basic_authorization(connection.email, token)};
      break;
    case ProviderKind::Azure:
      header = {"authorization", basic_authorization("brackmoor", token)};
      break;
  }
  for (const char c : header.value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != 0x09) || byte == 0x7F) {
      common::crypto::wipe_string(header.value);
      return git_failure(kProviderCredentialsText);
    }
  }
  return header;
}

GitResult<bj::value> parse_provider_response(const GitHttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return git_failure("Git provider returned HTTP " + std::to_string(response.status) +
                       ". Check the token, repository permissions, and account details.");
  }
  if (response.body.size() > kProviderBodyLimit) return git_failure(kProviderTooLargeText);
  auto value = common::json::parse(response.body);
  if (!value) return git_failure(kProviderInvalidText);
  return std::move(*value);
}

common::async::Task<GitResult<bj::value>> provider_get_json(GitService& service, const ProviderConnection& connection,
                                                            std::string_view token, std::string route,
                                                            common::async::CancellationToken cancel) {
  auto url = provider_api_url(connection, route, service.parts.web_hosts);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto auth = provider_auth_header(connection, token);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  if (!service.parts.transport) co_return git_failure(kProviderInsecureText);
  GitHttpRequest request;
  request.headers.push_back(std::move(*auth));
  request.headers.push_back({"accept", "application/json"});
  request.url = std::move(*url);
  auto response = co_await send_provider_request(*service.parts.transport, std::move(request), std::move(cancel));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return parse_provider_response(*response);
}

std::string_view provider_verify_route(ProviderKind kind) {
  return kind == ProviderKind::Azure ? "/_apis/git/repositories?api-version=7.1" : "/user";
}

std::string provider_listing_route(const ProviderConnection& connection) {
  switch (connection.kind) {
    case ProviderKind::GitHub: return "/user/repos?per_page=100&sort=updated";
    case ProviderKind::GitLab: return "/projects?membership=true&per_page=100&order_by=last_activity_at";
    case ProviderKind::Bitbucket:
      // One segment: the route's own encoding leaves a checked slug as it is.
      return "/repositories/" + connection.workspace + "?role=member&pagelen=100";
    case ProviderKind::Azure: break;
  }
  return "/_apis/git/repositories?api-version=7.1";
}

std::optional<std::string> check_provider_fields(const ProviderConnection& connection) {
  if (connection.kind == ProviderKind::Azure) {
    if (!slug_name(connection.organization)) return kAzureOrganizationText;
  } else if (connection.kind == ProviderKind::Bitbucket) {
    if (auto email = check_git_text(connection.email, "Atlassian account email", 254); !email) {
      return email.error().text;
    }
    if (auto user = check_git_text(connection.username, "Bitbucket username", 100); !user) return user.error().text;
    if (!slug_name(connection.workspace)) return kBitbucketWorkspaceSlugText;
  }
  return std::nullopt;
}

GitError map_verify_error(GitError error) {
  if (error.kind != GitError::Kind::Failed) return error;
  return GitError::failed(kVerifyFailedText);
}

std::string verified_account_text(const ProviderConnection& connection, const bj::value& answer) {
  if (connection.kind == ProviderKind::Azure) return connection.organization;
  std::string account = connection.name;
  if (const bj::object* object = answer.if_object()) {
    for (const char* key : {"login", "username", "display_name", "name"}) {
      const bj::value* found = object->if_contains(key);
      if (!found) continue;
      if (found->is_string()) account = std::string(found->get_string());
      break;
    }
  }
  return std::string(common::text::truncate_scalars(account, kAccountLimit));
}

bj::array map_repository_listing(const ProviderConnection& connection, bj::value& answer, const WebHosts& hosts) {
  bj::array out;
  bj::array* items = listing_items(connection.kind, answer);
  if (!items) return out;
  const std::size_t count = std::min(items->size(), kListingLimit);
  out.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    bj::value& item = (*items)[index];
    bj::string* name = nullptr;
    bj::string* url = nullptr;
    bj::string* web = nullptr;
    std::string stripped;
    switch (connection.kind) {
      case ProviderKind::GitHub:
        name = text_at(item, {"full_name"});
        url = text_at(item, {"clone_url"});
        web = text_at(item, {"html_url"});
        break;
      case ProviderKind::GitLab:
        name = text_at(item, {"path_with_namespace"});
        url = text_at(item, {"http_url_to_repo"});
        web = text_at(item, {"web_url"});
        break;
      case ProviderKind::Bitbucket:
        name = text_at(item, {"full_name"});
        stripped = strip_url_credentials(view_of(bitbucket_clone_link(item)));
        web = text_at(item, {"links", "html", "href"});
        break;
      case ProviderKind::Azure:
        stripped = strip_url_credentials(view_of(text_at(item, {"remoteUrl"})));
        web = text_at(item, {"webUrl"});
        break;
    }
    const std::string_view url_text = url ? view_of(url) : std::string_view(stripped);
    if (url_text.empty() || !verify_repository_url(url_text, connection, hosts)) continue;
    // A kept item's texts move out of the answer, which is dropped after this.
    bj::object entry(3);
    if (connection.kind == ProviderKind::Azure) {
      const std::string_view project = view_of(text_at(item, {"project", "name"}));
      const std::string_view repository = view_of(text_at(item, {"name"}));
      bj::string joined;
      joined.reserve(project.size() + 1 + repository.size());
      joined.append(project).append("/").append(repository);
      entry.emplace("name", std::move(joined));
    } else {
      entry.emplace("name", take_text(name));
    }
    entry.emplace("url", url ? take_text(url) : bj::value(stripped));
    entry.emplace("webUrl", web && !web->empty() ? take_text(web) : bj::value(nullptr));
    out.emplace_back(std::move(entry));
  }
  return out;
}

}  // namespace brackmoor::git
