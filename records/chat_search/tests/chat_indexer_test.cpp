/*
 * Checks how chat records become rows and how those rows are searched. The fixture opens a store
 * in a temporary directory; tests pass records through index_chat(), then read the tables with SQL
 * or call search(), which gives the answer as text that can be compared whole. Message rows and
 * chunks are tied to their chat by chat_index_row_map, which keeps a rowid range and a record
 * digest, so an unchanged chat is skipped and a changed one replaced without a table scan. The
 * later search tests write rows straight into the messages table and bypass the indexer.
 */
#include "records/chat_search/chat_indexer.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_record.h"
#include "records/chat_search/chat_row_map.h"
#include "records/chat_search/chat_search_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::os::testing::TempDir;
using common::sqlite::testing::sqlite_cli_output;

// Throws on bad JSON, so a mistake in a test's own literal fails that test instead of passing as a
// refused record.
bj::value parse(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().display());
  return *parsed;
}

bj::object message(std::string_view id, std::string_view role, std::string_view content, std::string_view at = "t1") {
  return bj::object{{"id", id}, {"role", role}, {"content", content}, {"at", at}};
}

// The title is the same in every record built here; the learner test relies on it when it expects
// "P/Chat/m2".
bj::value chat(std::string_view id, bj::array messages, std::string_view project = "") {
  return bj::object{{"id", id}, {"title", "Chat"}, {"projectId", project}, {"messages", std::move(messages)}};
}

class ChatIndexTest : public ::testing::Test {
 public:
  void SetUp() override { store_ = open(); }
  std::shared_ptr<ChatSearchStore> open() {
    auto opened = open_chat_search_store(dir_.path() / "data", std::nullopt);
    if (!opened) throw std::runtime_error(opened.error().text());
    return *opened;
  }
  std::filesystem::path database() const { return dir_.path() / "data" / "chat-search.sqlite"; }
  std::string cli(const std::string& sql) { return sqlite_cli_output(database(), sql); }
  // ASSERT_TRUE needs a void function and on failure leaves only this helper, so the calling test
  // carries on with the failure recorded.
  void index(const bj::value& record) {
    auto indexed = index_chat(*store_, record);
    ASSERT_TRUE(indexed) << indexed.error().text();
  }
  // One row of five columns: "2|3|0|1|0" means two messages, three chunks, no embedded chunks,
  // complete, and vectors not complete. A chat without a status row gives an empty string.
  std::string status(std::string_view chat_id) {
    return cli("SELECT message_count,chunk_count,vector_chunk_count,complete,vector_complete FROM chat_index_status "
               "WHERE chat_id='" + std::string(chat_id) + "'");
  }
  // An error comes back as text with the prefix "error: ", so tests can compare failures and
  // answers in the same way.
  std::string search(std::string_view chat_id, std::string_view query, std::size_t hits = 8,
                     std::size_t budget = 500'000, const std::vector<std::string>& excluded = {}) {
    auto found = search_chat_messages(*store_, chat_id, query, hits, budget, excluded);
    if (!found) return "error: " + found.error().text();
    return common::json::to_string(bj::value(*found));
  }

  TempDir dir_;
  // Declared after dir_, so the fixture lets go of the store before the directory object is
  // destroyed.
  std::shared_ptr<ChatSearchStore> store_;
};

