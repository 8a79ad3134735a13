#include "cloud/http/storage_listing.h"

#include "cloud/http/storage_request.h"
#include "common/async/cancellation_token.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/http_client.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::cloud {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using ListedEntries = std::expected<std::vector<CloudEntry>, CloudError>;
using PageAnswer = std::expected<bj::object, CloudError>;

CloudConfig listing_connection(CloudKind kind, std::string root = "") {
  CloudConfig connection;
  connection.id = "c1";
  connection.type = kind;
  connection.name = "Files";
  connection.root = std::move(root);
  connection.token = "tok";
  return connection;
}

bj::object listing_page_of(std::string_view json) { return bj::parse(json).as_object(); }

// The body a Dropbox page request puts on the wire.
std::string dropbox_body(const ListingPageRequest& request) {
  return dropbox_rpc_call(request.dropbox_endpoint, request.dropbox_argument).body;
}

const std::string kGoogleFirstTail =
    "%27+in+parents+and+trashed+%3D+false&fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2Csize%2Cversion%"
    "2CmodifiedTime%29&pageSize=1000&supportsAllDrives=true&includeItemsFromAllDrives=true";
const std::string kBoxFirstTail = "/items?limit=1000&usemarker=true&fields=id,name,type,size,etag,modified_at";

TEST(PlanStorageListing, FirstPageRequestOfEachKind) {
  struct Case {
    CloudKind kind;
    std::string root;
    std::string folder;
    std::string url;           // GET kinds
    std::string dropbox_body;  // Dropbox
  };
  const std::vector<Case> cases = {
      {CloudKind::Dropbox, "", "", "", R"({"path":"","limit":1000})"},
      {CloudKind::Dropbox, "", "root", "", R"({"path":"","limit":1000})"},
      // The configured root is the caller's business for Dropbox.
      {CloudKind::Dropbox, "/Team", "", "", R"({"path":"","limit":1000})"},
      {CloudKind::Dropbox, "", "/Docs/a b", "", R"({"path":"/Docs/a b","limit":1000})"},
      {CloudKind::Gdrive, "", "a'b\\c", "https://www.googleapis.com/drive/v3/files?q=%27abc" + kGoogleFirstTail, ""},
      {CloudKind::Gdrive, "", "", "https://www.googleapis.com/drive/v3/files?q=%27root" + kGoogleFirstTail, ""},
      {CloudKind::Gdrive, "R1", "", "https://www.googleapis.com/drive/v3/files?q=%27R1" + kGoogleFirstTail, ""},
      {CloudKind::Gdrive, "R1", "F 2", "https://www.googleapis.com/drive/v3/files?q=%27F+2" + kGoogleFirstTail, ""},
      {CloudKind::Box, "", "", "https://api.box.com/2.0/folders/0" + kBoxFirstTail, ""},
      {CloudKind::Box, "77", "", "https://api.box.com/2.0/folders/77" + kBoxFirstTail, ""},
      {CloudKind::Box, "77", "1/2 3", "https://api.box.com/2.0/folders/1%2F2+3" + kBoxFirstTail, ""},
      {CloudKind::Onedrive, "", "", "https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200", ""},
      {CloudKind::Onedrive, "", "root", "https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200", ""},
      {CloudKind::Onedrive, "X9", "", "https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200", ""},
      {CloudKind::Onedrive, "", "AB!1", "https://graph.microsoft.com/v1.0/me/drive/items/AB%211/children?$top=200", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " in root " + c.root);
    const auto plan = plan_storage_listing(listing_connection(c.kind, c.root), c.folder);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kind, c.kind);
    EXPECT_EQ(plan->first.url, c.url);
    if (c.kind == CloudKind::Dropbox) {
      EXPECT_EQ(plan->first.dropbox_endpoint, "list_folder");
      EXPECT_EQ(dropbox_body(plan->first), c.dropbox_body);
    } else {
      EXPECT_TRUE(plan->first.dropbox_endpoint.empty());
    }
  }
  for (const CloudKind kind : {CloudKind::Ftp, CloudKind::Sftp}) {
    const auto plan = plan_storage_listing(listing_connection(kind), "/");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), CloudErrorKind::InvalidEndpoint);
  }
}

