/*
 * Pins down the JSON form of a link and of the file entry and file identity nested in it. Most
 * tests parse text, convert it to a value and compare the value or the text written back. The
 * three forms differ in what they tolerate: a link keeps members it doesn't know, an entry drops
 * them, and an entry or identity may also be an array of values by position. Text is compared
 * exactly, so a change in member order or in how a missing value is written shows up here.
 */
#include "cloud/records/cloud_link.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brackmoor::cloud {
namespace {

using common::testing::parse;
using local::FileIdentity;

// Goes through the same conversion that the links file depends on, so member order is part of what
// is compared.
std::string link_json_text(const CloudLink& link) { return common::json::to_string(cloud_link_to_json(link)); }

// A whole link in its written form: every member set, two kept members.
constexpr std::string_view kWholeLink =
    R"({"id":"l1","connectionId":"c1","file":{"id":"f1","name":"a.txt","folder":false,"size":12,"revision":"r",)"
    R"("etag":"","mime":"text/plain","modified":"2024-01-02","parent":"p"},"workingPath":".brackmoor-cloud/l1/a.txt",)"
    R"("chatId":"chat","projectId":"p1","projectPath":"/proj","mode":"edit","localPath":"/proj/.brackmoor-cloud/l1/a.txt",)"
    R"("baseHash":"abc","name":"a.txt","at":"1700000000.005Z","publishedAt":"1700000100.250Z",)"
    R"("localIdentity":{"volume_serial":2049,"file_index":77},"alpha":true,"zeta":{"n":[1,{"x":null}],"s":"\u0001"}})";

// The fields a link needs, in their written order.
constexpr std::string_view kRequiredLinkMembers[] = {
    "id", "connectionId", "file", "chatId", "projectId", "projectPath", "mode", "localPath", "baseHash", "name"};

// Holds the ten required members and none of the optional ones. Each call parses a new object, so
// a test can erase or replace members without affecting another.
bj::object minimal_link() {
  return parse(R"({"id":"l","connectionId":"c","file":{"id":"f","name":"n"},"chatId":"ch","projectId":"p",)"
               R"("projectPath":"/p","mode":"reference","localPath":"/t/l","baseHash":"h","name":"n"})")
      .as_object();
}

// The input reverses or mixes the members at the top level and inside "file" and "localIdentity".
// Unknown members "alpha" and "zeta" sit among the known ones and must come out after them.
TEST(CloudLinkForm, IsWrittenInTableOrderWhateverTheOrderItWasReadIn) {
  const std::string shuffled =
      R"({"zeta":{"n":[1,{"x":null}],"s":"\u0001"},"localIdentity":{"file_index":77,"volume_serial":2049},)"
      R"("name":"a.txt","baseHash":"abc","publishedAt":"1700000100.250Z","at":"1700000000.005Z",)"
      R"("localPath":"/proj/.brackmoor-cloud/l1/a.txt","mode":"edit","alpha":true,"projectPath":"/proj",)"
      R"("projectId":"p1","chatId":"chat","workingPath":".brackmoor-cloud/l1/a.txt",)"
      R"("file":{"parent":"p","modified":"2024-01-02","mime":"text/plain","etag":"","revision":"r","size":12,)"
      R"("folder":false,"name":"a.txt","id":"f1"},"connectionId":"c1","id":"l1"})";
  auto link = cloud_link_from_json(parse(shuffled));
  ASSERT_TRUE(link.has_value()) << link.error().message;
  EXPECT_EQ(link_json_text(*link), kWholeLink);
  EXPECT_EQ(link->kept.size(), 2u);
  EXPECT_EQ(link->at, "1700000000.005Z");
  ASSERT_TRUE(link->local_identity.has_value());
  // Matched by name: file_index comes first in the input, yet 2049 must land in the volume serial.
  EXPECT_EQ(*link->local_identity, (FileIdentity{2049, 77, std::nullopt}));

  auto again = cloud_link_from_json(parse(kWholeLink));
  ASSERT_TRUE(again.has_value());
  // Two links read from differently ordered text are equal, so input order leaves no trace in the
  // value.
  EXPECT_EQ(*again, *link);
}

// By first byte the order is Z (5a), _ (5f), a (61), then c3. Sorting that ignored case would put
// "Zed" last of the ASCII names.
TEST(CloudLinkForm, KeptMembersAreWrittenInAscendingByteOrderAfterTheTable) {
  bj::object object = minimal_link();
  object["\xc3\xa9"] = 1;
  object["Zed"] = 2;
  object["a"] = bj::array{3};
  object["_"] = nullptr;
  auto link = cloud_link_from_json(object);
  ASSERT_TRUE(link.has_value()) << link.error().message;
  const std::string text = link_json_text(*link);
  // The non-ASCII name sits in an ordinary literal between two raw ones, because raw strings do
  // not process the \x escapes.
  EXPECT_TRUE(text.ends_with(R"("localIdentity":null,"Zed":2,"_":null,"a":[3],")"
                             "\xc3\xa9"
                             R"(":1})"))
      << text;
}