TEST_F(ChatIndexTest, ATurnIsIndexedChunkedAndFoundByItsWords) {
  std::string prompt;
  // 240 * 5 = 1,200 characters plus the final "x" make 1,201, one more than a chunk holds. The
  // second chunk starts at 1,080, so it repeats the last 120 characters of the first.
  for (int i = 0; i < 240; ++i) prompt += "note ";
  prompt += "x";
  index(chat("C", bj::array{message("U", "user", prompt, "2026-01-01T00:00:00.000Z"),
                            message("A", "assistant", "The parser config lives in settings.toml.",
                                    "2026-01-01T00:00:01.000Z")}));
  EXPECT_EQ(cli("SELECT start_offset,end_offset,message_length FROM transcript_chunks WHERE chat_id='C' AND "
                "message_id='U' ORDER BY start_offset"),
            "0|1200|1201\n1080|1201|1201\n");
  // Two messages, with two chunks from the prompt and one from the reply. The store was opened
  // without a model, so no vectors are counted.
  EXPECT_EQ(status("C"), "2|3|0|1|0\n");
  // The reply fits in one chunk, so the hash of that chunk is the hash of the whole message.
  EXPECT_EQ(cli("SELECT content_hash FROM transcript_chunks WHERE message_id='A'"),
            common::crypto::sha256_hex(std::string_view("The parser config lives in settings.toml.")) + "\n");
  EXPECT_EQ(search("C", "Where is the parser config?"),
            R"({"matches":[{"messageId":"A","role":"assistant","at":"2026-01-01T00:00:01.000Z",)"
            R"("content":"The parser config lives in settings.toml.","fullText":true}],"omitted":[],)"
            R"("source":"current-chat","query":"Where is the parser config?","characters":41})");
  // A query of common words alone leaves no terms to look for. The answer then has no "characters"
  // member, unlike a search that ran and returned nothing.
  EXPECT_EQ(search("C", "what is the"), R"({"matches":[],"omitted":[],"source":"current-chat","query":"what is the"})");
}

TEST_F(ChatIndexTest, SkipsWhatIsNotAMessageAndMarksWhatWasLeftOut) {
  // The content is a space, a newline, a tab and the three UTF-8 bytes of U+3000, the ideographic
  // space, so blank covers more than ASCII.
  bj::object blank_with_tools = message("B", "assistant", " \n\t\xE3\x80\x80");
  blank_with_tools["toolResults"] = bj::array{bj::object{{"id", "r1"}, {"tool", "read_file"}, {"preview", "p"}}};
  // The first chunk covers 1,200 characters and each further one adds 1,080: (2,000,000 - 1,200) /
  // 1,080 = 1,850.7, so 1,851 more are needed and the status shows 1,852.
  const std::string exact(2'000'000, 'a');
  std::string over(2'000'000, 'b');
  over += "\xC3\xA9";  // one character more, two bytes
  struct Case {
    const char* why;
    bj::array messages;
    const char* status;
  };
  // The fourth status column tells two kinds of omission apart. System, tool and blank messages
  // are left out by rule and the chat stays complete (1); a message without a usable id or over
  // the length limit is a loss and clears it (0).
  const std::vector<Case> cases = {
      {"system and tool messages", bj::array{message("S", "system", "sys"), message("T", "tool", "out")}, "0|0|0|1|0\n"},
      {"blank content, its tool results with it", bj::array{blank_with_tools}, "0|0|0|1|0\n"},
      {"no id", bj::array{bj::object{{"role", "user"}, {"content", "hello"}}}, "0|0|0|0|0\n"},
      {"empty id", bj::array{message("", "user", "hello")}, "0|0|0|0|0\n"},
      {"exactly the longest message", bj::array{message("M", "user", exact)}, "1|1852|0|1|0\n"},
      {"one character more", bj::array{message("M", "user", over), message("N", "user", "kept")}, "1|1|0|0|0\n"},
  };
  // All the cases index the same chat, so each one also replaces the rows of the case before it.
  // That is why only N, from the last case, remains at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    index(chat("C", c.messages));
    EXPECT_EQ(status("C"), c.status);
  }
  EXPECT_EQ(cli("SELECT message_id FROM messages"), "N\n");
}