TEST(ListingContinuation, ReadFromThePageByKind) {
  struct Case {
    CloudKind kind;
    std::string page;
    std::optional<std::string> continuation;
  };
  const std::vector<Case> cases = {
      {CloudKind::Dropbox, R"({"entries":[],"has_more":true,"cursor":"c1"})", "c1"},
      {CloudKind::Dropbox, R"({"entries":[],"has_more":false,"cursor":"c1"})", std::nullopt},
      {CloudKind::Dropbox, R"({"entries":[],"has_more":true})", std::nullopt},
      {CloudKind::Dropbox, R"({"entries":[],"has_more":"true","cursor":"c1"})", std::nullopt},
      {CloudKind::Dropbox, R"({"entries":[],"has_more":true,"cursor":7})", std::nullopt},
      {CloudKind::Gdrive, R"({"files":[],"nextPageToken":"t1"})", "t1"},
      {CloudKind::Gdrive, R"({"files":[],"nextPageToken":""})", ""},
      {CloudKind::Gdrive, R"({"files":[],"nextPageToken":null})", std::nullopt},
      {CloudKind::Gdrive, R"({"files":[]})", std::nullopt},
      {CloudKind::Box, R"({"entries":[],"next_marker":"m1"})", "m1"},
      {CloudKind::Box, R"({"entries":[],"next_marker":""})", std::nullopt},
      {CloudKind::Box, R"({"entries":[],"next_marker":null})", std::nullopt},
      {CloudKind::Onedrive, R"({"value":[],"@odata.nextLink":"https://graph.microsoft.com/n"})",
       "https://graph.microsoft.com/n"},
      {CloudKind::Onedrive, R"({"value":[],"@odata.nextLink":""})", ""},
      {CloudKind::Onedrive, R"({"value":[],"@odata.nextLink":["x"]})", std::nullopt},
      {CloudKind::Onedrive, R"({"value":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listing_continuation(c.kind, listing_page_of(c.page)), c.continuation) << c.page;
  }
}

TEST(NextListingRequest, ContinuesTheFirstRequest) {
  const auto dropbox = *plan_storage_listing(listing_connection(CloudKind::Dropbox), "");
  const ListingPageRequest more = next_listing_request(dropbox, "AAb/c+");
  EXPECT_EQ(more.dropbox_endpoint, "list_folder/continue");
  EXPECT_EQ(dropbox_body(more), R"({"cursor":"AAb/c+"})");
  EXPECT_TRUE(more.url.empty());

  struct Case {
    CloudKind kind;
    std::string continuation;
    std::string url;
  };
  const std::vector<Case> cases = {
      {CloudKind::Gdrive, "t 1/x",
       "https://www.googleapis.com/drive/v3/files?q=%27root" + kGoogleFirstTail + "&pageToken=t+1%2Fx"},
      {CloudKind::Box, "m=1/2", "https://api.box.com/2.0/folders/0" + kBoxFirstTail + "&marker=m%3D1%2F2"},
      {CloudKind::Onedrive, "https://graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken=Q1",
       "https://graph.microsoft.com/v1.0/me/drive/root/children?$skiptoken=Q1"},
  };
  for (const Case& c : cases) {
    const auto plan = *plan_storage_listing(listing_connection(c.kind), "");
    const ListingPageRequest next = next_listing_request(plan, c.continuation);
    EXPECT_EQ(next.url, c.url);
    EXPECT_TRUE(next.dropbox_endpoint.empty());
    // Every later page continues the first one, never the one before.
    EXPECT_EQ(next_listing_request(plan, c.continuation), next);
  }
}

CloudEntry named_entry(std::string name, bool folder) {
  CloudEntry entry;
  entry.id = name;
  entry.name = std::move(name);
  entry.folder = folder;
  return entry;
}

std::vector<std::string> listed_names(const std::vector<CloudEntry>& entries) {
  std::vector<std::string> names;
  for (const CloudEntry& entry : entries) names.push_back(entry.name);
  return names;
}

TEST(ListingOrder, FoldersFirstThenLowerCasedNames) {
  struct Case {
    CloudEntry a;
    CloudEntry b;
    bool less;
  };
  const std::vector<Case> cases = {
      {named_entry("z", true), named_entry("a", false), true},
      {named_entry("a", false), named_entry("z", true), false},
      {named_entry("A", false), named_entry("b", false), true},
      {named_entry("b", false), named_entry("A", false), false},
      {named_entry("ab", false), named_entry("abc", false), true},
      {named_entry("abc", false), named_entry("ab", false), false},
      {named_entry("X", false), named_entry("x", false), false},
      {named_entry("x", false), named_entry("X", false), false},
      // Full lower case: "É" lowers to "é"; bytes compared unsigned, so "z" (0x7A) before "é" (0xC3 0xA9).
      {named_entry("Élan", false), named_entry("élan", false), false},
      {named_entry("z", false), named_entry("Élan", false), true},
      {named_entry("Élan", false), named_entry("z", false), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_listed_entries(c.a, c.b), c.less) << c.a.name << " < " << c.b.name;
  }

  std::vector<CloudEntry> entries = {named_entry("b", true), named_entry("A", true), named_entry("a.txt", false),
                                     named_entry("B.txt", false)};
  sort_listed_entries(entries);
  EXPECT_EQ(listed_names(entries), (std::vector<std::string>{"A", "b", "a.txt", "B.txt"}));

  // Names equal once lowered keep the order the pages gave.
  entries = {named_entry("x", false), named_entry("Y", true), named_entry("X", false), named_entry("y", true),
             named_entry("x", false)};
  entries[4].id = "second x";
  sort_listed_entries(entries);
  EXPECT_EQ(listed_names(entries), (std::vector<std::string>{"Y", "y", "x", "X", "x"}));
  EXPECT_EQ(entries[4].id, "second x");
}

// A listing's pages from a script: each fetch records its request and
// answers with the next canned page (the last one again once they run out).
struct ScriptedPages {
  std::vector<PageAnswer> answers;
  std::vector<ListingPageRequest> requests;
  CancellationToken cancel_on_fetch;
  bool cancel_during_fetch = false;

  ListingPageFetch fetcher() {
    return [this](const ListingPageRequest& request) -> Task<PageAnswer> {
      requests.push_back(request);
      if (cancel_during_fetch) cancel_on_fetch.cancel();
      const std::size_t index = std::min(requests.size(), answers.size()) - 1;
      return scripted_page_answer(answers[index]);
    };
  }

  static Task<PageAnswer> scripted_page_answer(PageAnswer answer) { co_return answer; }
};

class WalkListingPages : public common::async::testing::AsyncTest {
 protected:
  ListedEntries walk(CloudKind kind, ScriptedPages& script, std::string parent = "F",
                     CancellationToken cancel = CancellationToken()) {
    auto plan = plan_storage_listing(listing_connection(kind), parent);
    if (!plan) throw std::runtime_error("no plan");
    return run(walk_listing_pages(*plan, std::move(parent), script.fetcher(), std::move(cancel)));
  }
};

TEST_F(WalkListingPages, FollowsEachKindsContinuationAndStampsTheParent) {
  struct Case {
    CloudKind kind;
    std::string first_page;
    std::string second_page;
    std::string continuation;
  };
  const std::vector<Case> cases = {
      {CloudKind::Dropbox,
       R"({"entries":[{".tag":"file","name":"b.txt","path_lower":"/f/b.txt"}],"has_more":true,"cursor":"cur1"})",
       R"({"entries":[{".tag":"folder","name":"Z","path_lower":"/f/z"}],"has_more":false,"cursor":"cur2"})", "cur1"},
      {CloudKind::Gdrive, R"({"files":[{"id":"1","name":"b.txt","mimeType":"text/plain"}],"nextPageToken":"tok1"})",
       R"({"files":[{"id":"2","name":"Z","mimeType":"application/vnd.google-apps.folder"}]})", "tok1"},
      {CloudKind::Box, R"({"entries":[{"type":"file","id":"1","name":"b.txt"}],"next_marker":"mk1"})",
       R"({"entries":[{"type":"folder","id":"2","name":"Z"}],"next_marker":""})", "mk1"},
      {CloudKind::Onedrive,
       R"({"value":[{"id":"1","name":"b.txt","file":{}}],"@odata.nextLink":"https://graph.microsoft.com/v1.0/n?s=1"})",
       R"({"value":[{"id":"2","name":"Z","folder":{}}]})", "https://graph.microsoft.com/v1.0/n?s=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_page);
    ScriptedPages script;
    script.answers = {listing_page_of(c.first_page), listing_page_of(c.second_page)};
    const ListedEntries listed = walk(c.kind, script, "F");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed_names(*listed), (std::vector<std::string>{"Z", "b.txt"}));
    for (const CloudEntry& entry : *listed) EXPECT_EQ(entry.parent, "F");
    const auto plan = *plan_storage_listing(listing_connection(c.kind), "F");
    ASSERT_EQ(script.requests.size(), 2U);
    EXPECT_EQ(script.requests[0], plan.first);
    EXPECT_EQ(script.requests[1], next_listing_request(plan, c.continuation));
  }
}

TEST_F(WalkListingPages, EmptyFolderIsOnePage) {
  ScriptedPages script;
  script.answers = {listing_page_of(R"({"entries":[],"has_more":false})")};
  const ListedEntries listed = walk(CloudKind::Dropbox, script, "");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_EQ(script.requests.size(), 1U);
  EXPECT_EQ(dropbox_body(script.requests[0]), R"({"path":"","limit":1000})");
}

TEST_F(WalkListingPages, AtMostOneHundredPages) {
  const bj::object more = listing_page_of(R"({"entries":[{"type":"file","id":"1","name":"a"}],"next_marker":"m"})");
  const bj::object last = listing_page_of(R"({"entries":[{"type":"file","id":"1","name":"a"}]})");

  ScriptedPages endless;
  endless.answers = {more};
  const ListedEntries refused = walk(CloudKind::Box, endless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CloudError::response_failed("This folder is too large to list. Choose a smaller root folder."));
  EXPECT_EQ(endless.requests.size(), 100U);

  ScriptedPages exact;
  exact.answers.assign(99, more);
  exact.answers.push_back(last);
  const ListedEntries listed = walk(CloudKind::Box, exact);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 100U);
  EXPECT_EQ(exact.requests.size(), 100U);
}

