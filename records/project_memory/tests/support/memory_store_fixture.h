// A scratch chat-search.sqlite for the memory store's tests, read back
// with the sqlite3 program.
#pragma once

#include "common/os/tests/temp_dir.h"
#include "records/chat_search/chat_search_store.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::records::testing {

class MemoryStoreTest : public ::testing::Test {
 public:
  void SetUp() override;

  std::filesystem::path database() const { return dir_.path() / "data" / "chat-search.sqlite"; }
  ChatSearchStore& store() { return *store_; }
  /// The sqlite3 program's output for `sql` on the store's file.
  std::string sql(const std::string& statement) const;
  /// Adds an indexed message to the messages table.
  void add_message(std::string_view chat_id, std::string_view message_id, std::string_view role,
                   std::string_view content, std::string_view at = "2026-01-01T00:00:00.000Z");
  /// A JSON object from its text.
  static boost::json::object object(std::string_view text);
  /// The compact JSON text of an answer, or its error text.
  static std::string shown(const common::Result<boost::json::object>& answer);
  /// Saves through the store's lock: the record's JSON text or the error.
  common::Result<boost::json::object> save(std::string_view project_id, std::string_view args);

 private:
  common::os::testing::TempDir dir_;
  std::shared_ptr<ChatSearchStore> store_;
};

}  // namespace brackmoor::records::testing