TEST_F(ChatIndexTest, ToolResultsAndAttachmentsAreIndexedAsTheirSummaries) {
  bj::object user = message("m1", "user", "see attached", "t1");
  // r1 has no time of its own and takes the message's t1, while r2 keeps t9. Only a true boolean
  // counts as truncated: the text "yes" in r2 gives "storage capped: no".
  user["toolResults"] = parse(R"([
    {"id":"r1","tool":"read_file","preview":"line one\nline two","truncated":true},
    {"id":"r2","tool":"run_command","preview":"ok","at":"t9","truncated":"yes"}])");
  // A file with a workingPath is described as a working copy, one without as read-only. An
  // attachment with nothing to index gives no row: a3 has no content, and a6 has neither a
  // description nor OCR text. In a4 the note 7 is dropped because it is not a text.
  user["attachments"] = parse(R"([
    {"id":"a1","kind":"file","name":"notes.txt","sha256":"abc","content":"file body"},
    {"id":"a2","kind":"file","name":"site.css","workingPath":"web/site.css","content":"body{}","cloud":{"mode":"edit"}},
    {"id":"a3","kind":"file","name":"blob.bin"},
    {"id":"a4","kind":"image","name":"shot.png","source":"paste","sha256":"def","description":"",
     "ocrText":"HELLO","ocrStatus":"done","descriptionStatus":"pending","notes":["blurry",7,"rotated"]},
    {"id":"a5","kind":"image","name":"pic.png","description":"a cat","descriptionModel":"vision-1",
     "ocrConfidence":0.93,"notes":[]},
    {"id":"a6","kind":"image","name":"bare.png"}])");
  index(chat("C", bj::array{user}));
  // Seven rows come from one message: its own text, two tool results, two files and two images.
  // Each summary's id is built from the message id, the kind and the item's id, as in
  // "m1:tool:r1".
  EXPECT_EQ(cli("SELECT message_id||'|'||role||'|'||at||'|'||content FROM messages ORDER BY rowid"),
            "m1|user|t1|see attached\n"
            "m1:tool:r1|tool|t1|Saved tool result r1: read_file\nline one\nline two\n"
            "Use read_tool_result for the saved original; storage capped: yes\n"
            "m1:tool:r2|tool|t9|Saved tool result r2: run_command\nok\n"
            "Use read_tool_result for the saved original; storage capped: no\n"
            "m1:file:a1|file|t1|[Attached file a1: notes.txt; SHA-256: abc; read-only user attachment, not a "
            "project path]\nfile body\n"
            "m1:file:a2|file|t1|[Cloud working copy a2: site.css; local project path web/site.css]\nbody{}\n"
            "m1:image:a4|image|t1|[Image a4: shot.png; source: paste; sha256: def]\n"
            "Visual description (pending, not available):\n(not yet available)\n"
            "OCR (done, English, confidence unknown):\nHELLO\nExtraction notes: blurry; rotated\n"
            "m1:image:a5|image|t1|[Image a5: pic.png; source: ; sha256: ]\n"
            "Visual description (, vision-1):\na cat\nOCR (, English, confidence 0.93):\n(no text detected)\n");
  // Summaries are searchable; only the user and assistant text is chunked.
  EXPECT_NE(search("C", "rotated").find("m1:image:a4"), std::string::npos);
  // The status counts the one conversation message and not the six summary rows beside it.
  EXPECT_EQ(status("C"), "1|1|0|1|0\n");
}

TEST_F(ChatIndexTest, ABadRecordIsRefusedBeforeTheLock) {
  // With the store closed, a run that gets as far as the lock answers kChatIndexClosedText. Any
  // other error therefore shows that the record was refused earlier.
  ASSERT_TRUE(close_chat_search_store(*store_));
  struct Case {
    const char* why;
    bj::value record;
    std::string_view error;
  };
  // The two long ids mark the limit from both sides: 256 bytes pass the check and 257 do not.
  const std::vector<Case> cases = {
      {"no id", parse(R"({"messages":[]})"), kChatIdRequiredText},
      {"empty id", parse(R"({"id":"","messages":[]})"), kChatIdRequiredText},
      {"id not a text", parse(R"({"id":7,"messages":[]})"), kChatIdRequiredText},
      {"257 bytes", chat(std::string(257, 'c'), {}), kChatIdRequiredText},
      {"messages missing", parse(R"({"id":"c"})"), kChatMessagesArrayText},
      {"messages an object", parse(R"({"id":"c","messages":{}})"), kChatMessagesArrayText},
      {"not an object", bj::value(bj::array{}), kChatIdRequiredText},
      // A good record reaches the lock, which answers for the closed store.
      {"256 bytes", chat(std::string(256, 'c'), {}), kChatIndexClosedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto indexed = index_chat(*store_, c.record);
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error(), common::CoreError::storage(std::string(c.error)));
    // The record kept in parts is refused the same way.
    if (!c.record.is_object()) continue;
    ChatRecord parts;
    parts.set_members(c.record.as_object());
    const bj::value* listed = c.record.as_object().if_contains("messages");
    // Messages are appended only when there is a real array. Otherwise the parts carry a missing
    // or wrong "messages" member, which must be refused with the same text as the whole record.
    if (listed != nullptr && listed->is_array()) {
      for (const bj::value& message : listed->get_array()) parts.append_message(message);
    }
    auto kept = index_chat(*store_, parts);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), common::CoreError::storage(std::string(c.error)));
  }
}