bj::object box_page_of_files(std::size_t count, bool more) {
  bj::array items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(bj::object{{"type", "file"}, {"id", std::to_string(i)}, {"name", "f" + std::to_string(i)}});
  }
  bj::object page{{"entries", std::move(items)}};
  if (more) page.emplace("next_marker", "m");
  return page;
}

TEST_F(WalkListingPages, AtMostOneHundredThousandEntries) {
  ScriptedPages exact;
  exact.answers = {box_page_of_files(60'000, true), box_page_of_files(40'000, false)};
  const ListedEntries listed = walk(CloudKind::Box, exact);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 100'000U);

  // One entry more fails, whether more pages would follow or not.
  for (const bool more : {false, true}) {
    ScriptedPages over;
    over.answers = {box_page_of_files(60'000, true), box_page_of_files(40'001, more)};
    const ListedEntries refused = walk(CloudKind::Box, over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CloudErrorKind::FileTooLarge);
    EXPECT_EQ(over.requests.size(), 2U);
  }
}

TEST_F(WalkListingPages, FailuresEndTheListing) {
  const bj::object more = listing_page_of(R"({"files":[{"id":"1","name":"a"}],"nextPageToken":"t"})");
  struct Case {
    std::vector<PageAnswer> answers;
    CloudErrorKind error;
  };
  const std::vector<Case> cases = {
      {{more, std::unexpected(CloudError(CloudErrorKind::TokenExpired))}, CloudErrorKind::TokenExpired},
      {{more, std::unexpected(CloudError::request_failed(404))}, CloudErrorKind::RequestFailed},
      {{more, listing_page_of(R"({"items":[]})")}, CloudErrorKind::UndecodableResponse},
      {{listing_page_of(R"({"files":{}})")}, CloudErrorKind::UndecodableResponse},
  };
  for (const Case& c : cases) {
    ScriptedPages script;
    script.answers = c.answers;
    const ListedEntries listed = walk(CloudKind::Gdrive, script);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), c.error);
    EXPECT_EQ(script.requests.size(), c.answers.size());
  }
}

