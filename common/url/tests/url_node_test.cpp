// The parser against Node's WHATWG URL: the table of cases and a few
// thousand generated inputs go to one node process, which answers with the
// href of each or null when it refuses it.
#include "common/testing/source_file.h"
#include "common/url/tests/support/url_cases.h"
#include "common/url/url.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace brackmoor::common::url {
namespace {

constexpr std::size_t kGeneratedInputs = 4000;
constexpr std::size_t kMismatchesShown = 20;

// Pieces that steer the parser into its states and rules, by theme; a mix
// takes a theme, then a piece of it. Right-to-left letters are left to the
// table of cases (see kBidiCasesNodeAccepts).
constexpr std::string_view kSchemePieces[] = {"http:",       "https:", "HTTP:",      "ws:",       "wss:",   "ftp:",
                                              "file:",       "FILE:",  "sc:",        "mailto:",   "data:",  "",
                                              "1ab:",        "h\ttp:", "\x01https:", "web+demo:", "sc",     "ht tp:",
                                              "javascript:", "http",   "foo:",       "ws",        " http:", "a+b.c-d:"};
constexpr std::string_view kDelimiterPieces[] = {"//", "/", "/", "\\", "\\\\", "@",  "@",  ":", ":",
                                                 "?",  "#", "[", "]",  " ",    "\t", "\n", "-"};
constexpr std::string_view kNumberPieces[] = {":80",   ":443", ":21", ":0",  ":65535", ":65536",     ":8080",
                                              ":0080", "0",    "9",   "255", "256",    "4294967295", "4294967296"};
constexpr std::string_view kAddressPieces[] = {"[::1]",   "[1:2::3]", "::",   "::ffff:", "1:2:3:4:5:6:7:8",
                                               "1.2.3.4", "0x7f",     "0X7F", "0177",    "127.1",
                                               "09",      "0x",       "C:",   "c|",      "localhost"};
constexpr std::string_view kDotPieces[] = {".", ".", "..", "..", "...", "%2e", "%2E%2e", ".%2E"};
constexpr std::string_view kPercentPieces[] = {"%",   "%4",  "%41", "%zz", "%00",    "%25",      "%2F",
                                               "%5B", "%3a", "%20", "%7C", "%C3%BC", "%ef%bc%85"};
constexpr std::string_view kWordPieces[] = {"a",    "b",    "f",    "example", "com",   "EXAMPLE",
                                            "user", "pass", "xn--", "XN--",    "xn--a", "xn--mnchen-3ya"};
constexpr std::string_view kSymbolPieces[] = {"'", "\"", "<", ">", "`", "{", "}", "^", "|", "~", "\x01", "\x7f"};
constexpr std::string_view kUnicodePieces[] = {"\u00fc", "\u00df", "\u03c2", "\u00e9", "\u65e5\u672c",
                                               "\u200d", "\u200c", "\u00ad", "\uff21", "\u3002",
                                               "\u2488", "\uff20", "\uff0e"};

constexpr std::span<const std::string_view> kThemes[] = {kDelimiterPieces, kNumberPieces,  kAddressPieces,
                                                         kDotPieces,       kPercentPieces, kWordPieces,
                                                         kSymbolPieces,    kUnicodePieces};

constexpr std::string_view kHostPieces[] = {"example.com",  "EXAMPLE.COM",     "127.0.0.1", "0x7f.1", "[::1]",
                                            "[1:0:0:2::3]", "m\u00fcnchen.de", "xn--53h",   "a.b.c.", "localhost",
                                            "999",          "%41%42"};
constexpr std::string_view kIpv6Pieces[] = {"1", "ff", "0", "FFFF", "12345", "::", ":", ".", "1.2.3.4", "0.0", "g"};
constexpr std::string_view kPortPieces[] = {":80", ":8080", ":", ":443", ":99999", ":1x", ":21"};

class InputGenerator {
 public:
  explicit InputGenerator(std::uint32_t seed) : random_(seed) {}

