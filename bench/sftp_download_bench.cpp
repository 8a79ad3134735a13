// A 25 MiB file downloaded over SFTP from the local sshd through the
// engine's driver of a saved SFTP connection (the transfer runner, its
// resolution and permit, a session of its own: connect, handshake, the
// pinned host key, the password, the root resolved, 8 KiB reads, the
// disconnect), beside OpenSSH's `sftp -b` fetching the same file from the
// same server with the same password (given through SSH_ASKPASS), from its
// start to its exit. The two take turns; the figures are their medians.
//
// The server is tests/fakes/sshd_server.py's (root only: it makes the test
// user and sets its password).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 1
// clang-format off
// bench-goal: 25 MiB SFTP download through the driver beside sftp -b | BM_SftpDownload:median_ms | BM_SftpDownload:sftp_median_ms | ratio <= 1.5
// clang-format on
#include "cloud/drivers/cloud_driver_factory.h"
#include "cloud/sftp/tests/sshd_peer.h"
#include "cloud/transfer/transfer_request.h"
#include "common/async/runtime.h"
#include "spawned_engine.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cloud = brackmoor::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 25 * 1024 * 1024;

// `sftp -b` of one "get" with the password from an askpass script; true
// when it exited 0 and the copy has every byte.
bool fetch_with_sftp(const brackmoor::cloud::sftp::testing::SshdPeer& server, const fs::path& folder,
                     const fs::path& file) {
  const fs::path copy = folder / "sftp-copy";
  fs::remove(copy);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("SSH_ASKPASS", (folder / "askpass").c_str(), 1);
    ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
    ::setsid();
    // Its echo of the batch's commands is no part of the figure's output.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    const std::string port = std::to_string(server.port());
    const std::string batch = (folder / "batch").string();
    const std::string target = server.user() + "@127.0.0.1";
    ::execlp("sftp", "sftp", "-q", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
             "BatchMode=no", "-o", "LogLevel=ERROR", "-P", port.c_str(), "-b", batch.c_str(), target.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code error;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(copy, error) == fs::file_size(file);
}

void BM_SftpDownload(benchmark::State& state) {
  // The tests' server script and the runtime's files beside the build.
  ::setenv("BRACKMOOR_SOURCE_DIR", brackmoor::bench::beside_program("../..").c_str(), 1);
  brackmoor::cloud::sftp::testing::SshdPeer server;
  if (server.port() == 0) {
    state.SkipWithError(("sshd did not start: " + server.failure()).c_str());
    return;
  }
  brackmoor::cloud::sftp::testing::UserFolder area(server.uid(), server.gid());
  const fs::path file = area / "blob.bin";
  {
    std::string bytes(kFileBytes, '\0');
    std::mt19937_64 random(7);
    for (char& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  {
    std::ofstream(area / "batch") << "get " << file.string() << " " << (area / "sftp-copy").string() << "\n";
    std::ofstream(area / "password") << server.password() << "\n";
    std::ofstream(area / "askpass") << "#!/bin/sh\nexec cat '" << (area / "password").string() << "'\n";
    fs::permissions(area / "askpass", fs::perms::owner_all);
  }
  area.give();

  brackmoor::common::async::Runtime runtime;
  const auto factory = cloud::cloud_driver_factory(runtime.blocking_pool());
  cloud::CloudConfig connection = server.connection(area.path().string());
  connection.id = "bench";
  connection.fingerprint = server.fingerprint();
  const auto driver = factory->create_driver(connection);
  if (!driver) {
    state.SkipWithError("no driver");
    return;
  }
  cloud::CloudEntry entry;
  entry.id = file.string();
  entry.name = "blob.bin";
  entry.size = kFileBytes;

  std::vector<double> driver_ms;
  std::vector<double> sftp_ms;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto fetched = runtime.block_on((*driver)->download_file(entry, brackmoor::common::async::CancellationToken()));
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!fetched || fetched->content.size() != kFileBytes) {
      state.SkipWithError(("the driver's download failed: " +
                           (fetched ? std::string("short") : cloud::fmt_cloud_error(fetched.error())))
                              .c_str());
      return;
    }
    state.SetIterationTime(elapsed / 1e3);
    driver_ms.push_back(elapsed);

    const auto begun = Clock::now();
    if (!fetch_with_sftp(server, area.path(), file)) {
      state.SkipWithError("sftp -b failed");
      return;
    }
    sftp_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  std::sort(driver_ms.begin(), driver_ms.end());
  std::sort(sftp_ms.begin(), sftp_ms.end());
  state.counters["median_ms"] = driver_ms[driver_ms.size() / 2];
  state.counters["sftp_median_ms"] = sftp_ms[sftp_ms.size() / 2];
}

BENCHMARK(BM_SftpDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
