// The sending step of the storage requests, below the API host check: one
// request already built and checked goes out through the client, and its
// answer is read within the limits. Only this part's sources and tests
// include it; the drivers go through send_request, whose URLs reach only
// the providers' hosts.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/http/storage_request.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/http/http_client.h"

#include <expected>

namespace brackmoor::cloud::detail {

/// Sends `request` (its URL already accepted) and reads the answer: steps
/// of send_request from the send on (the redirect, the length limit, the
/// status mapping), each wait raced against `cancel` and the exchange's
/// time limit.
common::async::Task<std::expected<StorageResponse, CloudError>> exchange_storage_request(
    common::http::Client& client, common::http::Request request, common::async::CancellationToken cancel,
    bool follow_storage_redirect);

}  // namespace brackmoor::cloud::detail
