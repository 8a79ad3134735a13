/*
 * Carries out one approved action and picks its route by whether the call holds a prepared HTTPS
 * request. With one, the call is turned into an exchange on the shared transport; without one, the
 * connection settings are built from the vault entry and the cloud runner does the work. A runner
 * failure about an untrusted host key becomes an ordinary result after the key was recorded in the
 * vault, while its other failures become core errors.
 */
#include "engine/secret_actions/secret_transfer.h"

#include "cloud/errors/cloud_error.h"
#include "cloud/runner/secret_runner.h"
#include "secret-https/exchange/https_exchange.h"

#include <utility>

namespace brackmoor::engine::secret_actions_unit {

namespace {

namespace bj = boost::json;
using common::CoreError;

// Returns a copy, and JSON null both when the key is absent and when `entry` is not an object, so
// callers can put the answer into a result without a check of their own.
bj::value entry_member(const bj::value& entry, std::string_view key) {
  const bj::object* members = entry.if_object();
  const bj::value* value = members ? members->if_contains(key) : nullptr;
  return value ? *value : bj::value();
}

// Only uploads and downloads move a file; a test or a plain request maps to None.
secret_https::TransferDirection https_direction(const PreparedHttpsRequest& request) {
  switch (request.operation) {
    case HttpsOperation::Upload:
      return secret_https::TransferDirection::Upload;
    case HttpsOperation::Download:
      return secret_https::TransferDirection::Download;
    case HttpsOperation::Test:
    case HttpsOperation::Request:
      break;
  }
  return secret_https::TransferDirection::None;
}

common::async::Task<common::Result<bj::object>> run_https_transfer(SecretTransferCall call) {
  // `prepared` refers into `call`, which this coroutine owns by value. The parts are moved out of
  // both, so neither is of use for a second exchange.
  PreparedHttpsRequest& prepared = *call.https;
  secret_https::SecretHttpsExchange exchange{
      .target = std::move(prepared.target),
      .content_type = std::move(prepared.content_type),
      .authorization = std::move(prepared.authorization),
      .time_limit = prepared.time_limit,
      .byte_limit = prepared.byte_limit,
      .direction = https_direction(prepared),
      .private_file = std::move(call.private_file),
      .upload_length = call.upload_length,
      .inline_body = std::move(call.inline_body),
  };
  auto exchanging = secret_https::run_secret_https_exchange(call.service->https(), std::move(exchange), call.cancel,
                                                            call.service->blocking_pool());
  co_return co_await std::move(exchanging);
}

// The host key is kept as observed, for the user to trust in Secrets; not
// while the app is locked, and not once the action was stopped.
common::async::Task<common::Result<bj::object>> answer_untrusted_key(const SecretActionServiceHandle& service,
                                                                     const core::CancelHandle& cancel,
                                                                     const bj::value& entry, std::string fingerprint) {
  auto obtaining = services::obtain_secrets_vault(service->vault(), cancel);
  auto vault = co_await std::move(obtaining);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  const bj::object* members = entry.if_object();
  static const bj::object kNoMembers;
  // An entry that is not an object is recorded as one without members, which leaves the decision
  // to the vault. If recording fails, the caller gets that error and not the trust answer, so the
  // user is not asked to trust a key the vault did not keep.
  if (auto recorded = services::record_observed_fingerprint(**vault, members ? *members : kNoMembers, fingerprint);
      !recorded) {
    co_return std::unexpected(std::move(recorded.error()));
  }
  co_return trust_required_result(entry, fingerprint);
}

}  // namespace

bj::object trust_required_result(const bj::value& entry, std::string_view fingerprint) {
  // The vault keeps an empty text for a host key never trusted: none.
  bj::value trusted = entry_member(entry, "hostFingerprint");
  // Decides both fields below: a kept "" becomes null with mismatch false, while a kept
  // "SHA256:old" stays as it is with mismatch true.
  if (trusted.is_string() && trusted.get_string().empty()) trusted = nullptr;
  bj::object result;
  result.emplace("ok", false);
  result.emplace("trustRequired", true);
  result.emplace("entryId", entry_member(entry, "id"));
  result.emplace("tag", entry_member(entry, "tag"));
  result.emplace("host", entry_member(entry, "host"));
  result.emplace("port", entry_member(entry, "port"));
  result.emplace("fingerprint", fingerprint);
  result.emplace("trustedFingerprint", trusted);
  result.emplace("mismatch", trusted.is_string() && !trusted.get_string().empty());
  result.emplace("message", kTrustRequiredMessage);
  return result;
}

common::async::Task<common::Result<bj::object>> run_secret_transfer(SecretTransferCall call, const bj::value& entry) {
  if (call.https) {
    auto exchanging = run_https_transfer(std::move(call));
    co_return co_await std::move(exchanging);
  }
  static const bj::object kNoMembers;
  const bj::object* members = entry.if_object();
  // Moves the operation, paths, command and file out of `call`, but leaves its service, cancel
  // handle and token in place: they are needed for the run and for the trust answer after it.
  cloud::runner::SavedSecretTransfer transfer{
      .connection = cloud::runner::secret_transfer_config(members ? *members : kNoMembers, call.type),
      .operation = std::move(call.operation),
      .remote_path = std::move(call.remote_path),
      .command = std::move(call.command),
      .byte_limit = call.byte_limit,
      .private_file = std::move(call.private_file),
  };
  auto running =
      cloud::runner::run_saved_secret_transfer(std::move(transfer), call.token, call.service->blocking_pool());
  auto outcome = co_await std::move(running);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().kind() != cloud::CloudErrorKind::HostKeyNeedsTrust) {
    co_return std::unexpected(CoreError::invalid(cloud::fmt_cloud_error(outcome.error())));
  }
  // For this kind of error the text is the fingerprint the server showed, so it is passed on as
  // data and not formatted as a message.
  auto answering = answer_untrusted_key(call.service, call.cancel, entry, outcome.error().text());
  co_return co_await std::move(answering);
}

}  // namespace brackmoor::engine::secret_actions_unit
