// Whether an http endpoint is on this machine is decided on the host as the
// URL parser reads it. Node's WHATWG `URL` judges the parse: for every case
// its host gives the locality expected, and the endpoint stored is its href.
#include "mcp/config/server_config.h"

#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace brackmoor::mcp {
namespace {

// The verdict a row expects. Each value leads to its own check in the test: Local must resolve
// even over plain http, Remote must be refused as insecure and Invalid as no valid endpoint.
enum class Host { Local, Remote, Invalid };

struct Case {
  const char* url;
  Host host;
};

// A Remote row has to use plain http, because https is accepted for remote hosts and would give
// the Remote check no error to compare. Rows are matched with Node's answers by position.
constexpr Case kCases[] = {
    // The WHATWG IPv4 forms of 127.0.0.0/8.
    {"http://127.1/", Host::Local},
    {"http://0x7f.1/", Host::Local},
    {"http://0X7F000001:81/mcp", Host::Local},
    {"http://2130706433/", Host::Local},
    {"http://017700000001/", Host::Local},
    {"http://0177.0.0.1/", Host::Local},
    {"http://0x7f.0x.1/", Host::Local},
    {"http://0x0000000007f.1/", Host::Local},
    {"http://127.000000000000000.1/", Host::Local},
    {"http://127.0.256/", Host::Local},
    {"http://127.1.0x0.1/", Host::Local},
    {"http://127.0.0.1./", Host::Local},
    {"http://127.1%2e/", Host::Local},
    {"http://127\u3002" "0\u3002" "0\u3002" "1/", Host::Local},
    {"http://127.1\\x/", Host::Local},
    {"https://127.1/", Host::Local},
    {"http://127.0.0.256/", Host::Invalid},
    {"http://127.0.0.0x100/", Host::Invalid},
    {"http://1.127.0.0.1/", Host::Invalid},
    {"http://127.0.0.1:99999/", Host::Invalid},
    {"http://128.0.0.1/", Host::Remote},
    {"http://0.0.0.0/", Host::Remote},
    // IPv6: only ::1 itself.
    {"http://[::1]/", Host::Local},
    {"http://[::1]:80/", Host::Local},
    {"http://[0:0:0:0:0:0:0:1]:9/", Host::Local},
    {"http://[::0001]/", Host::Local},
    {"http://[::ffff:127.0.0.1]/", Host::Remote},
    {"http://[::127.0.0.1]/", Host::Remote},
    {"http://[::]/", Host::Remote},
    {"http://[::1%25eth0]/", Host::Invalid},
    // "localhost" as the parser normalizes it.
    {"http://localhost/", Host::Local},
    {"http://LOCALHOST:3000/", Host::Local},
    {"http://%6C%6Fcalhost/", Host::Local},
    {"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/", Host::Local},
    {"http://localhost:0080/a/../b", Host::Local},
    // Look-alikes.
    {"http://LocalHost./", Host::Remote},
    {"http://localhost.example.com/", Host::Remote},
    {"http://evil.localhost/", Host::Remote},
    {"http://127.0.0.1.nip.io/", Host::Remote},
    {"http://l\u043ecalhost/", Host::Remote},
};

/// Node's {"href", "hostname"} for each case, or null where it refuses the text.
bj::array node_parses() {
  bj::array urls;
  for (const Case& c : kCases) urls.emplace_back(c.url);
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  const std::filesystem::path input =
      std::filesystem::temp_directory_path() / ("mcp-endpoints-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before node reads it.
  std::ofstream(input) << common::json::to_string(bj::value(urls));
  const std::string command = "node " +
                              common::testing::source_file("mcp/config/tests/endpoint_hosts.js").string() + " < " +
                              input.string();
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[4096];
    // One read may return only part of the output, so blocks are appended by their byte count
    // until a read gives 0.
    for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, read);
    ::pclose(pipe);
  }
  std::filesystem::remove(input);
  auto parsed = common::json::parse(output);
  // A node that does not start, or answers with something other than a JSON array, ends here as an
  // empty array, which the size check in the test reports.
  return parsed && parsed->is_array() ? parsed->as_array() : bj::array();
}

/// The judge's rule, on Node's host: localhost, 127.0.0.0/8 in dotted decimal, or [::1].
Host node_host(const bj::value& parse) {
  if (parse.is_null()) return Host::Invalid;
  const std::string host(parse.at("hostname").as_string());
  if (host == "localhost" || host == "[::1]") return Host::Local;
  int octets[4] = {};
  char end = 0;
  const bool dotted = std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &octets[0], &octets[1], &octets[2], &octets[3],
                                  &end) == 4;
  return dotted && octets[0] == 127 ? Host::Local : Host::Remote;
}

TEST(McpEndpointLocality, FollowsTheHostNodesUrlParses) {
  const bj::array parses = node_parses();
  ASSERT_EQ(parses.size(), std::size(kCases)) << "node did not answer";
  for (std::size_t i = 0; i < parses.size(); ++i) {
    const Case& c = kCases[i];
    // The table is first held against Node, so a wrong row shows up here and not as a failure of
    // the validator.
    ASSERT_EQ(node_host(parses[i]), c.host) << c.url << " " << common::json::to_string(parses[i]);
    bj::object settings{{"transport", "http"}, {"url", c.url}};
    auto read = parse_mcp_server_settings(settings);
    // Reading takes the url as plain text, so even the Invalid rows pass here and are refused by
    // the validation below.
    ASSERT_TRUE(read) << c.url;
    auto config = validate_mcp_server_settings(*read, "srv");
    switch (c.host) {
      case Host::Local:
        ASSERT_TRUE(config) << c.url << ": " << config.error();
        EXPECT_EQ(config->url, std::string(parses[i].at("href").as_string())) << c.url;
        break;
      case Host::Remote:
        EXPECT_EQ(config.error(), kInsecureEndpointText) << c.url;
        break;
      case Host::Invalid:
        EXPECT_EQ(config.error(), kInvalidEndpointText) << c.url;
        break;
    }
  }
}

}  // namespace
}  // namespace brackmoor::mcp
