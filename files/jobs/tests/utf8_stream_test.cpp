// The streaming UTF-8 decoder: the fixed cases, and random streams cut at
// random points judged by python3's bytes.decode('utf-8', 'replace').
#include "files/jobs/utf8_stream.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string decode_pieces(const std::vector<std::string>& pieces) {
  Utf8StreamDecoder decoder;
  std::string text;
  for (const std::string& piece : pieces) text += decoder.decode(piece);
  return text + decoder.finish();
}

TEST(Utf8Stream, FixedCases) {
  // A three-byte character cut after two bytes is decoded once, whole.
  Utf8StreamDecoder split;
  EXPECT_EQ(split.decode("a\xE2\x82"), "a");
  EXPECT_EQ(split.decode(""), "");  // an empty chunk leaves the pending bytes
  EXPECT_EQ(split.decode("\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(split.finish(), "");

  EXPECT_EQ(decode_pieces({"A\xFF" "B"}), "A" + kReplacement + "B");
  EXPECT_EQ(decode_pieces({"\xE2\x82" "A"}), kReplacement + "A");  // E2 82 is one maximal subpart
  EXPECT_EQ(decode_pieces({"\xE2\x82", "A"}), kReplacement + "A");
  EXPECT_EQ(decode_pieces({"ok\xF0\x9F\x98"}), "ok" + kReplacement);  // the stream ends inside a character
  EXPECT_EQ(decode_pieces({"\xF0", "\x9F", "\x98", "\x80"}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_pieces({"\xED\xA0\x80"}), kReplacement + kReplacement + kReplacement);  // a surrogate
  EXPECT_EQ(decode_pieces({"\xE0", "\x80"}), kReplacement + kReplacement);  // E0 80 starts nothing
}

/// What python3 makes of each stream (hex in, hex out, one per line); empty
/// when python3 cannot be run.
std::vector<std::string> python_decodings(const std::vector<std::string>& streams) {
  char input_path[] = "/tmp/brackmoor-utf8-XXXXXX";
  const int fd = ::mkstemp(input_path);
  if (fd < 0) return {};
  std::ostringstream lines;
  for (const std::string& stream : streams) {
    for (unsigned char byte : stream) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", byte);
      lines << hex;
    }
    lines << '\n';
  }
  const std::string text = lines.str();
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  const std::string command = std::string("/usr/bin/python3 -c \"import sys\n"
                                          "for line in sys.stdin:\n"
                                          "    print(bytes.fromhex(line.strip()).decode('utf-8', 'replace').encode().hex())\" < ") +
                              input_path;
  std::vector<std::string> answers;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[1 << 16];
    std::string current;
    while (std::fgets(line, sizeof line, pipe)) {
      current += line;
      if (!current.empty() && current.back() == '\n') {
        current.pop_back();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < current.size(); i += 2) {
          bytes += static_cast<char>(std::stoi(current.substr(i, 2), nullptr, 16));
        }
        answers.push_back(std::move(bytes));
        current.clear();
      }
    }
    ::pclose(pipe);
  }
  ::unlink(input_path);
  return answers;
}

TEST(Utf8Stream, AgreesWithPythonOnRandomSplits) {
  // Mostly bytes that matter to UTF-8: leads, continuations, the edges of the ranges.
  const std::vector<unsigned char> alphabet{'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                            0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(20261218);
  std::vector<std::string> streams;
  for (int i = 0; i < 2000; ++i) {
    std::string stream;
    const int length = static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) stream += static_cast<char>(alphabet[random() % alphabet.size()]);
    streams.push_back(std::move(stream));
  }
  const std::vector<std::string> expected = python_decodings(streams);
  ASSERT_EQ(expected.size(), streams.size()) << "python3 did not answer for every stream";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < streams[i].size()) {
      const std::size_t take = 1 + random() % 4;
      pieces.push_back(streams[i].substr(at, take));
      at += take;
    }
    EXPECT_EQ(decode_pieces(pieces), expected[i]) << "stream " << i;
  }
}

}  // namespace
}  // namespace brackmoor::files