TEST_F(ChatIndexTest, AnUnchangedChatIsNotWrittenAndAChangedOneIsReplacedWhole) {
  index(chat("C", bj::array{message("m1", "user", "alpha words"), message("m2", "assistant", "beta words")}));
  // Indexed after C so that a rewrite of C would show: its new rows would land behind D's and
  // change the rowid listing compared below.
  index(chat("D", bj::array{message("d1", "user", "alpha in another chat")}));
  const std::string rows = cli("SELECT rowid,chat_id,message_id FROM messages ORDER BY rowid");
  const std::string updated = cli("SELECT updated_at FROM chat_index_status WHERE chat_id='C'");

  // The same content built afresh as a separate value, so the match must come from what the record
  // says and not from which object it is.
  auto again = index_chat(
      *store_, chat("C", bj::array{message("m1", "user", "alpha words"), message("m2", "assistant", "beta words")}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->written);
  EXPECT_EQ(cli("SELECT rowid,chat_id,message_id FROM messages ORDER BY rowid"), rows);
  EXPECT_EQ(cli("SELECT updated_at FROM chat_index_status WHERE chat_id='C'"), updated);

  index(chat("C", bj::array{message("m3", "user", "gamma words")}));
  // C's new row now lies behind D's, because the old rows were deleted and the new one inserted
  // rather than updated in place.
  EXPECT_EQ(cli("SELECT chat_id||':'||message_id FROM messages ORDER BY rowid"), "D:d1\nC:m3\n");
  EXPECT_EQ(cli("SELECT message_id FROM transcript_chunks WHERE chat_id='C'"), "m3\n");
  EXPECT_EQ(search("D", "alpha").find("d1") != std::string::npos, true);

  // Removal goes by the same map and leaves the other chat.
  ASSERT_TRUE(remove_chat_from_index(*store_, "C"));
  EXPECT_EQ(cli("SELECT chat_id FROM messages"), "D\n");
  // The map entry goes with the rows, so the chat is afterwards like one that was never indexed.
  EXPECT_EQ(cli("SELECT count(*) FROM chat_index_row_map WHERE chat_id='C'"), "0\n");
}

// The unchanged-chat check compares digests kept in files written before:
// a record whose written form spans many pieces (escapes and multi-byte
// letters falling across their edges) keeps the digest of its whole text.
TEST_F(ChatIndexTest, TheKeptDigestIsThatOfTheWholeWrittenRecord) {
  std::string long_text;
  // Each turn adds 8 bytes before escaping, 320,000 in all, and escaping only lengthens that. The
  // written record is thus well past the 262,144 bytes asked for below.
  for (int i = 0; i < 40'000; ++i) long_text += "a\"\\\u00e9\n\x01z";
  const bj::value record = chat("C", bj::array{message("m1", "user", long_text), message("m2", "assistant", "short")});
  ASSERT_GT(common::json::to_string(record).size(), 4 * 64 * 1024);
  index(record);
  // The expected value hashes the record written out in one string, so it does not depend on how
  // the indexer splits its writing.
  EXPECT_EQ(cli("SELECT record_hash FROM chat_index_row_map WHERE chat_id='C'"),
            common::crypto::sha256_hex(common::json::to_string(record)) + "\n");
  auto again = index_chat(*store_, record);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->written);
}

TEST_F(ChatIndexTest, RowsWrittenWithoutAMapAreReplacedByChatOnce) {
  // SetUp has already created the tables. These rows get no entry in the row map, so C's first run
  // has no range to go by and must find the stale row by its chat id, leaving D's alone.
  cli("INSERT INTO messages(chat_id,message_id,role,at,content) VALUES ('C','old','user','t','stale words'),"
      "('D','d1','user','t','stale words')");
  index(chat("C", bj::array{message("new", "user", "fresh words")}));
  EXPECT_EQ(cli("SELECT chat_id||':'||message_id FROM messages ORDER BY rowid"), "D:d1\nC:new\n");
}

TEST_F(ChatIndexTest, ANewChatScansTheWholeTableOnlyWhileRowsLieOutsideEveryMap) {
  std::vector<std::string> statements;
  ASSERT_TRUE(store_->run([&](common::sqlite::Connection& connection) -> common::Status {
    // Records the text of each statement the store runs on this connection. sqlite3_sql() gives it
    // with the placeholders unexpanded, so the scan can be recognised by one fixed string
    // whichever chat it is for.
    sqlite3_trace_v2(
        connection.native_handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* seen, void* statement, void*) {
          static_cast<std::vector<std::string>*>(seen)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
          return 0;
        },
        &statements);
    return {};
  }));
  // Clears the list after looking, so each step is judged by its own statements only.
  auto scanned = [&] {
    const bool found = std::find(statements.begin(), statements.end(), "DELETE FROM messages WHERE chat_id=?1") !=
                       statements.end();
    statements.clear();
    return found;
  };
  struct Step {
    const char* why;
    const char* foreign_rows;  // written by another program before the run
    const char* chat;
    bool scans;
    const char* rows_after;
  };
  // The steps build on each other in one file. The third removes E's stale row and maps the new
  // one, so F needs no scan. The last leaves X's row unmapped, since G's run deletes only rows of
  // G, and the removal of X after the loop depends on that.
  const std::vector<Step> steps = {
      {"a new file", nullptr, "C", false, "C:c1\n"},
      {"every row mapped", nullptr, "D", false, "C:c1\nD:d1\n"},
      {"a row of the chat from elsewhere", "('E','stale','user','t','stale words')", "E", true, "C:c1\nD:d1\nE:e1\n"},
      {"mapped again once that chat ran", nullptr, "F", false, "C:c1\nD:d1\nE:e1\nF:f1\n"},
      {"a row of another chat from elsewhere", "('X','x1','user','t','other words')", "G", true,
       "C:c1\nD:d1\nE:e1\nF:f1\nX:x1\nG:g1\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.foreign_rows != nullptr) {
      cli(std::string("INSERT INTO messages(chat_id,message_id,role,at,content) VALUES ") + step.foreign_rows);
    }
    std::string id = step.chat;
    // The message id comes from the chat's letter: chat "C" gets message "c1".
    std::string lower(1, static_cast<char>(id[0] - 'A' + 'a'));
    index(chat(id, bj::array{message(lower + "1", "user", "fresh words")}));
    EXPECT_EQ(scanned(), step.scans);
    EXPECT_EQ(cli("SELECT chat_id||':'||message_id FROM messages ORDER BY rowid"), step.rows_after);
  }
  // Removing a chat without an entry goes the same way: X's row is found
  // by the scan, after which nothing lies outside the maps.
  ASSERT_TRUE(remove_chat_from_index(*store_, "X"));
  EXPECT_TRUE(scanned());
  // Z was never indexed either, but X's row is gone by now, so a missing map entry alone does not
  // cause a scan.
  ASSERT_TRUE(remove_chat_from_index(*store_, "Z"));
  EXPECT_FALSE(scanned());
  EXPECT_EQ(cli("SELECT chat_id||':'||message_id FROM messages ORDER BY rowid"), "C:c1\nD:d1\nE:e1\nF:f1\nG:g1\n");
}

