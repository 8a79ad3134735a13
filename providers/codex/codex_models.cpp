/*
 * Gathers a paged list by asking again with the cursor of the previous reply until a reply brings
 * none. A cancellation, a failed request or reaching the page limit drops the entries gathered so
 * far.
 */
#include "providers/codex/codex_models.h"

#include "providers/codex/codex_connection.h"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

common::async::Task<std::optional<std::expected<bj::array, ProviderError>>> list_codex_models(
    common::async::CancellationToken cancel, std::shared_ptr<CodexSession> session) {
  bj::array models;
  std::optional<std::string> cursor;
  for (std::size_t pages = 0;; ++pages) {
    if (cancel.is_cancelled()) co_return std::nullopt;
    // Checked before sending: rounds 0 to 999 each make a request, and round 1000 ends here, which
    // stops a server that hands out cursors forever.
    if (pages == kCodexModelPageLimit) {
      co_return std::unexpected(new_provider_error(kProviderErrorUnterminated, std::string(kCodexModelListUnterminatedText)));
    }
    bj::object params;
    params["limit"] = 100;
    if (cursor) params["cursor"] = *cursor;
    // Named first: g++ 12 may destroy a temporary of a co_await twice.
    std::string method = "model/list";
    bj::value request(std::move(params));
    auto reply = co_await codex_request_or_cancel(cancel, session, std::move(method), std::move(request));
    // The outer optional is empty on cancellation; the inner expected holds the request's own
    // failure.
    if (!reply) co_return std::nullopt;
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
    const bj::value& page = **reply;
    // A page without a "data" array adds nothing, yet its cursor is still followed.
    if (const bj::value* data = page.is_object() ? page.get_object().if_contains("data") : nullptr;
        data != nullptr && data->is_array()) {
      for (const bj::value& entry : data->get_array()) models.push_back(entry);
    }
    const bj::value* next = page.is_object() ? page.get_object().if_contains("nextCursor") : nullptr;
    if (next == nullptr || !next->is_string() || next->get_string().empty()) co_return models;
    // Copied because next points into the reply, which is gone when the round ends.
    cursor = std::string(next->get_string());
  }
}

}  // namespace brackmoor::providers