  // Half free mixes of pieces, half URL-shaped texts whose parts are mixes.
  std::string next() {
    std::string out(pick(kSchemePieces));
    if (chance(2)) {
      append_mix(out, 10);
      return out;
    }
    out += chance(4) ? pick(kDelimiterPieces) : "//";
    if (chance(3)) {
      append_mix(out, 3);
      out += '@';
    }
    if (chance(4)) {
      out += '[';
      append_mix_of(out, kIpv6Pieces, 9);
      out += ']';
    } else if (chance(2)) {
      out += pick(kHostPieces);
    } else {
      append_mix(out, 3);
    }
    if (chance(3)) out += pick(kPortPieces);
    const std::size_t segments = index(4);
    for (std::size_t i = 0; i < segments; ++i) {
      out += chance(5) ? "\\" : "/";
      append_mix(out, 3);
    }
    if (chance(3)) {
      out += '?';
      append_mix(out, 4);
    }
    if (chance(3)) {
      out += '#';
      append_mix(out, 4);
    }
    return out;
  }

 private:
  std::size_t index(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }
  bool chance(std::size_t one_in) { return index(one_in) == 0; }
  std::string_view pick(std::span<const std::string_view> pieces) { return pieces[index(pieces.size())]; }
  void append_mix_of(std::string& out, std::span<const std::string_view> pieces, std::size_t most) {
    const std::size_t count = index(most + 1);
    for (std::size_t i = 0; i < count; ++i) out += pick(pieces);
  }
  void append_mix(std::string& out, std::size_t most) {
    const std::size_t count = index(most + 1);
    for (std::size_t i = 0; i < count; ++i) out += pick(kThemes[index(std::size(kThemes))]);
  }

  std::mt19937 random_;
};

// Node 20's URL (Ada 2.9.2) departs from the standard in five places. The
// parser follows the standard and the table of cases holds its answers; a
// difference from Node passes only when it is one of these, recognized
// exactly.
//
// 1. Node leaves out the Bidi rule's conditions on left-to-right labels of a
//    name that also holds right-to-left ones. Right-to-left letters are not
//    generated; the table's cases of it are named here.
constexpr std::string_view kBidiCasesNodeAccepts[] = {"http://a\u05d0.com/", "http://1\u05d0/", "http://-\u05d0/"};

bool node_skips_bidi_rule(std::string_view input) {
  for (const auto known : kBidiCasesNodeAccepts) {
    if (known == input) return true;
  }
  return false;
}

bool has_double_dot(std::string_view input) {
  std::string lowered(input);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered.find("..") != std::string::npos || lowered.find("%2e") != std::string::npos;
}

// 2. Node accepts an "xn--" label whose Punycode has no encoded part
//    ("xn--a-"); it decodes to ASCII only, which UTS #46 refuses.
bool node_accepts_ascii_punycode(const UrlError& ours, std::string_view nodes) {
  if (ours.message != "invalid domain") return false;
  std::string_view host = nodes.substr(nodes.find("://") + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.size() > 4 && label.starts_with("xn--") && label.ends_with('-')) return true;
    start = dot + 1;
  }
  return false;
}

// 3. Node leaves the path of a URL of another scheme empty where ".."
//    climbed to its root ("sc://h/.." is "sc://h/", Node says "sc://h").
bool node_empties_root(std::string_view input, const Url& ours, std::string_view nodes) {
  if (ours.special() || ours.path != "/" || !has_double_dot(input)) return false;
  Url emptied = ours;
  emptied.path.clear();
  return emptied.href() == nodes;
}

// 4. Node does not let ".." remove a file URL's first segment that begins
//    like a drive letter ("file:///c:x/.." is "file:///", Node says
//    "file:///c:x/").
bool node_keeps_drive_like_segment(std::string_view input, const Url& ours, std::string_view nodes) {
  if (ours.scheme != "file" || !ours.host || !has_double_dot(input)) return false;
  const std::string prefix = "file://" + *ours.host + "/";
  if (!nodes.starts_with(prefix)) return false;
  const std::string_view rest = nodes.substr(prefix.size());
  const std::string_view segment = rest.substr(0, rest.find_first_of("/?#"));
  if (segment.size() <= 2 || !std::isalpha(static_cast<unsigned char>(segment[0])) || segment[1] != ':') return false;
  Url kept = ours;
  kept.path = "/" + std::string(segment) + ours.path;
  return kept.href() == nodes;
}