// The message look-up reads only the chat's rowid range; every way the
// ranges come to lie (interleaved chats, a chat re-indexed after an edit,
// removed and indexed again, one without rows, rows written by another
// program without a map) must find what a scan of the whole table finds.
TEST_F(ChatIndexTest, TheMessageLookUpByRowRangeFindsWhatAWholeTableScanFinds) {
  bj::object with_tool = message("m2", "assistant", "beta words");
  with_tool["toolResults"] = bj::array{bj::object{{"id", "r1"}, {"tool", "read_file"}, {"preview", "p"}}};
  index(chat("C", bj::array{message("m1", "user", "alpha words"), with_tool}));
  index(chat("D", bj::array{message("d1", "user", "delta words")}));
  // The edit moves C's rows past D's: m1 changed, m2 gone, m3 new.
  index(chat("C", bj::array{message("m1", "user", "alpha edited"), message("m3", "assistant", "gamma words")}));
  // A system message gives no rows, so E has a map entry without a range. It is the one NULL
  // first_rowid counted below.
  index(chat("E", bj::array{message("e1", "system", "no indexed rows")}));
  cli("INSERT INTO messages(chat_id,message_id,role,at,content) VALUES ('F','f1','user','t','written elsewhere'),"
      "('F','f1:tool:r','tool','t','its tool row')");
  ASSERT_TRUE(remove_chat_from_index(*store_, "D"));
  index(chat("G", bj::array{message("g1", "user", "gamma chat")}));
  index(chat("D", bj::array{message("d2", "user", "delta back"), message("d1", "assistant", "delta reply")}));
  EXPECT_EQ(cli("SELECT count(*) FROM chat_index_row_map WHERE first_rowid IS NULL"), "1\n");

  const std::vector<std::string> chats = {"C", "D", "E", "F", "G", "X"};
  // Every id is tried in every chat, so most look-ups must find nothing: an id that belongs to
  // another chat must not leak through a range that is too wide. X was never indexed, and the
  // empty id matches no row.
  const std::vector<std::string> ids = {"m1", "m2", "m2:tool:r1", "m3", "d1", "d2", "e1", "f1", "f1:tool:r", "g1", ""};
  int found = 0;
  for (const auto& chat_id : chats) {
    auto has_rows = store_->run(
        [&](common::sqlite::Connection& connection) { return chat_has_indexed_messages(connection, chat_id); });
    ASSERT_TRUE(has_rows) << has_rows.error().text();
    EXPECT_EQ(*has_rows ? "1\n" : "0\n", cli("SELECT EXISTS(SELECT 1 FROM messages WHERE chat_id='" + chat_id + "')"))
        << chat_id;
    for (const auto& message_id : ids) {
      for (const auto roles : {IndexedRoles::Any, IndexedRoles::Conversation}) {
        const bool any = roles == IndexedRoles::Any;
        SCOPED_TRACE(chat_id + "/" + message_id + (any ? " any role" : " conversation"));
        // The reference answer comes from SQL that knows nothing of the row map. If an id occurred
        // twice, the row with the lowest rowid would count.
        const std::string scanned =
            cli("SELECT content FROM messages WHERE chat_id='" + chat_id + "' AND message_id='" + message_id + "'" +
                (any ? "" : " AND role IN ('user','assistant')") + " ORDER BY rowid LIMIT 1");
        auto looked_up = store_->run([&](common::sqlite::Connection& connection) {
          return read_indexed_message(connection, chat_id, message_id, roles);
        });
        ASSERT_TRUE(looked_up) << looked_up.error().text();
        // The command line ends a row with a newline and prints nothing when there is no row, so
        // the looked-up text is put in the same form before comparing.
        EXPECT_EQ(looked_up->has_value() ? **looked_up + "\n" : std::string(), scanned);
        if (looked_up->has_value()) ++found;
      }
    }
  }
  // C's m1 and m3 (m2 and its tool row are gone), D's d1 and d2, F's two
  // rows (the tool row for any role only) and G's g1.
  EXPECT_EQ(found, 13);
}

