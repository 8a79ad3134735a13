#include "cloud/drivers/server_driver.h"

#include "cloud/rules/remote_path.h"
#include "cloud/runner/transfer_runner.h"
#include "cloud/store/connection_views.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::cloud {

namespace {

using common::async::CancellationToken;
using common::async::Task;

class ServerConnectionDriver final : public CloudDriver {
 public:
  ServerConnectionDriver(CloudConfig connection, common::async::BlockingPool& pool)
      : connection_(std::move(connection)), pool_(pool) {}

  // CloudDriver
  Task<std::expected<void, CloudError>> test_connection(CancellationToken cancel) const override {
    auto listed = co_await run(transfer::TransferOperation::List, effective_root(connection_), std::nullopt,
                               std::nullopt, std::move(cancel));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::expected<void, CloudError>{};
  }

  Task<std::expected<std::vector<CloudEntry>, CloudError>> list_entries(std::string folder,
                                                                        CancellationToken cancel) const override {
    auto listed = co_await run(transfer::TransferOperation::List, std::move(folder), std::nullopt, std::nullopt,
                               std::move(cancel));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::move(listed->entries);
  }

  Task<std::expected<DownloadedFile, CloudError>> download_file(CloudEntry entry,
                                                                CancellationToken cancel) const override {
    // The listed size is trusted here; the transfer counts the bytes again.
    if (entry.size > transfer::kMostFileBytes) co_return std::unexpected(CloudErrorKind::FileTooLarge);
    // The entry's revision tells a stopped replace's backup of this file,
    // which is put back before the file is read; a download refuses nothing by it.
    auto fetched =
        co_await run(transfer::TransferOperation::Download, entry.id, std::nullopt, entry.revision, std::move(cancel));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (!fetched->download) co_return std::unexpected(CloudErrorKind::ProtocolFailed);
    DownloadedFile file{.content = std::move(fetched->download->bytes),
                        .revision = std::move(fetched->download->revision)};
    if (file.revision.empty()) file.revision = entry.revision;
    co_return file;
  }

  Task<std::expected<void, CloudError>> delete_file(CloudEntry entry, CancellationToken cancel) const override {
    auto deleted =
        co_await run(transfer::TransferOperation::Delete, entry.id, std::nullopt, entry.revision, std::move(cancel));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return std::expected<void, CloudError>{};
  }

  Task<std::expected<bj::object, CloudError>> create_file(std::string parent, std::string name, std::string content,
                                                          CancellationToken cancel) const override {
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    auto path = validate_remote_path(effective_root(connection_), parent + "/" + name);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto created = co_await run(transfer::TransferOperation::Create, std::move(*path), std::move(content), std::nullopt,
                                std::move(cancel));
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return bj::object{};
  }

  Task<std::expected<bj::object, CloudError>> replace_file(CloudEntry entry, std::string content,
                                                           CancellationToken cancel) const override {
    auto replaced = co_await run(transfer::TransferOperation::Upload, entry.id, std::move(content), entry.revision,
                                 std::move(cancel));
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    co_return bj::object{};
  }

 private:
  // One request through the runner of the connection's protocol.
  Task<std::expected<transfer::TransferOutput, CloudError>> run(transfer::TransferOperation operation, std::string path,
                                                                std::optional<std::string> content,
                                                                std::optional<std::string> expected_revision,
                                                                CancellationToken cancel) const {
    transfer::TransferRequest request{.connection = clone_cloud_config(connection_),
                                      .operation = operation,
                                      .path = std::move(path),
                                      .content = std::move(content),
                                      .expected_revision = std::move(expected_revision),
                                      .cancelled = {},
                                      .addresses = {}};
    if (connection_.type == CloudKind::Sftp) {
      auto sent = runner::run_sftp_transfer(std::move(request), std::move(cancel), pool_);
      co_return co_await std::move(sent);
    }
    auto sent = runner::run_ftp_transfer(std::move(request), std::move(cancel), pool_);
    co_return co_await std::move(sent);
  }

  const CloudConfig connection_;
  common::async::BlockingPool& pool_;
};

}  // namespace

std::shared_ptr<const CloudDriver> make_server_driver(CloudConfig connection, common::async::BlockingPool& pool) {
  return std::make_shared<ServerConnectionDriver>(std::move(connection), pool);
}

}  // namespace brackmoor::cloud
