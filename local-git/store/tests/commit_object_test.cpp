/*
 * Holds the commit code to git's own behaviour and to fixed error texts. One test encodes commits,
 * stores them, and lets git build the same commits from the same input, so ids and bytes must
 * agree; it then parses each payload back. The table tests need no repository: they hand
 * encode_commit, parse_commit, parse_signature and parse_object_id mostly flawed inputs and
 * compare the displayed error word for word. Where an input has two flaws, the expected text also
 * fixes which check runs first, so reordering checks in the code can break a row.
 */
#include "local-git/store/commit_object.h"

#include <gtest/gtest.h>

#include "local-git/store/loose_object.h"
#include "local-git/store/tests/support/git_oracle.h"

namespace brackmoor::local_git {
namespace {

using testing::chomp;
using testing::ScratchStore;

// A commit description that encode_commit accepts as it stands, so a test that changes one field
// knows which field caused a refusal. The offset is in minutes: 330 is 5 * 60 + 30, which git
// writes as +0530.
CommitInfo sample_info() {
  CommitInfo info;
  info.author_name = "Wren Hollow";
  info.author_email = "wren@example.test";
  info.message = "Checkpoint\n\nSecond paragraph.\n";
  info.time = 1'700'000'000;
  info.tz_offset = 330;
  return info;
}

// Gives git the same name, email and date for author and committer, because CommitInfo carries a
// single identity for both. Without the committer variables git would take that half from its own
// configuration and clock, and the ids could not match. The date is passed as text of the form
// "@seconds zone", which git reads without guessing a format.
std::vector<std::string> identity_env(const CommitInfo& info, const std::string& date) {
  return {"GIT_AUTHOR_NAME=" + info.author_name,       "GIT_AUTHOR_EMAIL=" + info.author_email,
          "GIT_AUTHOR_DATE=" + date,                   "GIT_COMMITTER_NAME=" + info.author_name,
          "GIT_COMMITTER_EMAIL=" + info.author_email, "GIT_COMMITTER_DATE=" + date};
}

// Each round encodes and stores a commit, has git make the same one, then parses the payload back.
// The rounds depend on each other: the commit of one is the parent of the next.
TEST(CommitObject, CommitsAreTheOnesGitWritesAndReads) {
  ScratchStore store;
  // The empty tree has to be in the store first, since commit-tree refuses a tree id it cannot
  // find and fsck follows the link from each commit.
  const ObjectId tree = *write_object(store.objects(), "tree", "");
  struct Case {
    // Time and offset appear twice in a row, as numbers for encode_commit and as text for git in
    // git_date, and the two must be changed together: -330 goes with -0530.
    std::int64_t time;
    std::int16_t offset;
    const char* git_date;
    const char* message;
  };
  // The rows cover a usual message, time zero with a negative offset and no final line feed, and a
  // message whose first line is empty.
  const Case cases[] = {
      {1'700'000'000, 330, "@1700000000 +0530", "Checkpoint\n\nSecond paragraph.\n"},
      {0, -330, "@0 -0530", "no line end"},
      {86'400, 0, "@86400 +0000", "\nstarts with a line feed\n"},
  };
  // Empty in the first round, which therefore makes a root commit; afterwards it holds the
  // previous round's id.
  std::optional<ObjectId> parent;
  // Newest id first, as rev-list prints them. The commit times run 1,700,000,000, then 0, then
  // 86,400, but in a single line of history a parent is reached only through its child, so these
  // times do not disturb the order.
  std::string chain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.git_date);
    CommitInfo info = sample_info();
    info.time = c.time;
    info.tz_offset = c.offset;
    info.message = c.message;
    auto payload = encode_commit(tree, parent, info);
    ASSERT_TRUE(payload) << payload.error().display();
    auto id = write_object(store.objects(), "commit", *payload);
    ASSERT_TRUE(id) << id.error().display();
    std::vector<std::string> args = {"commit-tree", object_id_hex(tree)};
    if (parent) args.insert(args.end(), {"-p", object_id_hex(*parent)});
    // The id is a hash over the object's header and payload, so equal ids mean that git built the
    // same bytes, down to the message's missing or present last line feed.
    EXPECT_EQ(chomp(store.git(args, std::string(c.message), identity_env(info, c.git_date))), object_id_hex(*id));
    // For a commit, cat-file -p prints the stored payload unchanged, so it can be compared without
    // any parsing.
    EXPECT_EQ(store.git({"cat-file", "-p", object_id_hex(*id)}), *payload);

    auto record = parse_commit(*id, *payload);
    ASSERT_TRUE(record) << record.error().display();
    EXPECT_EQ(record->id, *id);
    EXPECT_EQ(record->tree, tree);
    EXPECT_EQ(record->parent, parent);
    EXPECT_EQ(record->author, (Signature{info.author_name, info.author_email, c.time, c.offset}));
    EXPECT_EQ(record->message, c.message);
    // The summary is the message up to its first line feed. For "no line end" find returns npos
    // and substr yields the whole text; for the message that starts with a line feed it returns 0
    // and the summary is empty.
    EXPECT_EQ(record->summary, std::string(c.message).substr(0, std::string(c.message).find('\n')));
    parent = *id;
    chain = object_id_hex(*id) + "\n" + chain;
  }
  // No ref points at the last commit, so without --no-dangling fsck would list it as dangling.
  store.git({"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(store.git({"rev-list", object_id_hex(*parent)}), chain);
}

// Each row spoils a fresh copy of the valid sample and names the exact refusal. The row with a bad
// name and a bad email expects the name's error, which fixes that the name is checked first.
TEST(CommitObject, NewCommitInfoIsCheckedInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what a row
    // needs has to be written inside its lambda.
    void (*change)(CommitInfo&);
    const char* display;  // empty: accepted
  };
  // Limits are tested on both sides: 512 bytes of name pass and 513 fail, 65,536 bytes of message
  // pass and 65,537 fail, an offset of -1439 passes and -1440 fails. Whitespace at the ends
  // includes Unicode spaces (U+00A0, U+3000), and "\xc2\x85" is the UTF-8 form of the control
  // U+0085. The NUL row passes the length 3 to std::string, since otherwise the text would end at
  // "a" and be accepted.
  const Case cases[] = {
      {"empty name", [](CommitInfo& i) { i.author_name = ""; },
       "invalid local Git input: author name is empty, too long, or contains a header delimiter"},
      {"name of 513 bytes", [](CommitInfo& i) { i.author_name = std::string(513, 'n'); },
       "invalid local Git input: author name is empty, too long, or contains a header delimiter"},
      {"name of 512 bytes", [](CommitInfo& i) { i.author_name = std::string(512, 'n'); }, ""},
      {"name with <", [](CommitInfo& i) { i.author_name = "a<b"; },
       "invalid local Git input: author name is empty, too long, or contains a header delimiter"},
      {"name with a C1 control", [](CommitInfo& i) { i.author_name = "a\xc2\x85z"; },
       "invalid local Git input: author name is empty, too long, or contains a header delimiter"},
      {"name with DEL", [](CommitInfo& i) { i.author_name = "a\x7fz"; },
       "invalid local Git input: author name is empty, too long, or contains a header delimiter"},
      {"name and email both bad: name first", [](CommitInfo& i) { i.author_name = "\n"; i.author_email = ">"; },
       "invalid local Git input: author name is empty, too long, or contains a header delimiter"},
      {"email with >", [](CommitInfo& i) { i.author_email = "a>b"; },
       "invalid local Git input: author email is empty, too long, or contains a header delimiter"},
      {"email with a tab", [](CommitInfo& i) { i.author_email = "a\tb"; },
       "invalid local Git input: author email is empty, too long, or contains a header delimiter"},
      {"name ending in a space", [](CommitInfo& i) { i.author_name = "Wren "; },
       "invalid local Git input: author fields cannot have surrounding whitespace"},
      {"email starting with a no-break space", [](CommitInfo& i) { i.author_email = "\xc2\xa0w@x"; },
       "invalid local Git input: author fields cannot have surrounding whitespace"},
      {"email ending in an ideographic space", [](CommitInfo& i) { i.author_email = "w@x\xe3\x80\x80"; },
       "invalid local Git input: author fields cannot have surrounding whitespace"},
      {"empty message", [](CommitInfo& i) { i.message = ""; },
       "invalid local Git input: commit message is empty or exceeds the supported format"},
      {"message with CR", [](CommitInfo& i) { i.message = "a\r\n"; },
       "invalid local Git input: commit message is empty or exceeds the supported format"},
      {"message with NUL", [](CommitInfo& i) { i.message = std::string("a\0b", 3); },
       "invalid local Git input: commit message is empty or exceeds the supported format"},
      {"message of 65,537 bytes", [](CommitInfo& i) { i.message = std::string(65'537, 'm'); },
       "invalid local Git input: commit message is empty or exceeds the supported format"},
      {"message of 65,536 bytes", [](CommitInfo& i) { i.message = std::string(65'536, 'm'); }, ""},
      {"offset 1440", [](CommitInfo& i) { i.tz_offset = 1440; },
       "invalid local Git input: timezone offset is outside the supported range"},
      {"offset -1440", [](CommitInfo& i) { i.tz_offset = -1440; },
       "invalid local Git input: timezone offset is outside the supported range"},
      {"offset -1439", [](CommitInfo& i) { i.tz_offset = -1439; }, ""},
  };
  // This tree is stored nowhere, and the rows with an empty display still succeed: encode_commit
  // uses the id only as a value and does not look the object up.
  const ObjectId tree = *parse_object_id(std::string(40, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommitInfo info = sample_info();
    c.change(info);
    auto encoded = encode_commit(tree, std::nullopt, info);
    if (std::string(c.display).empty()) {
      EXPECT_TRUE(encoded) << encoded.error().display();
    } else {
      // ASSERT leaves the test at once, so error() is not asked of a result that holds a value.
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().display(), c.display);
    }
  }
}

// Feeds parse_commit hand-written payloads. The stored form can be damaged in ways encode_commit
// would not produce, so the errors are separate: "corrupt" for broken data and "unsupported" for
// things git allows but this store does not, such as merges and signatures.
TEST(CommitObject, StoredCommitsAreCheckedInOrder) {
  const std::string tree = "tree " + std::string(40, 'a') + "\n";
  const std::string parent = "parent " + std::string(40, 'b') + "\n";
  // Used for both author and committer, because a commit whose two identities differ is refused.
  const std::string ident = "W <w@x> 5 +0100";
  // Ends in a line feed, so adding one more "\n" makes the blank line between headers and message.
  const std::string people = "author " + ident + "\ncommitter " + ident + "\n";
  struct Case {
    const char* what;
    std::string payload;
    const char* display;
  };
  // Several rows depend on check order. "tree \xff" is also a bad object id, yet the UTF-8 error
  // wins. "tree" without a space does not count as a tree header at all and is reported as
  // unknown. In "bad identity" the zone is missing, so "5" is taken for the zone and "<w@x>" for
  // the time, which is why the error names the timestamp.
  const Case cases[] = {
      {"too large", tree + people + "\n" + std::string(kMaxCommitPayload, 'm'),
       "local Git limit exceeded: commit object exceeds the size limit"},
      {"no separator", tree + people, "corrupt local Git data: commit has no header/message separator"},
      {"one byte", "\n", "corrupt local Git data: commit has no header/message separator"},
      {"headers not UTF-8", "tree \xff\n" + people + "\nm", "corrupt local Git data: commit headers are not UTF-8"},
      {"message not UTF-8", tree + people + "\n\xff", "unsupported local Git data: non-UTF-8 commit messages are unsupported"},
      {"empty message", tree + people + "\n", "corrupt local Git data: commit message is invalid or too large"},
      {"message with CR", tree + people + "\nm\r\n", "corrupt local Git data: commit message is invalid or too large"},
      {"two trees", tree + tree + people + "\nm", "corrupt local Git data: commit has multiple tree headers"},
      {"two parents", tree + parent + parent + people + "\nm", "unsupported local Git data: merge commits are not supported"},
      {"two authors", tree + "author " + ident + "\n" + people + "\nm",
       "corrupt local Git data: commit has multiple author headers"},
      {"two committers", tree + people + "committer " + ident + "\n\nm",
       "corrupt local Git data: commit has multiple committer headers"},
      {"gpgsig", tree + people + "gpgsig -----BEGIN\n\nm", "unsupported local Git data: unknown commit header is not supported"},
      {"bare tree word", "tree\n" + people + "\nm", "unsupported local Git data: unknown commit header is not supported"},
      {"short tree id", "tree abc\n" + people + "\nm", "corrupt local Git data: commit contains an invalid object ID"},
      {"bad parent id", tree + "parent " + std::string(40, 'g') + "\n" + people + "\nm",
       "corrupt local Git data: commit contains an invalid object ID"},
      {"no tree", people + "\nm", "corrupt local Git data: commit has no tree"},
      {"no author", tree + "committer " + ident + "\n\nm", "corrupt local Git data: commit has no author"},
      {"no committer", tree + "author " + ident + "\n\nm", "corrupt local Git data: commit has no committer"},
      {"committer differs in the timezone only", tree + "author " + ident + "\ncommitter W <w@x> 5 +0000\n\nm",
       "unsupported local Git data: separate author and committer identities are not supported"},
      {"bad identity", tree + "author W <w@x> 5\ncommitter " + ident + "\n\nm",
       "corrupt local Git data: identity timestamp is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A default id is enough here: parse_commit does not compare it with the payload, as the
    // reordered commit below is accepted with the same one. Matching bytes to an id is left to
    // decode_object.
    auto parsed = parse_commit(ObjectId{}, c.payload);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
  // Header order is free and a CR before a header's line feed is dropped.
  auto reordered = parse_commit(ObjectId{}, people + parent + "tree " + std::string(40, 'A') + "\r\n\nm\n");
  // Only the tree header ends in CR; the blank line after it must be a bare line feed, because the
  // separator is "\n\n". A CR in the message is still refused, as a row above shows.
  ASSERT_TRUE(reordered) << reordered.error().display();
  // The header spells the id with capital A, so hex digits of either case are read and lower case
  // is what comes out.
  EXPECT_EQ(object_id_hex(reordered->tree), std::string(40, 'a'));
  EXPECT_EQ(object_id_hex(*reordered->parent), std::string(40, 'b'));
  EXPECT_EQ(reordered->message, "m\n");
  EXPECT_EQ(reordered->summary, "m");
}

// The expected errors fit a reading from the right: the zone follows the last space, the time the
// space before it, and the rest is name and email. That leaves spaces inside a name alone.
TEST(CommitObject, SignaturesAreReadByTheirRules) {
  struct Case {
    const char* text;
    // Holds only the end of the text; the comparison below puts the "corrupt" prefix in front.
    const char* error;  // empty: accepted
    Signature expected;
  };
  // Of the accepted rows, -0000 gives offset 0, -0530 gives -(5 * 60 + 30) = -330, and "  W  <"
  // keeps every space of the name except the one belonging to the " <" delimiter. Among the
  // refused, 9223372036854775808 is one more than a signed 64-bit time can hold, two spaces before
  // the zone leave an empty timestamp, and +2400 and +0060 are well formed but exceed 23 hours and
  // 59 minutes.
  const Case cases[] = {
      {"W <w@x> -5 -0000", "", {"W", "w@x", -5, 0}},
      {"Wren Hollow <w@x> +7 -0530", "", {"Wren Hollow", "w@x", 7, -330}},
      {"  W  <w@x> 1 +0000", "", {"  W ", "w@x", 1, 0}},
      {"W<w@x>", "identity has no timezone", {}},
      {"W<w@x> +0000", "identity has no timestamp", {}},
      {"W <w@x> - +0000", "identity timestamp is invalid", {}},
      {"W <w@x>  +0000", "identity timestamp is invalid", {}},
      {"W <w@x> +-5 +0000", "identity timestamp is invalid", {}},
      {"W <w@x> 1x +0000", "identity timestamp is invalid", {}},
      {"W <w@x> 9223372036854775808 +0000", "identity timestamp is invalid", {}},
      {"W <w@x> 1 0000", "identity timezone is invalid", {}},
      {"W <w@x> 1 +000", "identity timezone is invalid", {}},
      {"W <w@x> 1 +00a0", "identity timezone is invalid", {}},
      {"W <w@x> 1 +2400", "identity timezone is out of range", {}},
      {"W <w@x> 1 +0060", "identity timezone is out of range", {}},
      {"W w@x> 1 +0000", "identity has no email delimiter", {}},
      {" <w@x> 1 +0000", "identity is malformed", {}},
      {"W <w@x 1 +0000", "identity is malformed", {}},
      {"W <> 1 +0000", "identity contains invalid fields", {}},
      {"W <w>x> 1 +0000", "identity contains invalid fields", {}},
      {"W\x01 <w@x> 1 +0000", "identity contains invalid fields", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_signature(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(*parsed, c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), std::string("corrupt local Git data: ") + c.error);
    }
  }
  // The first " <" splits name and email, so a "<" after it is in the email.
  auto split = parse_signature(" W  <w <x> 1 +0000");
  // Here the name becomes " W " and the email "w <x", and it is the "<" inside the email that gets
  // it refused.
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().display(), "corrupt local Git data: identity contains invalid fields");
}

// Ids are read in either case but written in lower case, so two spellings of one id give the same
// text and the same object file.
TEST(CommitObject, ObjectIdTextForms) {
  const std::string upper = "E69DE29BB2D1D6434B8B29AE775AD8C2E48C5391";
  auto id = parse_object_id(upper);
  ASSERT_TRUE(id);
  EXPECT_EQ(object_id_hex(*id), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(object_id_line(*id), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");
  // In turn 39 digits, 41 digits, 40 characters with one that is not hexadecimal, and 40 spaces.
  // Wrong length and wrong characters share one message.
  for (const std::string& bad : {upper.substr(1), upper + "0", "g" + upper.substr(1), std::string(40, ' ')}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_object_id(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "invalid local Git input: object ID must be exactly 40 hexadecimal characters");
  }
}

}  // namespace
}  // namespace brackmoor::local_git