// The link's own members win over kept ones with the same name. If both were written, a reader
// that takes the last value, as cloud_links_from_text does, would turn this link's mode from
// "reference" into "edit".
TEST(CloudLinkForm, AKeptMemberNamedLikeATableMemberIsNeverWrittenTwice) {
  auto link = cloud_link_from_json(minimal_link());
  ASSERT_TRUE(link.has_value());
  // Placed in the map directly, since reading would store these names in the link's own members.
  link->kept.emplace("id", "shadow");
  link->kept.emplace("mode", "edit");
  const std::string text = link_json_text(*link);
  EXPECT_EQ(text.find("shadow"), std::string::npos) << text;
  auto again = cloud_link_from_json(common::testing::parse(text));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, "l");
  EXPECT_EQ(again->mode, "reference");
  EXPECT_TRUE(again->kept.empty());
}

// "at" differs from the other optional members: when absent it is written as empty text, and an
// explicit null for it is refused. For "workingPath", "publishedAt" and "localIdentity", absent
// and null read the same and are written as null.
TEST(CloudLinkForm, AbsentOptionalMembersAreWrittenAsNullAndAtAsEmptyText) {
  auto link = cloud_link_from_json(minimal_link());
  ASSERT_TRUE(link.has_value()) << link.error().message;
  EXPECT_EQ(link_json_text(*link),
            R"({"id":"l","connectionId":"c","file":{"id":"f","name":"n","folder":false,"size":0,"revision":"",)"
            R"("etag":"","mime":"","modified":"","parent":""},"workingPath":null,"chatId":"ch","projectId":"p",)"
            R"("projectPath":"/p","mode":"reference","localPath":"/t/l","baseHash":"h","name":"n","at":"",)"
            R"("publishedAt":null,"localIdentity":null})");

  bj::object nulls = minimal_link();
  nulls["workingPath"] = nullptr;
  nulls["publishedAt"] = nullptr;
  nulls["localIdentity"] = nullptr;
  auto read = cloud_link_from_json(nulls);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, *link);
}

TEST(CloudLinkForm, EachRequiredMemberIsNeededAndTheFirstMissingOneIsNamed) {
  for (std::string_view name : kRequiredLinkMembers) {
    bj::object object = minimal_link();
    object.erase(name);
    auto read = cloud_link_from_json(object);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().message, "missing field `" + std::string(name) + "`");
  }
  // With two members gone, the message names "chatId" although "name" was erased first: the order
  // of the table decides, not the order of removal.
  bj::object object = minimal_link();
  object.erase("name");
  object.erase("chatId");
  EXPECT_EQ(cloud_link_from_json(object).error().message, "missing field `chatId`");
}

