#include "cloud/drivers/http_driver.h"

#include "cloud/http/storage_delete.h"
#include "cloud/http/storage_listing.h"
#include "cloud/http/storage_transfers.h"
#include "common/http/http_client.h"

#include <utility>

namespace brackmoor::cloud {

namespace {

using common::async::CancellationToken;
using common::async::Task;

class HttpStorageDriver final : public CloudDriver {
 public:
  HttpStorageDriver(CloudConfig connection, std::shared_ptr<common::http::Client> client)
      : connection_(std::move(connection)), client_(std::move(client)) {}

  Task<std::expected<void, CloudError>> test_connection(CancellationToken cancel) const override {
    auto listing = list_storage_folder(connection_, *client_, effective_root(connection_), std::move(cancel));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::expected<void, CloudError>();
  }

  Task<std::expected<std::vector<CloudEntry>, CloudError>> list_entries(std::string folder,
                                                                        CancellationToken cancel) const override {
    return list_storage_folder(connection_, *client_, std::move(folder), std::move(cancel));
  }

  Task<std::expected<DownloadedFile, CloudError>> download_file(CloudEntry entry,
                                                                CancellationToken cancel) const override {
    auto downloading = download_storage_file(connection_, *client_, std::move(entry), std::move(cancel));
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    co_return DownloadedFile{.content = std::move(downloaded->content), .revision = std::move(downloaded->revision)};
  }

  Task<std::expected<void, CloudError>> delete_file(CloudEntry entry, CancellationToken cancel) const override {
    return delete_storage_file(connection_, *client_, std::move(entry), std::move(cancel));
  }

  Task<std::expected<boost::json::object, CloudError>> create_file(std::string parent, std::string name,
                                                                   std::string content,
                                                                   CancellationToken cancel) const override {
    return create_storage_file(connection_, *client_, std::move(parent), std::move(name), std::move(content),
                               std::move(cancel));
  }

  Task<std::expected<boost::json::object, CloudError>> replace_file(CloudEntry entry, std::string content,
                                                                    CancellationToken cancel) const override {
    return replace_storage_file(connection_, *client_, std::move(entry), std::move(content), std::move(cancel));
  }

 private:
  const CloudConfig connection_;
  const std::shared_ptr<common::http::Client> client_;
};

}  // namespace

std::shared_ptr<const CloudDriver> make_http_driver(CloudConfig connection,
                                                    std::shared_ptr<common::http::Client> client) {
  return std::make_shared<HttpStorageDriver>(std::move(connection), std::move(client));
}

}  // namespace brackmoor::cloud