TEST_F(WalkListingPages, CancellationBeforeAPageStopsTheWalk) {
  ScriptedPages already;
  already.answers = {listing_page_of(R"({"value":[]})")};
  CancellationToken cancelled;
  cancelled.cancel();
  const ListedEntries refused = walk(CloudKind::Onedrive, already, "", cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CloudErrorKind::Cancelled);
  EXPECT_TRUE(already.requests.empty());

  ScriptedPages during;
  during.answers = {
      listing_page_of(R"({"value":[{"id":"1","name":"a"}],"@odata.nextLink":"https://graph.microsoft.com/n"})")};
  during.cancel_during_fetch = true;
  const ListedEntries stopped = walk(CloudKind::Onedrive, during, "", during.cancel_on_fetch);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), CloudErrorKind::Cancelled);
  EXPECT_EQ(during.requests.size(), 1U);
}

// A client that records what it is asked to send and fails every request
// as a transport failure: what a listing sends, without any network.
class ListingRecordingClient final : public common::http::Client {
 public:
  std::vector<common::http::Request> sent;

  Task<std::expected<common::http::Response, common::http::HttpError>> send(common::http::Request request) override {
    sent.push_back(std::move(request));
    co_return std::unexpected(common::http::HttpError{{"request failed", "offline"}});
  }
};