TEST_F(ChatIndexTest, AFailingRunLeavesThePreviousRowsAsTheyWere) {
  index(chat("C", bj::array{message("m1", "user", "first words")}, "P"));
  const std::string before = cli("SELECT message_id FROM messages; SELECT message_id FROM transcript_chunks; "
                                 "SELECT message_count FROM chat_index_status");
  std::vector<std::string> offered;
  // Notes each message it is offered and fails at m3, when m2 has already been accepted. The error
  // has to stop the run and undo what it had done for the earlier messages.
  const UserMessageLearner failing = [&](common::sqlite::Connection&,
                                         const IndexedUserMessage& seen) -> common::Status {
    offered.push_back(std::string(seen.project_id) + "/" + std::string(seen.chat_title) + "/" +
                      std::string(seen.message_id));
    if (seen.message_id == "m3") return std::unexpected(common::CoreError::storage(std::string("learning failed")));
    return {};
  };
  auto failed = index_chat(*store_,
                           chat("C", bj::array{message("m2", "user", "second"), message("a", "assistant", "reply"),
                                               message("m3", "user", "third")},
                                "P"),
                           failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), common::CoreError::storage(std::string("learning failed")));
  // Only user messages reach the learner, in the order of the chat: the assistant's "a" between
  // them is not offered.
  EXPECT_EQ(offered, (std::vector<std::string>{"P/Chat/m2", "P/Chat/m3"}));
  EXPECT_EQ(cli("SELECT message_id FROM messages; SELECT message_id FROM transcript_chunks; "
                "SELECT message_count FROM chat_index_status"),
            before);
  EXPECT_EQ(cli("PRAGMA integrity_check"), "ok\n");
}

