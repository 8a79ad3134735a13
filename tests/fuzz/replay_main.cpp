// Replays saved fuzz inputs through a target without libFuzzer, so the
// ordinary build checks every input the fuzzer ever kept.
//
// A file named "*.pattern" stands for an input too large to keep as it is.
// Each of its lines that is neither empty nor a "#" comment reads
// "<count> <text>"; the input is each text repeated count times, in order.
// A text writes \n, \r, \\ and \xHH for those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> expand_pattern(const std::string& pattern) {
  std::istringstream lines(pattern);
  std::string line;
  std::string input;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string::npos) return std::nullopt;
    std::size_t count = 0;
    for (std::size_t i = 0; i < space; ++i) {
      if (line[i] < '0' || line[i] > '9') return std::nullopt;
      count = count * 10 + static_cast<std::size_t>(line[i] - '0');
    }
    const auto text = unescape(line.substr(space + 1));
    if (!text) return std::nullopt;
    input.reserve(input.size() + count * text->size());
    for (std::size_t i = 0; i < count; ++i) input += *text;
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(root)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(root);
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (file.extension() == ".pattern") {
        auto input = expand_pattern(bytes);
        if (!input) {
          std::fprintf(stderr, "%s: not a pattern\n", file.c_str());
          return 1;
        }
        bytes = std::move(*input);
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}
