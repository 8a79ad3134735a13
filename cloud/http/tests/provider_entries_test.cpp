#include "cloud/http/provider_entries.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {
namespace {

namespace bj = boost::json;

bj::value item_of(std::string_view json) {
  auto parsed = common::json::parse(json);
  if (!parsed) throw std::runtime_error("test JSON does not parse: " + std::string(json));
  return *parsed;
}

struct ItemCase {
  std::string_view item;
  CloudEntry entry;
};

void expect_entries(CloudKind kind, const std::vector<ItemCase>& cases) {
  for (const ItemCase& c : cases) {
    EXPECT_EQ(entry_from_provider_item(kind, item_of(c.item)), c.entry) << cloud_kind_name(kind) << ": " << c.item;
  }
}

CloudEntry entry_with(std::string id, std::string name, bool folder, std::uint64_t size, std::string revision,
                      std::string etag, std::string mime, std::string modified) {
  return CloudEntry{std::move(id),   std::move(name),     folder, size, std::move(revision), std::move(etag),
                    std::move(mime), std::move(modified), ""};
}

TEST(ProviderEntries, Dropbox) {
  expect_entries(
      CloudKind::Dropbox,
      {
          {R"({".tag":"folder","name":"Reports","path_lower":"/reports","id":"id:a1"})",
           entry_with("/reports", "Reports", true, 0, "", "", "", "")},
          {R"({".tag":"file","name":"Q1.txt","id":"id:b2","size":42,"rev":"015f","server_modified":"2024-01-02T03:04:05Z"})",
           entry_with("id:b2", "Q1.txt", false, 42, "015f", "", "", "2024-01-02T03:04:05Z")},
          // A path that is not a string is an empty id, never the "id".
          {R"({"path_lower":7,"id":"id:c3","name":"x"})", entry_with("", "x", false, 0, "", "", "", "")},
          {R"({".tag":"Folder","name":1,"rev":5,"size":"9"})", entry_with("", "", false, 9, "", "", "", "")},
          {R"({})", CloudEntry{}},
      });
}

TEST(ProviderEntries, GoogleDrive) {
  expect_entries(
      CloudKind::Gdrive,
      {
          {R"({"id":"f1","name":"Docs","mimeType":"application/vnd.google-apps.folder","modifiedTime":"t1"})",
           entry_with("f1", "Docs", true, 0, "t1", "", "application/vnd.google-apps.folder", "t1")},
          {R"({"id":"f2","name":"a.txt","mimeType":"text/plain","size":"1234","version":"17","modifiedTime":"t2"})",
           entry_with("f2", "a.txt", false, 1234, "17", "", "text/plain", "t2")},
          {R"({"id":"f3","size":"12a","version":"","modifiedTime":"t3"})",
           entry_with("f3", "", false, 0, "t3", "", "", "t3")},
          {R"({"id":"f4","size":"+7","version":5})", entry_with("f4", "", false, 7, "5", "", "", "")},
          {R"({"id":"f5","version":null,"modifiedTime":"t5"})", entry_with("f5", "", false, 0, "null", "", "", "t5")},
          {R"({"id":"f6","version":{"a":[1,true]}})", entry_with("f6", "", false, 0, R"({"a":[1,true]})", "", "", "")},
          {R"({"id":"f7","mimeType":"APPLICATION/VND.GOOGLE-APPS.FOLDER"})",
           entry_with("f7", "", false, 0, "", "", "APPLICATION/VND.GOOGLE-APPS.FOLDER", "")},
      });
}

TEST(ProviderEntries, Box) {
  expect_entries(CloudKind::Box, {
                                     {R"({"type":"folder","id":"11","name":"Team","etag":"0","modified_at":"m1"})",
                                      entry_with("11", "Team", true, 0, "0", "0", "", "m1")},
                                     {R"({"type":"file","id":"12","name":"b.bin","size":99,"etag":"","sha1":"ab12"})",
                                      entry_with("12", "b.bin", false, 99, "ab12", "ab12", "", "")},
                                     {R"({"type":"file","id":"13","etag":3,"sha1":"cd34"})",
                                      entry_with("13", "", false, 0, "cd34", "cd34", "", "")},
                                     {R"({"type":"web_link","id":14})", entry_with("", "", false, 0, "", "", "", "")},
                                 });
}

TEST(ProviderEntries, OneDrive) {
  expect_entries(
      CloudKind::Onedrive,
      {
          {R"({"id":"A!1","name":"Pics","folder":{"childCount":2},"eTag":"\"{E1},1\"","lastModifiedDateTime":"m"})",
           entry_with("A!1", "Pics", true, 0, "\"{E1},1\"", "\"{E1},1\"", "", "m")},
          {R"({"id":"A!2","name":"n","folder":null})", entry_with("A!2", "n", true, 0, "", "", "", "")},
          {R"({"id":"A!3","name":"f.docx","file":{"mimeType":"x"},"size":5})",
           entry_with("A!3", "f.docx", false, 5, "", "", "", "")},
      });
}

