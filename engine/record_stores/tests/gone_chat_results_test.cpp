// The record stores' start sweep of deleted chats' tool results and
// subagent jobs, over a core whose workspace and archive keep some chats.
#include "engine/record_stores/gone_chat_results.h"

#include "app-core/core/tests/support/gone_chats.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_search_store.h"
#include "records/record_stores/record_stores.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

namespace brackmoor::engine::record_stores_unit {
namespace {

/// A registry that keeps finished jobs of the parents it is given and
/// forgets them as asked.
class FinishedJobs final : public core::testing::PollingSubagents {
 public:
  // parents_ stands in for the whole registry: each id is a parent chat that still has a finished
  // job, and forgetting a chat means erasing its id.
  explicit FinishedJobs(std::set<std::string> parents) : parents_(std::move(parents)) {}
  std::vector<core::SubagentJobSnapshot> list_subagent_jobs(std::string_view) override { return {}; }
  common::Result<core::SubagentJobSnapshot> stop_subagent(std::string_view, std::string_view) override {
    return std::unexpected(core::CoreError::invalid("finished"));
  }
  std::set<std::string> finished_job_parents() override {
    std::lock_guard lock(mutex_);
    return parents_;
  }
  // Returns how many parents really went, so ids that have no job here add nothing to the sweep's
  // total.
  std::size_t forget_chat_jobs(const std::set<std::string>& parent_chat_ids) override {
    std::lock_guard lock(mutex_);
    return std::erase_if(parents_, [&](const std::string& parent) { return parent_chat_ids.contains(parent); });
  }

 private:
  // Guards parents_; both the listing and the forgetting take it, and the listing hands out a copy
  // so the lock is not held by the caller.
  std::mutex mutex_;
  std::set<std::string> parents_;
};

class GoneChatResultsTest : public core::testing::GoneChatsTest {
 protected:
  // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions need a function that
  // returns void and this one returns the evidence id.
  std::string stored_for(const std::string& chat) {
    auto summary = records::write_tool_evidence(*stores->tool_evidence, chat, "read_file", boost::json::value("text"));
    if (!summary) throw std::runtime_error(summary.error().text());
    return summary->id;
  }

  /// The chats' rows in the search index, as its indexer leaves them.
  void indexed(std::initializer_list<const char*> chats) {
    // Opening the store comes first so that chat-search.sqlite and its tables exist before the
    // command line tool inserts rows into them. The opened store also goes into the shared stores,
    // where the sweep finds it.
    auto opened = records::open_chat_search_store(data.path(), std::nullopt);
    if (!opened) throw std::runtime_error(opened.error().text());
    stores->chat_search = *opened;
    for (const char* chat : chats) {
      // The chat id is pasted into the SQL text as it stands, so callers pass plain words without
      // quotes.
      common::sqlite::testing::sqlite_cli_output(
          data / "chat-search.sqlite", std::string("INSERT INTO chat_index_status(chat_id,updated_at) VALUES ('") +
                                           chat +
                                           "','t');"
                                           "INSERT INTO messages(chat_id,message_id,role,at,content) VALUES ('" +
                                           chat + "','m','user','t','hello');");
    }
  }

  // Only the tool evidence is set up for each test; chat_search is left unset until a test calls
  // indexed().
  std::shared_ptr<records::RecordStores> stores = std::make_shared<records::RecordStores>(
      records::RecordStores{.tool_evidence = std::make_shared<records::ToolEvidenceStore>(data / "tool-results")});
};

TEST_F(GoneChatResultsTest, TheResultsAndJobsOfGoneChatsGoAndThoseOfKeptChatsStay) {
  auto jobs = std::make_shared<FinishedJobs>(std::set<std::string>{"gone-parent", "kept", "archived"});
  // Assigned before open_kept(), so the registry is already in place when the core opens; jobs
  // keeps the concrete type for the checks below.
  subagents = jobs;
  auto core = open_kept();
  const std::string gone = stored_for("gone");
  const std::string kept = stored_for("kept");
  const std::string archived = stored_for("archived");
  indexed({"gone", "kept", "index-only"});

  // Four removals: the job of "gone-parent", the stored result of "gone", and the indexed chats
  // "gone" and "index-only". The last has neither a result nor a job, so the index must be swept
  // in its own right.
  EXPECT_EQ(remove_records_of_gone_chats(*core, stores), 4u);
  EXPECT_EQ(records::indexed_chats(*stores->chat_search), std::set<std::string>{"kept"});
  EXPECT_EQ(records::tool_evidence_chats(*stores->tool_evidence), (std::set<std::string>{"kept", "archived"}));
  EXPECT_EQ(jobs->finished_job_parents(), (std::set<std::string>{"kept", "archived"}));
  // Each result is read back under its own chat's id, so the failure for "gone" comes from the
  // removal and not from a chat mismatch.
  EXPECT_FALSE(records::read_tool_evidence(*stores->tool_evidence, gone, "gone", 0, 10));
  EXPECT_TRUE(records::read_tool_evidence(*stores->tool_evidence, archived, "archived", 0, 10));
}

TEST_F(GoneChatResultsTest, NothingGoesWhileAnArchiveCannotBeRead) {
  auto jobs = std::make_shared<FinishedJobs>(std::set<std::string>{"gone-parent"});
  subagents = jobs;
  auto core = open_kept();
  stored_for("gone");
  // A lone brace is not valid JSON, so this archive cannot tell which chats it keeps. Any chat
  // might be one of them, so the sweep must remove nothing, not even what looks gone.
  data.write("removed-projects/p8-2.json", "{");
  EXPECT_EQ(remove_records_of_gone_chats(*core, stores), 0u);
  EXPECT_EQ(records::tool_evidence_chats(*stores->tool_evidence), std::set<std::string>{"gone"});
  EXPECT_EQ(jobs->finished_job_parents(), std::set<std::string>{"gone-parent"});
}

}  // namespace
}  // namespace brackmoor::engine::record_stores_unit
