/*
 * Fetches update files over HTTPS from one origin and one folder, with every network wait bounded
 * by a cancel and a time limit. create_update_client fixes the origin, update_file_url builds an
 * address under it and send_update_request returns the response once its headers are in. The
 * caller then reads the body piece by piece with read_update_chunk, or hands a sink to
 * read_update_body. Each of these races the transfer against a stop task and afterwards asks the
 * watch whether a cancel or the clock ended it. Failures travel as UpdateError values. Version
 * parsing and comparison also live here.
 */
#include "engine/update/update_client.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/url/url.h"
#include "updates/versions.h"

#include <boost/system/system_error.hpp>

#include <charconv>
#include <utility>

namespace brackmoor::engine::update_unit {

namespace client_texts {
constexpr std::string_view kConstantUrl = "constant URL";
constexpr std::string_view kUnsafeName = "unsafe update file name";
constexpr std::string_view kOutsideOrigin = "download is outside the fixed official origin";
constexpr std::string_view kTimedOut = "timed out waiting for ";
constexpr std::string_view kStatus = "server returned HTTP ";
// A bare ".zip" has four bytes but fails on its leading dot, so the shortest name that can pass
// has five, such as a.zip.
constexpr std::size_t kMinNameBytes = 4;
constexpr std::size_t kMaxNameBytes = 160;
}  // namespace client_texts

std::string_view update_origin() { return BRACKMOOR_UPDATE_ORIGIN; }

// Stores the parts without checking them; create_update_client has done that. Keeping them split
// lets check_official_download_url compare piece by piece.
UpdateClient::UpdateClient(std::string base_url, std::string scheme, std::string host,
                           std::optional<std::uint16_t> port, std::string base_path, UpdateClientLimits limits,
                           std::shared_ptr<common::http::Client> http)
    : base_url_(std::move(base_url)),
      scheme_(std::move(scheme)),
      host_(std::move(host)),
      port_(port),
      base_path_(std::move(base_path)),
      limits_(limits),
      http_(std::move(http)) {}

std::expected<std::shared_ptr<const UpdateClient>, updates::UpdateError> create_update_client(
    std::string_view origin, UpdateClientLimits limits, common::async::BlockingPool* trust_store_reader) {
  auto parsed = common::url::parse_url(origin);
  // Only a bare https origin is accepted: no credentials, query, fragment or path beyond the
  // slash. A port is allowed and becomes part of the origin that later URLs must match.
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->query || parsed->fragment || parsed->path != "/") {
    return updates::refuse_metadata(client_texts::kConstantUrl);
  }
  // The origin's path is "/", so resolving the folder against it appends it.
  std::string base_path = "/" + std::string(kUpdateFilesPath);
  common::url::Url base = *parsed;
  base.path = base_path;
  common::http::ClientOptions options;
  options.trust_store_reader = trust_store_reader;
  auto http = common::http::Client::create(options);
  // No request has been made yet, so there is no URL to strip from the error text.
  if (!http) return std::unexpected(update_network_error(http.error(), {}));
  return std::make_shared<const UpdateClient>(base.href(), parsed->scheme, *parsed->host, parsed->port,
                                              std::move(base_path), limits, std::move(*http));
}

bool is_update_file_name(std::string_view name) {
  // The length test goes first, so front() below never meets an empty name.
  if (name.size() < client_texts::kMinNameBytes || name.size() > client_texts::kMaxNameBytes) return false;
  if (name.front() == '.') return false;
  if (!name.ends_with(".zip") && !name.ends_with(".json")) return false;
  // The bytes a release folder's name may hold: A-Z a-z 0-9 . _ -
  return updates::check_release_name(name).has_value();
}

std::expected<std::string, updates::UpdateError> update_file_url(const UpdateClient& client, std::string_view name) {
  if (!is_update_file_name(name)) return updates::refuse_metadata(client_texts::kUnsafeName);
  // The name is joined on directly, so the folder path has to end in a slash for the file to land
  // inside it.
  std::string url = client.base_url() + std::string(name);
  // The finished URL is parsed and checked again, so the result does not rest on the name rule
  // alone.
  if (auto ok = check_official_download_url(client, url); !ok) return std::unexpected(ok.error());
  return url;
}

std::expected<void, updates::UpdateError> check_official_download_url(const UpdateClient& client,
                                                                      std::string_view url) {
  auto parsed = common::url::parse_url(url);
  if (!parsed) return updates::refuse_metadata(client_texts::kOutsideOrigin);
  // Both sides come from parse_url, so they are compared in the same form. Comparing whole parts
  // also refuses a host that merely begins with the official one.
  const bool same_origin = parsed->scheme == client.scheme() && parsed->host && *parsed->host == client.host() &&
                           parsed->port == client.port();
  const bool plain = parsed->username.empty() && parsed->password.empty() && !parsed->query && !parsed->fragment;
  if (!same_origin || !plain || !parsed->path.starts_with(client.base_path())) {
    return updates::refuse_metadata(client_texts::kOutsideOrigin);
  }
  // What follows the folder must be a single file name. With the folder /f/, the path /f/a.zip
  // passes, while /f/ and /f/x/a.zip are refused.
  const std::string_view rest = std::string_view(parsed->path).substr(client.base_path().size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) {
    return updates::refuse_metadata(client_texts::kOutsideOrigin);
  }
  return {};
}