// Each case starts from a valid link and replaces or adds one member, so a refusal can only come
// from that member. The bad value may also lie deeper, as with a negative file index or a negative
// size in "file".
TEST(CloudLinkForm, RefusesNullAndOtherTypesWhereTheTableDoesNotAllowThem) {
  struct Case {
    std::string_view member;
    std::string_view value;
  };
  const Case refused[] = {
      {"id", "null"},
      {"connectionId", "1"},
      {"file", "null"},
      {"file", "\"f\""},
      {"file", "[\"f\"]"},
      {"chatId", "null"},
      {"projectId", "{}"},
      {"projectPath", "true"},
      {"mode", "null"},
      {"localPath", "[]"},
      {"baseHash", "null"},
      {"name", "null"},
      {"at", "null"},
      {"at", "1700000000"},
      {"workingPath", "5"},
      {"publishedAt", "false"},
      {"localIdentity", "\"x\""},
      {"localIdentity", "{\"file_index\":-1}"},
      {"file", "{\"id\":\"f\",\"name\":\"n\",\"size\":-1}"},
  };
  for (const Case& c : refused) {
    bj::object object = minimal_link();
    // The value column is JSON text, so "\"f\"" becomes a string and "[]" an array.
    object[c.member] = parse(c.value);
    EXPECT_FALSE(cloud_link_from_json(object).has_value()) << c.member << " " << c.value;
  }
  for (std::string_view text : {"[]", "\"l\"", "null", "3"})
    EXPECT_FALSE(cloud_link_from_json(parse(text)).has_value());
}

// Reading does not check the mode. "Edit" survives unchanged, but edit_working_copy and
// is_chat_reference_link compare exactly, so such a link counts as neither kind.
TEST(CloudLinkForm, KeepsAnyModeTextAsItIs) {
  bj::object object = minimal_link();
  object["mode"] = "Edit";
  auto link = cloud_link_from_json(object);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->mode, "Edit");
  EXPECT_NE(link_json_text(*link).find(R"("mode":"Edit")"), std::string::npos);
}

// Only "id" and "name" are needed; the rest fall back to false, 0 or empty text. Unlike a link, an
// entry has nowhere to keep "extra", so that member is lost once the entry is written again.
TEST(CloudEntryForm, DefaultsMissingMembersAndDropsUnknownOnesOnTheNextWrite) {
  auto entry = cloud_entry_from_json(parse(R"({"name":"n","id":"f","extra":{"a":1},"folder":true})"));
  ASSERT_TRUE(entry.has_value()) << entry.error().message;
  EXPECT_EQ(
      common::json::to_string(cloud_entry_to_json(*entry)),
      R"({"id":"f","name":"n","folder":true,"size":0,"revision":"","etag":"","mime":"","modified":"","parent":""})");
  // The largest unsigned 64-bit number must arrive exactly; passing it through a double would
  // round it.
  auto largest = cloud_entry_from_json(parse(R"({"id":"f","name":"n","size":18446744073709551615})"));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size, UINT64_MAX);
}

// An optional member may be left out but may not be null, so absent and null are different things
// here.
TEST(CloudEntryForm, RefusesNullForEveryMemberAndNumbersThatAreNotUnsignedIntegers) {
  for (std::string_view member : {"id", "name", "folder", "size", "revision", "etag", "mime", "modified", "parent"}) {
    bj::object object = parse(R"({"id":"f","name":"n"})").as_object();
    object[member] = nullptr;
    EXPECT_FALSE(cloud_entry_from_json(object).has_value()) << member;
  }
  // "1e3" is a whole number in value but not written as an integer, so it is refused.
  // 18446744073709551616 is one more than 64 bits can hold.
  for (std::string_view size : {"-1", "1.5", "1e3", "\"3\"", "18446744073709551616", "true"}) {
    const std::string text = R"({"id":"f","name":"n","size":)" + std::string(size) + "}";
    EXPECT_FALSE(cloud_entry_from_json(parse(text)).has_value()) << size;
  }
  EXPECT_FALSE(cloud_entry_from_json(parse(R"({"id":"f"})")).has_value());
  EXPECT_FALSE(cloud_entry_from_json(parse(R"({"name":"n"})")).has_value());
  EXPECT_FALSE(cloud_entry_from_json(parse(R"("f")")).has_value());
}