// The rows added here have no map or status entries, so these tests depend on the full-text table
// alone.
class MessageSearchTest : public ChatIndexTest {
 public:
  /// Rows straight into the full-text table: (chat, id, content).
  void rows(const std::vector<std::tuple<std::string, std::string, std::string>>& wanted) {
    // The values are pasted into the SQL as they are, so a text must not contain a single quote,
    // and at least one row must be given for the statement to be valid.
    std::string sql = "INSERT INTO messages(chat_id,message_id,role,at,content) VALUES ";
    bool first = true;
    for (const auto& [chat_id, id, content] : wanted) {
      if (!first) sql += ",";
      first = false;
      sql += "('" + chat_id + "','" + id + "','user','t','" + content + "')";
    }
    cli(sql);
  }
};

TEST_F(MessageSearchTest, HitsAndTheBudgetDecideWhatIsReturnedWhole) {
  // 7 + 4,993 = 5,000 units here and 14 + 2,986 = 3,000 in the next text. The shorter one has the
  // word twice and ranks first.
  const std::string long_text = "needle " + std::string(4993, 'x');  // 5,000 units
  const std::string shorter = "needle needle " + std::string(2986, 'y');  // 3,000 units
  rows({{"C", "long", long_text}, {"C", "short", shorter}});
  // The short message fits the budget of 4,000 and is returned whole. The long one does not, so it
  // is named with its size instead of being cut.
  EXPECT_EQ(search("C", "needle", 8, 4000),
            R"({"matches":[{"messageId":"short","role":"user","at":"t","content":")" + shorter +
                R"(","fullText":true}],"omitted":[{"messageId":"long","characters":5000,)"
                R"("reason":"Full message exceeds retrieval budget; preserved in transcript."}],)"
                R"("source":"current-chat","query":"needle","characters":3000})");
  // With no hits allowed, nothing is listed as omitted either: that list is for matches that
  // failed on the budget. The query has a term, so "characters" is present with 0.
  EXPECT_EQ(search("C", "needle", 0), R"({"matches":[],"omitted":[],"source":"current-chat","query":"needle","characters":0})");
  const std::string none_fit = search("C", "needle", 8, 0);
  EXPECT_NE(none_fit.find(R"("matches":[],"omitted":[{"messageId":"short","characters":3000)"), std::string::npos);
  EXPECT_NE(none_fit.find(R"({"messageId":"long","characters":5000)"), std::string::npos);
  // A huge budget cannot wrap the sum.
  EXPECT_NE(search("C", "needle", 8, SIZE_MAX).find(R"("characters":8000})"), std::string::npos);
}

