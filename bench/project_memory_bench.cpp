// A project memory search (keyword-only: no embedding model) on a project
// with 2,000 active records and 50 indexed chats of 400 messages, beside the
// sqlite3 program running the same statements on the same file in one run:
// the active records SELECT, each record's metadata read, each sourced
// record's message look-up (bounded by its chat's rowid range in the row
// map), and per chat its status row, message check (which the search makes
// only of a chat whose index is incomplete), chunk SELECT and the read of
// its retracted messages. The program's own start is part of the baseline,
// as small beside 3,200 statements; what remains is the cost of ranking and
// building the answer in JSON.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: project-memory-search, 2,000 records and 50 chats beside sqlite3 | BM_ProjectMemorySearch | BM_Sqlite3CliSameStatements | ratio <= 1.5
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_search_store.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/memory_search.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace brackmoor;

constexpr int kChats = 50;
constexpr int kMessagesPerChat = 400;
constexpr int kRecords = 2000;
constexpr const char* kQuery = "Which pnpm install command should the build use?";

std::string chat_id(int chat) { return "chat-" + std::to_string(chat); }
std::string message_id(int chat, int message) { return "m-" + std::to_string(chat) + "-" + std::to_string(message); }

std::string message_text(int chat, int message) {
  static const char* const kWords[] = {"build", "install", "deploy", "cache", "pnpm", "script", "test",
                                       "review", "docs", "release", "branch", "config"};
  std::string text = "Message " + std::to_string(message) + " of chat " + std::to_string(chat) + ":";
  for (int i = 0; i < 24; ++i) text += std::string(" ") + kWords[(chat * 7 + message * 3 + i) % 12];
  return text;
}

// The scratch store every benchmark of the program reads.
struct Fixture {
  fs::path folder;
  std::shared_ptr<records::ChatSearchStore> store;
  std::vector<records::MemoryChat> chats;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "memory-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    auto opened = records::open_chat_search_store(folder, folder / "no-model");
    if (!opened) std::abort();
    store = *opened;
    for (int chat = 0; chat < kChats; ++chat) {
      bj::array messages;
      for (int message = 0; message < kMessagesPerChat; ++message) {
        messages.push_back(bj::object{{"id", message_id(chat, message)},
                                      {"role", message % 2 == 0 ? "user" : "assistant"},
                                      {"content", message_text(chat, message)},
                                      {"at", "2026-01-01T00:00:00.000Z"}});
      }
      const bj::value record(bj::object{{"id", chat_id(chat)},
                                        {"projectId", "p1"},
                                        {"title", "Chat " + std::to_string(chat)},
                                        {"messages", std::move(messages)}});
      if (!records::index_chat(*store, record)) std::abort();
      chats.emplace_back(chat_id(chat), "Chat " + std::to_string(chat));
    }
    // Half the records are quotes of indexed messages, half the user's own.
    for (int i = 0; i < kRecords; ++i) {
      bj::object args{{"text", "Memory " + std::to_string(i) + ": use pnpm install for the build cache"}};
      if (i % 2 == 0) {
        const int chat = i % kChats;
        const int message = (i / kChats) % kMessagesPerChat;
        args["text"] = message_text(chat, message);
        args["__source"] = bj::object{{"chatId", chat_id(chat)},
                                      {"messageId", message_id(chat, message)},
                                      {"quote", message_text(chat, message)},
                                      {"chatTitle", "Chat " + std::to_string(chat)}};
      }
      if (!records::save_project_memory(*store, "p1", args)) std::abort();
    }
    writeCliScript();
  }
  ~Fixture() {
    (void)store->close();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path database() const { return folder / "chat-search.sqlite"; }
  fs::path script() const { return folder / "same-statements.sql"; }

  // The chat's rows of messages as the look-ups bound them: its rowid
  // range in the row map.
  static std::string chat_rows(int chat) {
    const std::string id = "'" + chat_id(chat) + "'";
    return "rowid BETWEEN ifnull((SELECT ifnull(first_rowid,1) FROM chat_index_row_map WHERE chat_id=" + id +
           "),-9223372036854775807) AND ifnull((SELECT ifnull(last_rowid,0) FROM chat_index_row_map WHERE chat_id=" +
           id + "),9223372036854775807) AND chat_id=" + id;
  }

  // The statements of one search, written out with their values.
  void writeCliScript() const {
    std::ofstream out(script());
    out << "SELECT id,project_id,text,topic,kind,status,source_chat_id,source_message_id,source_quote,"
           "source_chat_title,created_at,updated_at,revision,origin,supersedes_id,last_used_at,usage_count FROM "
           "project_memory_records WHERE project_id='p1' AND tombstone=0 AND status='active';\n";
    for (int i = 0; i < kRecords; ++i) {
      out << "SELECT metadata FROM project_memory_records WHERE id=(SELECT id FROM project_memory_records "
             "WHERE rowid="
          << (i + 1) << ");\n";
      if (i % 2 == 0) {
        const int chat = i % kChats;
        const int message = (i / kChats) % kMessagesPerChat;
        out << "SELECT content FROM messages WHERE " << chat_rows(chat) << " AND message_id='"
            << message_id(chat, message) << "' AND (1 OR role IN ('user','assistant'));\n";
      }
    }
    for (int chat = 0; chat < kChats; ++chat) {
      out << "SELECT message_count,chunk_count,vector_chunk_count,complete,vector_complete FROM chat_index_status "
             "WHERE chat_id='"
          << chat_id(chat) << "';\n";
      out << "SELECT EXISTS(SELECT 1 FROM messages WHERE " << chat_rows(chat) << ");\n";
      out << "SELECT message_id,role,at,content,start_offset,end_offset,message_length FROM transcript_chunks "
             "WHERE chat_id='"
          << chat_id(chat) << "' ORDER BY message_id,start_offset;\n";
      out << "SELECT DISTINCT source_message_id FROM project_memory_records WHERE source_chat_id='" << chat_id(chat)
          << "' AND source_message_id IS NOT NULL AND (tombstone!=0 OR status!='active' OR (origin='user' AND "
             "source_quote IS NOT NULL AND text!=source_quote));\n";
    }
  }
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

void BM_ProjectMemorySearch(benchmark::State& state) {
  Fixture& data = fixture();
  for (auto _ : state) {
    auto found = records::search_project_memory(*data.store, "p1", data.chats, kQuery, 8);
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(found->size());
  }
}
BENCHMARK(BM_ProjectMemorySearch)->Unit(benchmark::kMillisecond);

void BM_Sqlite3CliSameStatements(benchmark::State& state) {
  Fixture& data = fixture();
  const std::string database = data.database().string();
  const std::string script = data.script().string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"sqlite3", "-batch", database.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      state.SkipWithError("sqlite3 could not start");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
  }
}
BENCHMARK(BM_Sqlite3CliSameStatements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