// 5. Node leaves a path as written when a segment that starts with "."
//    comes before a ".." ("http://h/x/.a/../b" is "http://h/x/b"). A
//    resolved path never holds a "." or ".." segment, so Node's answer
//    shows it: the same URL but for a path with such a segment.
bool node_leaves_dot_segments(const Url& ours, std::string_view nodes) {
  if (!ours.path.starts_with('/')) return false;
  const std::string href = ours.href();
  const std::size_t suffix_size =
      (ours.query ? ours.query->size() + 1 : 0) + (ours.fragment ? ours.fragment->size() + 1 : 0);
  const std::string_view prefix = std::string_view(href).substr(0, href.size() - suffix_size - ours.path.size());
  const std::string_view suffix = std::string_view(href).substr(href.size() - suffix_size);
  if (nodes.size() < prefix.size() + suffix.size() || !nodes.starts_with(prefix) || !nodes.ends_with(suffix)) {
    return false;
  }
  const std::string_view path = nodes.substr(prefix.size(), nodes.size() - prefix.size() - suffix.size());
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t slash = std::min(path.find('/', start + 1), path.size());
    std::string segment(path.substr(start + 1, slash - start - 1));
    for (char& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (segment == "." || segment == ".." || segment == "%2e" || segment == ".%2e" || segment == "%2e." ||
        segment == "%2e%2e") {
      return true;
    }
    start = slash;
  }
  return false;
}

bool is_node_departure(std::string_view input, const std::expected<Url, UrlError>& ours,
                       const boost::json::value& node) {
  if (node_skips_bidi_rule(input)) return true;
  if (!node.is_string()) return false;
  const std::string_view nodes = node.as_string();
  if (!ours) return node_accepts_ascii_punycode(ours.error(), nodes);
  return node_empties_root(input, *ours, nodes) || node_keeps_drive_like_segment(input, *ours, nodes) ||
         node_leaves_dot_segments(*ours, nodes);
}

// Runs `node script` with `input` as its standard input and returns what it
// wrote; an error text when it could not run or did not exit with 0.
std::expected<std::string, std::string> run_node(const std::filesystem::path& script, const std::string& input) {
  // The input goes through a file: node reads all of it before it writes.
  std::string input_path = (std::filesystem::temp_directory_path() / "url-node-input-XXXXXX").string();
  const int input_fd = ::mkostemp(input_path.data(), O_CLOEXEC);
  if (input_fd < 0) return std::unexpected("cannot create the input file");
  std::filesystem::remove(input_path);
  const bool written = ::write(input_fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()) &&
                       ::lseek(input_fd, 0, SEEK_SET) == 0;
  int output[2];
  if (!written || ::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input_fd);
    return std::unexpected("cannot prepare node's input and output");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::string program = "node";
  std::string script_path = script.string();
  char* argv[] = {program.data(), script_path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input_fd);
  ::close(output[1]);
  std::string out;
  if (spawned == 0) {
    std::array<char, 65536> chunk;
    ssize_t got = 0;
    while ((got = ::read(output[0], chunk.data(), chunk.size())) > 0) out.append(chunk.data(), got);
  }
  ::close(output[0]);
  if (spawned != 0) return std::unexpected("cannot start node (install the nodejs package)");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("node failed: " + out);
  return out;
}

std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

struct NodeComparison {
  std::size_t mismatches = 0;
  std::size_t accepted = 0;
  std::size_t departures = 0;
  std::string report;
};

