/*
 * Checks how a list of links becomes the text of one records file and back. stored_link and
 * link_text describe the same link, once as a value and once as JSON, so each direction can be
 * checked against the other. Input that breaks the syntax, the link form or the size limit is
 * refused as a whole with RecordsUnreadable. The size limit holds for both reading and writing.
 */
#include "cloud/records/links_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {
namespace {

// Only the id and the local path vary between links. A member added here must also appear in
// link_text, or the exact comparison fails.
CloudLink stored_link(std::string id) {
  CloudLink link;
  link.id = std::move(id);
  link.connection_id = "c";
  link.file = CloudEntry{"f", "n", false, 3, "", "", "", "", ""};
  link.chat_id = "ch";
  link.project_id = "p";
  link.project_path = "/p";
  link.mode = "reference";
  // Built from link.id because the parameter was moved from above and no longer has a dependable
  // value.
  link.local_path = "/t/" + link.id;
  link.base_hash = "h";
  link.name = "n";
  link.at = "1.000Z";
  return link;
}

std::string link_text(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","connectionId":"c","file":{"id":"f","name":"n","folder":false,"size":3,"revision":"","etag":"",)"
         R"("mime":"","modified":"","parent":""},"workingPath":null,"chatId":"ch","projectId":"p","projectPath":"/p",)"
         R"("mode":"reference","localPath":"/t/)" +
         std::string(id) + R"(","baseHash":"h","name":"n","at":"1.000Z","publishedAt":null,"localIdentity":null})";
}

// False for a successful read as well as for any other error kind, so a test cannot pass on the
// wrong failure.
bool is_records_unreadable(const std::expected<std::vector<CloudLink>, CloudError>& read) {
  return !read && read.error().kind() == CloudErrorKind::RecordsUnreadable;
}

TEST(LinksFile, IsWrittenAsOneCompactArrayAndReadBackInOrder) {
  // "b" comes before "a" to show that the list is neither sorted on writing nor on reading.
  const std::vector<CloudLink> links{stored_link("b"), stored_link("a")};
  auto text = cloud_links_text(links);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[" + link_text("b") + "," + link_text("a") + "]");
  auto read = cloud_links_from_text(*text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, links);
  EXPECT_EQ(cloud_links_text({}).value(), "[]");
}

// One bad element makes the whole text unreadable, whether it comes before or after a good link;
// the good link is not returned alone. A trailing comma, a second array, a cut-off link and a
// stray byte after the array are refused too.
TEST(LinksFile, TakesOneArrayWithWhiteSpaceAroundItAndNothingElse) {
  struct Case {
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"[]", true},
      {"[]\n", true},
      {" \t[ ]\r\n", true},
      {"[" + link_text("a") + "]", true},
      {"", false},
      {"[]x", false},
      {"[][]", false},
      {"{}", false},
      {"null", false},
      {"[" + link_text("a") + ",\"a string\"]", false},
      {"[\"a string\"," + link_text("a") + "]", false},
      {"[" + link_text("a") + ",5]", false},
      {"[" + link_text("a") + ",]", false},
      {"[" + link_text("a").substr(0, 20) + "]", false},
      {"[" + link_text("a") + "]\xff", false},
  };
  for (const Case& c : cases) {
    const auto read = cloud_links_from_text(c.text);
    if (c.read) {
      EXPECT_TRUE(read.has_value()) << c.text;
    } else {
      EXPECT_TRUE(is_records_unreadable(read)) << c.text;
    }
  }
  EXPECT_TRUE(cloud_links_from_text(" []\n").value().empty());
}

TEST(LinksFile, AMemberNamedTwiceKeepsItsLastValue) {
  std::string text = link_text("first");
  // Position 1 is just after the opening brace, so "ignored" comes before the real id and must
  // lose to it.
  text.insert(1, R"("id":"ignored",)");
  auto read = cloud_links_from_text("[" + text + "]");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().id, "first");
}

TEST(LinksFile, ReadsUpTo16MiBAndNotOneByteMore) {
  std::string text = "[" + link_text("a") + "]";
  // Pads with spaces, which are allowed after the array, so the text reaches the limit exactly and
  // still holds one link.
  text.resize(kCloudRecordFileLimit, ' ');
  auto at_limit = cloud_links_from_text(text);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 1u);
  // One more space leaves the JSON valid, so only the size can cause the refusal.
  text += ' ';
  EXPECT_TRUE(is_records_unreadable(cloud_links_from_text(text)));
}

TEST(LinksFile, RefusesToWriteMoreThan16MiB) {
  CloudLink link = stored_link("a");
  link.name.clear();
  // Measures the text with an empty name. Each 'x' then adds exactly one byte, since it needs no
  // escaping, so a name of limit minus base bytes lands on the limit. One more letter must fail.
  const std::size_t base = cloud_links_text({link}).value().size();
  link.name.assign(kCloudRecordFileLimit - base, 'x');
  auto at_limit = cloud_links_text({link});
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kCloudRecordFileLimit);
  link.name += 'x';
  auto over = cloud_links_text({link});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), CloudErrorKind::RecordsUnreadable);
}

TEST(LinksFile, AnExtraMemberOfANewerVersionSurvivesARewrite) {
  std::string text = link_text("a");
  // Inserts before the closing brace, which is the last character of the link's text.
  text.insert(text.size() - 1, R"(,"sync":{"state":"pending","tries":[1,2.5]})");
  auto read = cloud_links_from_text("[" + text + "]");
  ASSERT_TRUE(read.has_value());
  // Changing a known member shows that the text is built anew from the value and that "sync"
  // travels with the link. It comes out after "localIdentity", with its nested values and 2.5
  // unchanged.
  read->front().name = "renamed";
  auto rewritten = cloud_links_text(*read);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_TRUE(rewritten->ends_with(R"("localIdentity":null,"sync":{"state":"pending","tries":[1,2.5]}}])"))
      << *rewritten;
}

}  // namespace
}  // namespace brackmoor::cloud