TEST(ProviderEntries, SizeRules) {
  struct Case {
    std::string_view size;
    std::uint64_t value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"-3", 0},
      {"2.5", 0},
      {"1e3", 0},
      {R"("1234")", 1234},
      {R"("+7")", 7},
      {R"("")", 0},
      {R"("+")", 0},
      {R"("-1")", 0},
      {R"("++1")", 0},
      {R"(" 1")", 0},
      {R"("18446744073709551616")", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
  };
  for (const Case& c : cases) {
    const std::string item = std::string(R"({"size":)") + std::string(c.size) + "}";
    EXPECT_EQ(entry_from_provider_item(CloudKind::Box, item_of(item)).size, c.value) << c.size;
  }
}

TEST(ProviderEntries, ItemsThatAreNotObjectsAreEmptyEntries) {
  for (const CloudKind kind : {CloudKind::Dropbox, CloudKind::Gdrive, CloudKind::Box, CloudKind::Onedrive}) {
    for (const std::string_view item : {"null", "\"x\"", "[{\"id\":\"a\"}]", "3"}) {
      EXPECT_EQ(entry_from_provider_item(kind, item_of(item)), CloudEntry{}) << cloud_kind_name(kind) << item;
    }
  }
}

TEST(PageEntries, TakesTheKindsArrayInOrder) {
  struct Case {
    CloudKind kind;
    std::string_view page;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {CloudKind::Dropbox, R"({"entries":[{"id":"b"},{"id":"a"},7,{"id":"c"}],"cursor":"x"})", {"b", "a", "", "c"}},
      {CloudKind::Dropbox, R"({"entries":[]})", {}},
      {CloudKind::Gdrive, R"({"files":[{"id":"1"},{"id":"2"}],"nextPageToken":"t"})", {"1", "2"}},
      {CloudKind::Box, R"({"entries":[{"id":"9"}],"total_count":1})", {"9"}},
      {CloudKind::Onedrive,
       R"({"value":[{"id":"x"},{"id":"y"},{"id":"z"},{"id":"w"},{"id":"v"}]})",
       {"x", "y", "z", "w", "v"}},
  };
  for (const Case& c : cases) {
    const auto entries = page_entries(c.kind, item_of(c.page).as_object());
    ASSERT_TRUE(entries) << c.page;
    std::vector<std::string> ids;
    for (const CloudEntry& entry : *entries) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids) << c.page;
  }
}

TEST(PageEntries, RefusesPagesWithoutTheArray) {
  struct Case {
    CloudKind kind;
    std::string_view page;
  };
  const std::vector<Case> cases = {
      {CloudKind::Dropbox, R"({"entries":{"id":"a"}})"},
      {CloudKind::Dropbox, R"({"files":[]})"},
      {CloudKind::Gdrive, R"({"entries":[]})"},
      {CloudKind::Box, R"({"entries":null})"},
      {CloudKind::Onedrive, R"({"Value":[]})"},
      {CloudKind::Ftp, R"({"entries":[]})"},
      {CloudKind::Sftp, R"({"entries":[]})"},
  };
  for (const Case& c : cases) {
    const auto entries = page_entries(c.kind, item_of(c.page).as_object());
    ASSERT_FALSE(entries) << c.page;
    EXPECT_EQ(fmt_cloud_error(entries.error()), "The cloud response could not be decoded.") << c.page;
  }
}

TEST(PageEntries, RefusesMoreItemsThanAllowedBeforeMappingThem) {
  const bj::object page = item_of(R"({"entries":[{},{},{}]})").as_object();
  EXPECT_EQ(page_entries(CloudKind::Dropbox, page, 3).value().size(), 3u);
  const auto refused = page_entries(CloudKind::Dropbox, page, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CloudErrorKind::FileTooLarge);
}

}  // namespace
}  // namespace brackmoor::cloud
