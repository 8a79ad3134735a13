/*
 * Gives each test a fresh store in a scratch folder, with helpers that write through the store and
 * read its file from outside. Saves go through save() and the store, while sql() and add_message()
 * run the sqlite3 program on the same file and so see only what has been committed.
 */
#include "records/project_memory/tests/support/memory_store_fixture.h"

#include "common/json/json.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/project_memory/memory_operations.h"

namespace brackmoor::records::testing {

void MemoryStoreTest::SetUp() {
  // The model path does not exist, and the store opens all the same; searches on it then use
  // keywords only.
  auto opened = open_chat_search_store(dir_.path() / "data", std::filesystem::path("/nonexistent-model"));
  ASSERT_TRUE(opened) << opened.error().text();
  store_ = *opened;
}

std::string MemoryStoreTest::sql(const std::string& statement) const {
  return common::sqlite::testing::sqlite_cli_output(database(), statement);
}

void MemoryStoreTest::add_message(std::string_view chat_id, std::string_view message_id, std::string_view role,
                                  std::string_view content, std::string_view at) {
  // Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'.
  const auto quoted = [](std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  sql("INSERT INTO messages(chat_id,message_id,role,at,content) VALUES (" + quoted(chat_id) + "," +
      quoted(message_id) + "," + quoted(role) + "," + quoted(at) + "," + quoted(content) + ");");
}

boost::json::object MemoryStoreTest::object(std::string_view text) {
  auto parsed = common::json::parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  // Text that is no object fails the test but still returns an empty object, so the caller goes
  // on.
  return parsed && parsed->is_object() ? parsed->get_object() : boost::json::object();
}

std::string MemoryStoreTest::shown(const common::Result<boost::json::object>& answer) {
  return answer ? common::json::to_string(*answer) : answer.error().text();
}

common::Result<boost::json::object> MemoryStoreTest::save(std::string_view project_id, std::string_view args) {
  return save_project_memory(*store_, project_id, object(args));
}

}  // namespace brackmoor::records::testing
