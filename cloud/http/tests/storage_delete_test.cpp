#include "cloud/http/storage_delete.h"

#include "cloud/http/storage_request.h"
#include "common/async/cancellation_token.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/http_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::cloud {
namespace {

using common::async::CancellationToken;
using common::async::Task;
using DeleteOutcome = std::expected<void, CloudError>;
using DeleteHeaderPairs = std::vector<std::pair<std::string, std::string>>;

CloudConfig deleting_connection(CloudKind kind) {
  CloudConfig connection;
  connection.id = "c1";
  connection.type = kind;
  connection.name = "Files";
  connection.token = "tok";
  return connection;
}

CloudEntry deletable_file_entry(std::string id, std::string revision, std::string etag = "") {
  CloudEntry entry;
  entry.id = std::move(id);
  entry.name = "report.txt";
  entry.revision = std::move(revision);
  entry.etag = std::move(etag);
  entry.parent = "p";
  return entry;
}

DeleteHeaderPairs delete_header_pairs(const std::vector<common::http::Header>& headers) {
  DeleteHeaderPairs pairs;
  for (const auto& header : headers) pairs.emplace_back(header.name, header.value);
  return pairs;
}

// A client that records what it is asked to send and fails every request
// as a transport failure: what a delete sends, without any network.
class DeleteRecordingClient final : public common::http::Client {
 public:
  std::vector<common::http::Request> sent;

  Task<std::expected<common::http::Response, common::http::HttpError>> send(common::http::Request request) override {
    sent.push_back(std::move(request));
    co_return std::unexpected(common::http::HttpError{{"request failed", "offline"}});
  }
};

class DeleteStorageFile : public common::async::testing::AsyncTest {};

TEST_F(DeleteStorageFile, SendsOneRequestOfEachKind) {
  struct Case {
    CloudKind kind;
    CloudEntry entry;
    std::string method;
    std::string url;
    DeleteHeaderPairs headers;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      // Only the path: the revision is not sent.
      {CloudKind::Dropbox,
       deletable_file_entry("/docs/a b.txt", "015f1"),
       "POST",
       "https://api.dropboxapi.com/2/files/delete_v2",
       {{"authorization", "Bearer tok"}, {"content-type", "application/json"}, {"dropbox-api-select-user", ""}},
       R"({"path":"/docs/a b.txt"})"},
      // Unconditional whatever the entry's revision and etag.
      {CloudKind::Gdrive,
       deletable_file_entry("1a/b", "7", "\"e7\""),
       "DELETE",
       "https://www.googleapis.com/drive/v3/files/1a%2Fb",
       {{"authorization", "Bearer tok"}},
       std::nullopt},
      {CloudKind::Box,
       deletable_file_entry("12345", ""),
       "DELETE",
       "https://api.box.com/2.0/files/12345",
       {{"authorization", "Bearer tok"}},
       std::nullopt},
      {CloudKind::Box,
       deletable_file_entry("12345", "\"3\"\tx"),
       "DELETE",
       "https://api.box.com/2.0/files/12345",
       {{"authorization", "Bearer tok"}, {"if-match", "\"3\"\tx"}},
       std::nullopt},
      {CloudKind::Onedrive,
       deletable_file_entry("AB!1", ""),
       "DELETE",
       "https://graph.microsoft.com/v1.0/me/drive/items/AB%211",
       {{"authorization", "Bearer tok"}},
       std::nullopt},
      {CloudKind::Onedrive,
       deletable_file_entry("AB!1", "{E1},2"),
       "DELETE",
       "https://graph.microsoft.com/v1.0/me/drive/items/AB%211",
       {{"authorization", "Bearer tok"}, {"if-match", "{E1},2"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DeleteRecordingClient client;
    const CloudConfig connection = deleting_connection(c.kind);
    const DeleteOutcome deleted = run(delete_storage_file(connection, client, c.entry, CancellationToken()));
    // The request layer's failure comes back as it is.
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), CloudErrorKind::ProtocolFailed);
    ASSERT_EQ(client.sent.size(), 1U);
    const common::http::Request& request = client.sent[0];
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(delete_header_pairs(request.headers), c.headers);
    EXPECT_EQ(request.body, c.body);
  }
}

TEST_F(DeleteStorageFile, RefusedBeforeAnythingIsSent) {
  struct Case {
    CloudKind kind;
    CloudEntry entry;
    CloudErrorKind error;
  };
  std::vector<Case> cases;
  for (const CloudKind kind :
       {CloudKind::Dropbox, CloudKind::Gdrive, CloudKind::Box, CloudKind::Onedrive, CloudKind::Ftp, CloudKind::Sftp}) {
    CloudEntry folder = deletable_file_entry("f1", "r1");
    folder.folder = true;
    cases.push_back({kind, folder, CloudErrorKind::FolderDeleteUnsupported});
  }
  // A revision that cannot be a header value cannot match the provider's.
  for (const std::string& revision : std::vector<std::string>{"r\n1", std::string("r\0", 2), "r\x7f", "\x1f"}) {
    cases.push_back({CloudKind::Box, deletable_file_entry("1", revision), CloudErrorKind::RemoteChanged});
    cases.push_back({CloudKind::Onedrive, deletable_file_entry("1", revision), CloudErrorKind::RemoteChanged});
  }
  cases.push_back({CloudKind::Ftp, deletable_file_entry("/a.txt", ""), CloudErrorKind::InvalidEndpoint});
  cases.push_back({CloudKind::Sftp, deletable_file_entry("/a.txt", ""), CloudErrorKind::InvalidEndpoint});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.revision);
    const auto request = storage_delete_request(c.kind, c.entry);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind(), c.error);

    DeleteRecordingClient client;
    const CloudConfig connection = deleting_connection(c.kind);
    const DeleteOutcome deleted = run(delete_storage_file(connection, client, c.entry, CancellationToken()));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), c.error);
    EXPECT_TRUE(client.sent.empty());
  }
}

TEST(StorageDeleteRequest, RevisionsNotSentNeedNoCheck) {
  // Dropbox and Google Drive deletes carry no revision, so none can refuse them.
  const CloudEntry entry = deletable_file_entry("id1", "r\n1");
  const auto dropbox = storage_delete_request(CloudKind::Dropbox, entry);
  ASSERT_TRUE(dropbox);
  EXPECT_EQ(dropbox_rpc_call(dropbox->dropbox_endpoint, dropbox->dropbox_argument).body, R"({"path":"id1"})");
  const auto google = storage_delete_request(CloudKind::Gdrive, entry);
  ASSERT_TRUE(google);
  EXPECT_TRUE(google->headers.empty());
  EXPECT_EQ(google->url, "https://www.googleapis.com/drive/v3/files/id1");
}

TEST_F(DeleteStorageFile, CancelledBeforeSending) {
  DeleteRecordingClient client;
  CancellationToken cancelled;
  cancelled.cancel();
  for (const CloudKind kind : {CloudKind::Dropbox, CloudKind::Box}) {
    const CloudConfig connection = deleting_connection(kind);
    const DeleteOutcome deleted =
        run(delete_storage_file(connection, client, deletable_file_entry("1", ""), cancelled));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), CloudErrorKind::Cancelled);
  }
  EXPECT_TRUE(client.sent.empty());
}

}  // namespace
}  // namespace brackmoor::cloud