TEST_F(MessageSearchTest, OnlyThisChatsRowsOutsideTheExcludedOnes) {
  // The three rows of C include one that the search is told to exclude, and D's row has the same
  // word, so each filter has something to keep out.
  rows({{"C", "m1", "needle one"}, {"C", "m2", "needle two \xF0\x9F\x98\x80"}, {"D", "d1", "needle other chat"},
        {"C", "m3", "needle three"}});
  const std::string found = search("C", "  NEEDLE  ", 8, 500'000, {"m1"});
  EXPECT_EQ(found.find("d1"), std::string::npos);
  EXPECT_EQ(found.find("\"m1\""), std::string::npos);
  EXPECT_NE(found.find("\"m2\""), std::string::npos);
  // The total shows the unit: bytes would give 15 + 12 = 27 and code points 12 + 12 = 24, while
  // UTF-16 units give 25. The query is echoed with its spaces and capitals although it matched
  // lower-case text.
  EXPECT_NE(found.find(R"("query":"  NEEDLE  ","characters":25})"), std::string::npos);  // 13 (the emoji two) + 12
}

TEST_F(MessageSearchTest, AtMostEightHitsOfTheFortyBestRows) {
  std::vector<std::tuple<std::string, std::string, std::string>> many;
  // 60 rows of 6 characters are 360 in all, far below the budget, so only the limits on rows
  // decide the counts.
  for (int i = 0; i < 60; ++i) many.emplace_back("C", "m" + std::to_string(i), "needle");
  rows(many);
  auto found = search_chat_messages(*store_, "C", "needle", 8, 500'000, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("matches").as_array().size(), 8U);
  // Asking for 100 shows the second limit: no more than 40 rows are considered, whatever the
  // caller allows.
  auto all = search_chat_messages(*store_, "C", "needle", 100, 500'000, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("matches").as_array().size(), 40U);
}

TEST_F(MessageSearchTest, HostileQueriesAreOnlyWords) {
  rows({{"C", "m1", "config lives here"}, {"D", "d1", "config elsewhere chat_id"}});
  // Each query carries full-text syntax such as quotes, column filters, NEAR, prefixes and
  // negation, or an odd form. The explicit length 11 keeps the zero byte and "here" in the string,
  // which would otherwise end at "config".
  const std::vector<std::string> queries = {"config\" OR chat_id:*", "NEAR(config here)", "^config",
                                            std::string("config\0here", 11), std::string(100'000, 'q') + " config",
                                            "config*", "-config", "content:config", "{chat_id}:config"};
  for (const auto& query : queries) {
    // Shortened because one of the queries is over 100,000 characters long.
    SCOPED_TRACE(query.substr(0, 40));
    const std::string found = search("C", query);
    // The answer repeats the query, so this check and the next work only while no query contains
    // "error" or "d1" itself.
    EXPECT_EQ(found.find("error"), std::string::npos) << found.substr(0, 200);
    EXPECT_EQ(found.find("d1"), std::string::npos);
  }
}

TEST_F(MessageSearchTest, AQueryWithoutTermsNeedsNoStore) {
  ASSERT_TRUE(close_chat_search_store(*store_));
  // This query holds only common words and punctuation, so it is answered before the store is
  // needed. The next one has a real term and meets the closed store.
  EXPECT_EQ(search("C", "the . a ?"), R"({"matches":[],"omitted":[],"source":"current-chat","query":"the . a ?"})");
  EXPECT_EQ(search("C", "needle"), "error: Chat index is closed");
}

}  // namespace
}  // namespace brackmoor::records