// Each input's parse beside Node's href of it.
NodeComparison compare_with_node(const std::vector<std::string>& inputs) {
  NodeComparison result;
  boost::json::array request;
  for (const auto& input : inputs) request.emplace_back(boost::json::string(input));
  const auto answer = run_node(common::testing::source_file(__FILE__).parent_path() / "whatwg_url_hrefs.js",
                               boost::json::serialize(request));
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return result;
  }
  const boost::json::value hrefs = boost::json::parse(*answer);
  if (!hrefs.is_array() || hrefs.as_array().size() != inputs.size()) {
    ADD_FAILURE() << "node answered " << *answer;
    return result;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& expected = hrefs.as_array()[i];
    const auto parsed = parse_url(inputs[i]);
    const std::string ours = parsed ? parsed->href() : "refused (" + parsed.error().message + ")";
    const std::string nodes = expected.is_string() ? std::string(expected.as_string()) : "refused";
    if (expected.is_string()) ++result.accepted;
    if (parsed.has_value() == expected.is_string() && (!parsed || ours == nodes)) continue;
    if (is_node_departure(inputs[i], parsed, expected)) {
      ++result.departures;
      continue;
    }
    if (++result.mismatches <= kMismatchesShown) {
      result.report += "\n  input " + json_text(inputs[i]) + "\n    node: " + nodes + "\n    ours: " + ours;
    }
  }
  return result;
}

TEST(ParseUrl, AgreesWithNode) {
  std::vector<std::string> inputs;
  for (const auto& c : url_cases()) inputs.emplace_back(c.input);
  InputGenerator generator(20240917);
  for (std::size_t i = 0; i < kGeneratedInputs; ++i) inputs.push_back(generator.next());
  const NodeComparison result = compare_with_node(inputs);
  EXPECT_EQ(result.mismatches, 0u) << result.mismatches << " of " << inputs.size()
                                   << " inputs differ; the first:" << result.report;
  // Node's known departures stay rare among the generated inputs.
  EXPECT_LT(result.departures, inputs.size() / 50);
  // The generated inputs reach both outcomes in numbers.
  EXPECT_GT(result.accepted, inputs.size() / 4);
  EXPECT_LT(result.accepted, inputs.size() * 3 / 4);
}

// Addresses in or just outside their normal form, which the parser reads
// without its state machine, with one piece of each part changed: a letter
// case, a delimiter, a dot segment, an encoded byte, a port, a number host.
constexpr std::string_view kNearSchemes[] = {"https", "https", "http", "wss", "ws", "ftp", "HTTPS", "file", "sc", "h"};
constexpr std::string_view kNearHosts[] = {"github.com",
                                           "github.com",
                                           "api.github.com",
                                           "a-b.example",
                                           "GitHub.com",
                                           "xn--a.com",
                                           "a.xn--b",
                                           "1.2",
                                           "a.0x1f",
                                           "a.09",
                                           "a..b",
                                           ".",
                                           "a.",
                                           "-",
                                           "a_b",
                                           "a%41",
                                           "u@github.com",
                                           "github.com:443",
                                           "github.com:8443",
                                           ""};
constexpr std::string_view kNearSegments[] = {"ada", "demo.git", "demo.git", "repo-12", "",     ".",    "..",
                                              "...", "%2e",      ".%2E",     "a%2Fb",   "a\\b", "~x'y", "a@b:c",
                                              "a b", "\u00fc",   "x\ty",     "{x}",     "a^b",  "a|b",  "!$&()*+,;="};
constexpr std::string_view kNearQueries[] = {
    "per_page=100&sort=updated", "a=1", "", "?x", "a'b", "%41", "a/b?c", "a b", "x#y"};
constexpr std::string_view kNearEnds[] = {"", "", "", "", "#", "#x", " ", "\n", "/"};

TEST(ParseUrl, NormalFormsAgreeWithNode) {
  std::mt19937 random(20261219);
  const auto pick = [&](auto& pieces) {
    return pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
  };
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < 3000; ++i) {
    std::string input(pick(kNearSchemes));
    input += i % 7 == 0 ? ":/" : "://";
    input += pick(kNearHosts);
    const std::size_t segments = std::uniform_int_distribution<std::size_t>(0, 4)(random);
    for (std::size_t k = 0; k < segments; ++k) input.append("/").append(pick(kNearSegments));
    if (i % 3 == 0) input.append("?").append(pick(kNearQueries));
    input += pick(kNearEnds);
    inputs.push_back(std::move(input));
  }
  const NodeComparison result = compare_with_node(inputs);
  EXPECT_EQ(result.mismatches, 0u) << result.mismatches << " of " << inputs.size()
                                   << " inputs differ; the first:" << result.report;
  EXPECT_GT(result.accepted, inputs.size() / 2);
}

}  // namespace
}  // namespace brackmoor::common::url