// Values are taken by position, in the order in which the members are written. Two are enough, as
// only the id and name are required, and nine is the maximum. A null does not stand for a default:
// ["f","n",null] is refused, while ["f","n"] is read.
TEST(CloudEntryForm, TheArrayOfValuesInOrderIsReadToo) {
  struct Case {
    std::string_view text;
    bool read;
  };
  const Case cases[] = {
      {R"(["f","n"])", true},
      {R"(["f","n",true,5,"r","e","m","t","p"])", true},
      {R"(["f","n",true,5,"r","e","m","t","p","more"])", false},
      {R"(["f"])", false},
      {R"([])", false},
      {R"([1,"n"])", false},
      {R"(["f","n",null])", false},
      {R"(["f","n",false,-5])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_entry_from_json(parse(c.text)).has_value(), c.read) << c.text;
  auto full = cloud_entry_from_json(parse(R"(["f","n",true,5,"r","e","m","t","p"])"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (CloudEntry{"f", "n", true, 5, "r", "e", "m", "t", "p"}));
}

// "createdNs" and "created_ns" fill the same value, and having both is an error even if one is
// null. Otherwise null or a missing member means no value, and unknown members are ignored. The
// array form takes up to three values by position, and an empty one gives an identity with nothing
// set. 2.0 is refused because it is not written as an integer.
TEST(FileIdentityForm, ReadsBothNamesOfTheCreationTimeButRefusesThemTogether) {
  struct Case {
    std::string_view text;
    std::optional<FileIdentity> identity;
  };
  const Case cases[] = {
      {"{}", FileIdentity{}},
      {R"({"volume_serial":1,"file_index":2})", FileIdentity{1, 2, std::nullopt}},
      {R"({"created_ns":5})", FileIdentity{std::nullopt, std::nullopt, 5}},
      {R"({"createdNs":5,"other":"x"})", FileIdentity{std::nullopt, std::nullopt, 5}},
      {R"({"volume_serial":null,"file_index":3,"createdNs":null})", FileIdentity{std::nullopt, 3, std::nullopt}},
      {R"({"volume_serial":18446744073709551615,"file_index":0})", FileIdentity{UINT64_MAX, 0, std::nullopt}},
      {R"({"createdNs":5,"created_ns":5})", std::nullopt},
      {R"({"createdNs":null,"created_ns":5})", std::nullopt},
      {R"({"createdNs":18446744073709551616})", std::nullopt},
      {R"({"file_index":-2})", std::nullopt},
      {R"({"file_index":2.0})", std::nullopt},
      {R"({"volume_serial":"1"})", std::nullopt},
      {R"([])", FileIdentity{}},
      {R"([1,2])", FileIdentity{1, 2, std::nullopt}},
      {R"([null,2,3])", FileIdentity{std::nullopt, 2, 3}},
      {R"([1,2,3,4])", std::nullopt},
      {R"(["1"])", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = file_identity_from_json(parse(c.text));
    // Stops the test on a mismatch, so the comparison below dereferences c.identity only when it
    // holds a value.
    ASSERT_EQ(read.has_value(), c.identity.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.identity) << c.text;
    }
  }
  EXPECT_EQ(file_identity_from_json(parse(R"({"createdNs":5,"created_ns":5})")).error().message,
            "duplicate field `createdNs`");
}

// A value that is not set is left out altogether, whereas the link writes null for its own missing
// members. An empty identity therefore becomes {}, which still reads back as the same identity.
TEST(FileIdentityForm, WritesOnlyTheMembersThatHaveAValueAndTheCreationTimeUnderItsOwnName) {
  struct Case {
    FileIdentity identity;
    std::string_view text;
  };
  const Case cases[] = {
      {FileIdentity{}, "{}"},
      {FileIdentity{1, 2, std::nullopt}, R"({"volume_serial":1,"file_index":2})"},
      {FileIdentity{std::nullopt, 9, 5}, R"({"file_index":9,"createdNs":5})"},
      {FileIdentity{UINT64_MAX, UINT64_MAX, UINT64_MAX},
       R"({"volume_serial":18446744073709551615,"file_index":18446744073709551615,"createdNs":18446744073709551615})"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::json::to_string(file_identity_to_json(c.identity)), c.text);
  // The second name is accepted only on reading: 42 read from "created_ns" is written as
  // "createdNs", so a rewrite settles on one name.
  auto alias = file_identity_from_json(parse(R"({"created_ns":42})"));
  ASSERT_TRUE(alias.has_value());
  EXPECT_EQ(common::json::to_string(file_identity_to_json(*alias)), R"({"createdNs":42})");
}

}  // namespace
}  // namespace brackmoor::cloud