class ListStorageFolder : public common::async::testing::AsyncTest {};

TEST_F(ListStorageFolder, SendsTheFirstPageThroughTheRequestLayer) {
  struct Case {
    CloudKind kind;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {CloudKind::Dropbox,
       "POST",
       "https://api.dropboxapi.com/2/files/list_folder",
       {{"authorization", "Bearer tok"}, {"content-type", "application/json"}, {"dropbox-api-select-user", ""}},
       R"({"path":"","limit":1000})"},
      {CloudKind::Gdrive,
       "GET",
       "https://www.googleapis.com/drive/v3/files?q=%27root" + kGoogleFirstTail,
       {{"authorization", "Bearer tok"}},
       std::nullopt},
      {CloudKind::Box,
       "GET",
       "https://api.box.com/2.0/folders/0" + kBoxFirstTail,
       {{"authorization", "Bearer tok"}},
       std::nullopt},
      {CloudKind::Onedrive,
       "GET",
       "https://graph.microsoft.com/v1.0/me/drive/root/children?$top=200",
       {{"authorization", "Bearer tok"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ListingRecordingClient client;
    const CloudConfig connection = listing_connection(c.kind);
    const ListedEntries listed = run(list_storage_folder(connection, client, "", CancellationToken()));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), CloudErrorKind::ProtocolFailed);
    ASSERT_EQ(client.sent.size(), 1U);
    const common::http::Request& request = client.sent[0];
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.url, c.url);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : request.headers) headers.emplace_back(header.name, header.value);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(request.body, c.body);
  }
}

TEST_F(ListStorageFolder, NothingSentWhenCancelledOrNotAnHttpKind) {
  ListingRecordingClient client;
  CancellationToken cancelled;
  cancelled.cancel();
  const CloudConfig box = listing_connection(CloudKind::Box);
  const ListedEntries stopped = run(list_storage_folder(box, client, "", cancelled));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), CloudErrorKind::Cancelled);

  const CloudConfig ftp = listing_connection(CloudKind::Ftp);
  const ListedEntries refused = run(list_storage_folder(ftp, client, "/", CancellationToken()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CloudErrorKind::InvalidEndpoint);
  EXPECT_TRUE(client.sent.empty());
}

}  // namespace
}  // namespace brackmoor::cloud
