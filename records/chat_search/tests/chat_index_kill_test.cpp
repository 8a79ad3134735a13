// A process indexing chats killed at random moments: the file stays whole and
// every chat holds either its old rows or its new ones.
#include "records/chat_search/chat_indexer.h"

#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_search_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::os::testing::TempDir;
using common::sqlite::testing::sqlite_cli_output;

constexpr int kChats = 4;

/// Chat `chat` at `version`: messages whose every text names the version.
bj::value versioned_chat(int chat, int version) {
  bj::array messages;
  for (int m = 0; m < 6 + version % 5; ++m) {
    messages.emplace_back(bj::object{{"id", "m" + std::to_string(m)},
                                     {"role", m % 2 == 0 ? "user" : "assistant"},
                                     {"content", "v" + std::to_string(version) + " " + std::string(900 + 300 * m, 'z')},
                                     {"at", "t" + std::to_string(m)}});
  }
  return bj::object{{"id", "chat" + std::to_string(chat)}, {"messages", std::move(messages)}};
}

/// The child: indexes the chats round after round, writing one byte to
/// `progress` before each run; never returns.
[[noreturn]] void index_forever(const std::filesystem::path& data, int progress) {
  auto store = open_chat_search_store(data, std::nullopt);
  if (!store) _exit(2);
  for (int version = 1;; ++version) {
    for (int chat = 0; chat < kChats; ++chat) {
      const char tick = 'r';
      if (::write(progress, &tick, 1) != 1) _exit(3);
      if (!index_chat(**store, versioned_chat(chat, version))) _exit(4);
    }
  }
}

TEST(ChatIndexKill, AKilledRunLeavesEachChatWholeAtItsOldOrNewVersion) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto database = data / "chat-search.sqlite";
  std::mt19937 random(20261219);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      index_forever(data, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Kill it inside a run chosen at random.
    const int runs = 1 + static_cast<int>(random() % 9);
    char tick = 0;
    for (int seen = 0; seen < runs; ++seen) ASSERT_EQ(::read(pipe_fds[0], &tick, 1), 1);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(pipe_fds[0]);

    EXPECT_EQ(sqlite_cli_output(database, "PRAGMA integrity_check"), "ok\n");
    // Per chat: one version across its messages and chunks, and a status row that counts them.
    EXPECT_EQ(sqlite_cli_output(database,
                                "SELECT chat_id FROM (SELECT chat_id, count(DISTINCT substr(content,1,instr(content,' ')))"
                                " AS versions FROM messages GROUP BY chat_id) WHERE versions != 1"),
              "");
    EXPECT_EQ(sqlite_cli_output(database,
                                "SELECT m.chat_id FROM (SELECT chat_id, min(substr(content,1,instr(content,' '))) v,"
                                " count(*) n FROM messages GROUP BY chat_id) m JOIN (SELECT chat_id,"
                                " min(substr(content,1,instr(content,' '))) v FROM transcript_chunks WHERE start_offset=0 GROUP BY chat_id) c"
                                " USING (chat_id) JOIN chat_index_status s USING (chat_id)"
                                " WHERE m.v != c.v OR s.message_count != m.n"),
              "");
    EXPECT_EQ(sqlite_cli_output(database, "SELECT count(*) FROM chat_index_status WHERE chat_id NOT IN "
                                          "(SELECT chat_id FROM chat_index_row_map)"),
              "0\n");
  }
}

}  // namespace
}  // namespace brackmoor::records
