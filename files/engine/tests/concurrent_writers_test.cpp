// Many writers on one project: their writes and edits take turns, so none is
// lost and no reader ever sees a file half written; a writer stopped while it
// waits for its turn leaves with the cancellation and writes nothing.
#include "files/engine/tests/support/file_tool_test.h"
#include "files/paths/write_lock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
using testing::file_error;

constexpr int kWriters = 17;
constexpr int kRounds = 4;

/// One slot of the shared file; each writer edits only its own.
std::string slot_line(int writer, int round) {
  return "slot " + std::to_string(writer) + " = " + std::to_string(round) + "\n";
}

/// A whole content of "common.txt": its first line names who wrote it, the rest follows from that.
std::string common_content(int writer, int round) {
  const std::string header = "writer " + std::to_string(writer) + " round " + std::to_string(round) + "\n";
  std::string text = header;
  for (int i = 0; i < 2'000 + writer * 10 + round; ++i) text += header;
  return text;
}

/// True when `text` is one whole content some writer gave "common.txt" (or the first one).
bool is_whole_common(const std::string& text) {
  int writer = -1;
  int round = -1;
  if (std::sscanf(text.c_str(), "writer %d round %d\n", &writer, &round) != 2) return false;
  return text == common_content(writer, round);
}

/// True when `text` is the shared file with each slot at some round.
bool is_whole_shared(const std::string& text) {
  std::size_t at = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    bool matched = false;
    for (int round = 0; round <= kRounds && !matched; ++round) {
      const std::string line = slot_line(writer, round);
      if (text.compare(at, line.size(), line) == 0) {
        at += line.size();
        matched = true;
      }
    }
    if (!matched) return false;
  }
  return at == text.size();
}

class ConcurrentWritersTest : public testing::FileToolTest {
 protected:
  std::expected<FileToolOutput, FileError> run(std::string_view tool, bj::object arguments,
                                               const CancelCheck& cancel = {}) {
    return call_with(tool, std::move(arguments), cancel);
  }
  std::expected<FileToolOutput, FileError> edit(const std::string& path, const std::string& old_text,
                                                const std::string& new_text) {
    return run("edit_file", bj::object{{"path", path}, {"old_text", old_text}, {"new_text", new_text}});
  }
  std::expected<FileToolOutput, FileError> write(const std::string& path, const std::string& content,
                                                 const CancelCheck& cancel = {}) {
    return run("write_file", bj::object{{"path", path}, {"content", content}}, cancel);
  }
  std::string read_text(std::string_view path) {
    auto read = run("read_file", bj::object{{"path", path}});
    return read && read->result.is_string() ? std::string(read->result.as_string()) : std::string("<unreadable>");
  }
};

TEST_F(ConcurrentWritersTest, SeventeenWritersTakeTurnsAndEveryFileStaysWhole) {
  std::string shared;
  for (int writer = 0; writer < kWriters; ++writer) shared += slot_line(writer, 0);
  dir.file("shared.txt", shared);
  dir.file("common.txt", common_content(0, 0));

  // Another writer holds the project while all of them line up, so they
  // really meet; one of them is stopped while it waits.
  std::optional<ProjectWriteGuard> holder;
  holder.emplace(lock_project_writes(std::filesystem::canonical(root()), {}).value());

  std::vector<std::future<std::vector<std::string>>> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.push_back(std::async(std::launch::async, [this, writer] {
      std::vector<std::string> failures;
      const auto note = [&](const auto& result, const std::string& what) {
        if (!result) failures.push_back(what + ": " + result.error().message);
      };
      for (int round = 1; round <= kRounds; ++round) {
        note(edit("shared.txt", slot_line(writer, round - 1), slot_line(writer, round)), "edit of shared.txt");
        const std::string own = "own/" + std::to_string(writer) + ".txt";
        note(write(own, "writer " + std::to_string(writer) + " round " + std::to_string(round) + "\n"),
             "write of " + own);
        if (writer % 3 == 0) note(write("common.txt", common_content(writer, round)), "write of common.txt");
      }
      return failures;
    }));
  }

  // Readers do not take turns: whatever they see must be a whole content.
  std::vector<std::string> torn;
  std::jthread reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (auto text = read_text("common.txt"); !is_whole_common(text)) torn.push_back("common.txt");
      if (auto text = read_text("shared.txt"); !is_whole_shared(text)) torn.push_back("shared.txt: " + text);
    }
  });

  std::atomic<int> stop_asked{0};
  auto stopped = std::async(std::launch::async, [&] {
    // Asked once by the dispatcher, then while waiting: the chat is stopped from the third question on.
    return write("stopped.txt", "never", [&] { return ++stop_asked > 2; });
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), std::unexpected(file_error(FileErrorKind::Cancelled, "Operation was cancelled.")));
  // It left while the project was still taken: nobody has written yet.
  EXPECT_EQ(dir.read("shared.txt"), shared);
  holder.reset();

  for (auto& writer : writers) {
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(writer.get(), std::vector<std::string>{});
  }
  reader.request_stop();
  reader.join();
  EXPECT_EQ(torn, std::vector<std::string>{});

  // No edit was lost: every slot holds its writer's last round.
  std::string expected_shared;
  for (int writer = 0; writer < kWriters; ++writer) expected_shared += slot_line(writer, kRounds);
  EXPECT_EQ(dir.read("shared.txt"), expected_shared);
  EXPECT_TRUE(is_whole_common(dir.read("common.txt")));
  EXPECT_NE(dir.read("common.txt"), common_content(0, 0));
  for (int writer = 0; writer < kWriters; ++writer) {
    EXPECT_EQ(dir.read("own/" + std::to_string(writer) + ".txt"),
              "writer " + std::to_string(writer) + " round " + std::to_string(kRounds) + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.at("stopped.txt")));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
    EXPECT_NE(entry.path().extension(), ".qm-tmp") << entry.path();
  }
}

}  // namespace
}  // namespace brackmoor::files