// Joins the causes from first to last, so "connect failed" and "reset" become "connect failed:
// reset", then cuts out each occurrence of the given URL.
updates::UpdateError update_network_error(const common::http::HttpError& failure, std::string_view url) {
  std::string text;
  for (const std::string& cause : failure.causes) {
    if (!text.empty()) text += ": ";
    text += cause;
  }
  if (text.empty()) text = "request failed";
  // An empty URL must skip the loop: find would match at once, erase would remove nothing, and the
  // loop would never end.
  if (!url.empty()) {
    // The search resumes at the same index because the erase has moved the rest of the text there.
    for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
      text.erase(at, url.size());
    }
  }
  return updates::UpdateError::network(std::move(text));
}

std::expected<VersionTriple, updates::UpdateError> parse_version_triple(std::string_view version) {
  if (auto ok = updates::check_strict_version(version); !ok) return std::unexpected(ok.error());
  std::uint64_t parts[3] = {0, 0, 0};
  const char* at = version.data();
  const char* end = version.data() + version.size();
  for (std::uint64_t& part : parts) {
    auto [next, error] = std::from_chars(at, end, part);
    // The strict rule already proved three in-range numbers; a mismatch
    // here would be a defect of that rule, refused the same way.
    if (error != std::errc()) return std::unexpected(updates::check_strict_version("").error());
    // Steps over the dot. After the last number next is already the end, and moving on would point
    // past the buffer.
    at = next == end ? end : next + 1;
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

// Works on numbers, not text, so 1.10.0 ranks above 1.9.0. If either version is malformed there is
// no order, just the error, the first version's before the second's.
std::expected<std::strong_ordering, updates::UpdateError> compare_versions(std::string_view first,
                                                                           std::string_view second) {
  auto a = parse_version_triple(first);
  if (!a) return std::unexpected(a.error());
  auto b = parse_version_triple(second);
  if (!b) return std::unexpected(b.error());
  return *a <=> *b;
}

common::async::Task<bool> wait_for_update_cancel(CancelWatch watch) {
  for (;;) {
    // The generation is read before the flag. A cancel that lands between the check and the wait
    // has then already moved the generation on, so the wait does not miss it.
    const std::uint64_t seen = watch.wake.generation();
    if (watch.cancelled()) co_return true;
    try {
      co_await watch.wake.wait_since(seen);
    } catch (const boost::system::system_error&) {
      // False means the wait itself was broken off, not that a cancel came.
      co_return false;
    }
  }
}

namespace {

// The stop side of a request step: the operation's cancel or the deadline,
// whichever comes first.
common::async::Task<bool> cancel_or_deadline(CancelWatch watch, std::chrono::steady_clock::duration limit) {
  auto cancel = wait_for_update_cancel(std::move(watch));
  auto deadline = common::async::sleep_for_quietly(limit);
  auto first_task = common::async::first_ready(std::move(cancel), std::move(deadline));
  co_await std::move(first_task);
  // The result does not say which side came first. Callers find out by asking watch.cancelled().
  co_return true;
}

updates::UpdateError timed_out_waiting(std::string_view what) {
  return updates::UpdateError::network(std::string(client_texts::kTimedOut) + std::string(what));
}

}  // namespace

// The client is held by reference across the waits, so it must outlive the task. The URL is owned,
// as it is needed again after sending.
common::async::Task<std::expected<common::http::Response, updates::UpdateError>> send_update_request(
    const UpdateClient& client, std::string url, CancelWatch watch) {
  if (auto ok = check_official_download_url(client, url); !ok) co_return std::unexpected(ok.error());
  if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
  common::http::Request request;
  request.method = "GET";
  // Copied, not moved, because the error text and the second origin check still use it.
  request.url = url;
  request.headers.push_back({"cache-control", "no-cache", false});
  auto send = client.http().send(std::move(request));
  auto stop = cancel_or_deadline(watch, client.limits().response_headers);
  auto outcome_task = common::async::detail::first_or_stop(std::move(send), std::move(stop));
  auto outcome = co_await std::move(outcome_task);
  // Asked before the outcome is looked at, so a cancel is not reported as a timeout and wins even
  // over a response that has just arrived.
  if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
  // An empty outcome means the stop side won; with a cancel ruled out above, that leaves the
  // deadline.
  if (!outcome) co_return std::unexpected(timed_out_waiting("response headers"));
  if (!*outcome) co_return std::unexpected(update_network_error(outcome->error(), url));
  common::http::Response response = std::move(**outcome);
  // Redirects are never followed, so the answer comes from the URL asked.
  if (auto ok = check_official_download_url(client, url); !ok) co_return std::unexpected(ok.error());
  // Any other status is a failure, including redirects and success codes such as 204 or 206.
  if (response.status() != 200) {
    co_return std::unexpected(
        updates::UpdateError::network(std::string(client_texts::kStatus) + std::to_string(response.status())));
  }
  co_return response;
}

common::async::Task<std::expected<std::optional<std::string>, updates::UpdateError>> read_update_chunk(
    const UpdateClient& client, common::http::Response& response, CancelWatch watch) {
  if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
  auto next = response.next_chunk();
  // Each call starts a new limit, so it bounds the wait for one piece and not the whole body.
  auto stop = cancel_or_deadline(watch, client.limits().response_body);
  auto outcome_task = common::async::detail::first_or_stop(std::move(next), std::move(stop));
  auto outcome = co_await std::move(outcome_task);
  if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
  if (!outcome) co_return std::unexpected(timed_out_waiting("response body"));
  // The full URL is not known here, so only the base is stripped and a file name may stay in the
  // message.
  if (!*outcome) co_return std::unexpected(update_network_error(outcome->error(), client.base_url()));
  // The value may be an empty optional, which tells the caller that the body has ended.
  co_return std::move(**outcome);
}

namespace {

// When the body read under way began waiting; none between reads.
struct BodyReadClock {
  // Set and cleared by pump_update_body, and read by watch_body_stall to work out when the current
  // read is due.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
};

// True once one read has waited `limit`; false when cancelled. It sleeps
// until the running read would be due, or a whole limit between reads, so
// a piece costs no timer of its own.
common::async::Task<bool> watch_body_stall(const BodyReadClock& clock, std::chrono::steady_clock::duration limit) {
  for (;;) {
    // Sleeping a whole limit between reads cannot overshoot: a read that starts during the sleep
    // falls due no earlier than the sleep ends.
    std::chrono::steady_clock::duration wait = limit;
    if (clock.waiting_since) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = *clock.waiting_since + limit;
      if (now >= due) co_return true;
      // With a limit of 30 s, waking at 30 s while the current read began at 20 s gives a due time
      // of 50 s, so it sleeps another 20 s.
      wait = due - now;
    }
    auto sleeping = common::async::sleep_for_quietly(wait);
    if (!co_await std::move(sleeping)) co_return false;
  }
}

// Like cancel_or_deadline, but the clock restarts with each read, so a long body that keeps
// arriving is never cut off.
common::async::Task<bool> cancel_or_stall(CancelWatch watch, const BodyReadClock& clock,
                                          std::chrono::steady_clock::duration limit) {
  auto cancel = wait_for_update_cancel(std::move(watch));
  auto stall = watch_body_stall(clock, limit);
  auto first_task = common::async::first_ready(std::move(cancel), std::move(stall));
  co_await std::move(first_task);
  co_return true;
}

// The pieces of the body to `take` until its end or the first failure,
// which is left in `failure`.
common::async::Task<void> pump_update_body(const UpdateClient& client, common::http::Response& response,
                                           const CancelWatch& watch, BodyReadClock& clock, const UpdateBodySink& take,
                                           std::optional<updates::UpdateError>& failure) {
  for (;;) {
    if (watch.cancelled()) {
      failure = updates::UpdateError::cancelled();
      co_return;
    }
    // The clock covers the read alone. It is cleared before the sink runs, so time spent in `take`
    // does not count as a stall.
    clock.waiting_since = std::chrono::steady_clock::now();
    auto next = response.next_chunk();
    auto piece = co_await std::move(next);
    clock.waiting_since.reset();
    // Checked again after the wait, so a piece that arrives after a cancel never reaches the sink.
    if (watch.cancelled()) {
      failure = updates::UpdateError::cancelled();
      co_return;
    }
    if (!piece) {
      failure = update_network_error(piece.error(), client.base_url());
      co_return;
    }
    // The end of the body leaves `failure` empty, which read_update_body takes as success.
    if (!*piece) co_return;
    if (auto taken = take(**piece); !taken) {
      failure = std::move(taken.error());
      co_return;
    }
  }
}

}  // namespace

// The client, response and sink are used by reference until the task ends, so the caller must keep
// all three alive.
common::async::Task<std::expected<void, updates::UpdateError>> read_update_body(const UpdateClient& client,
                                                                                common::http::Response& response,
                                                                                CancelWatch watch,
                                                                                const UpdateBodySink& take) {
  if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
  // The clock and the failure slot live in this frame because both sides of the race refer to
  // them; they must be declared before the tasks that use them.
  BodyReadClock clock;
  std::optional<updates::UpdateError> failure;
  auto pumping = pump_update_body(client, response, watch, clock, take, failure);
  auto stop = cancel_or_stall(watch, clock, client.limits().response_body);
  auto raced = common::async::detail::first_or_stop(std::move(pumping), std::move(stop));
  const bool finished = co_await std::move(raced);
  // Not finished means the stop side won, so `failure` says nothing here and the watch decides
  // between a cancel and a stall.
  if (!finished) {
    // The read given up in the middle has closed the connection.
    if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
    co_return std::unexpected(timed_out_waiting("response body"));
  }
  // Reached once the pump has ended by itself. A cancel that comes after the last piece was
  // handled no longer turns a complete body into an error.
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, updates::UpdateError>();
}

}  // namespace brackmoor::engine::update_unit
