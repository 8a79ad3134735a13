// The download against a local TLS origin: the archive fetched, proved
// against its signed size and digest, published and staged, the fallback
// from a delta whose base changed to the full archive, the refusals, and
// cancellation; no partial file or archive stays in the downloads folder.
#include "common/async/timeouts.h"
#include "common/http/tests/support/scripted_server.h"
#include "common/http/tests/support/test_pki.h"
#include "engine/update/tests/support/update_fixture.h"
#include "engine/update/update_operations.h"
#include "updates/digests.h"
#include "updates/manifest_json.h"
#include "updates/tests/stored_zip.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace brackmoor::engine::update_unit {
namespace {

namespace fs = std::filesystem;
using common::async::Task;
using common::http::testing::read_request;
using common::http::testing::ScriptedServer;
using common::http::testing::send_bytes;
using common::http::testing::wait_gate;
using DownloadResult = std::expected<CoordinatorState, updates::UpdateError>;
using Files = std::map<std::string, std::string>;

// Each test scripts a local TLS server, gives a coordinator a signed manifest as if a check had
// found it, and runs download_update against that server. The manifest is computed from real
// archive bytes, so a test causes a refusal by serving other bytes than the ones recorded.
// Afterwards the tests compare the returned result, the coordinator's state, the requests the
// server saw and what is left on disk. Gates in the server script hold an answer back, so a test
// can act while the download is still waiting for bytes.
const std::string kBaseIndex = "<html>base</html>";
const std::string kAgent = "#!/bin/sh\nexit 0\n";
// The one piece of new data in the delta, 13 bytes long: "newer" at 0, "{}" at 5 and "run();" at
// 7. The literals in release_of cut their parts out of it by offset and length.
const std::string kChunk = "newer{}run();";
// The release: agent/engine as in the base, the rest new.
const Files kReleaseFiles{{"agent/engine", kAgent},
                          {"data/pets/a.json", "{}"},
                          {"frontend/app.js", "run();"},
                          {"frontend/index.html", "<html>newer</html>"}};

// The stated length tells the client where the body ends while the connection stays open, so a
// second request can follow on it.
std::string http_answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string full_archive() {
  std::vector<updates::testing::StoredEntry> entries;
  for (const auto& [path, content] : kReleaseFiles) entries.push_back({path, content});
  return updates::testing::stored_zip(entries);
}

// The only entry is named after the SHA-256 of its content, the same digest under which release_of
// lists the chunk.
std::string delta_archive() { return updates::testing::stored_zip({{updates::sha256_hex(kChunk), kChunk}}); }

// Release 1.1.0 of kReleaseFiles with the full archive record of `full`
// and, when `delta` is given, a delta over the installed baseline.
updates::Manifest release_of(const std::string& full, const std::optional<std::string>& delta,
                             const updates::FileRecordMap& base) {
  // Starts from the shared test release and empties its file lists, so that the manifest names
  // exactly the files the archives are made for.
  updates::Manifest m = testing::test_release();
  m.files.clear();
  m.payload.frontend.clear();
  m.payload.data.clear();
  for (const auto& [path, content] : kReleaseFiles) {
    // Marks the agent file as a program; the page, script and data files are not. The installed
    // baseline sets the same flag for its own agent file, so the record of the unchanged file is
    // equal on both sides.
    const bool program = path.starts_with("agent/");
    m.files[path] = updates::FileRecord{updates::sha256_hex(content), content.size(), program};
    if (path.starts_with("frontend/")) m.payload.frontend.push_back(path);
    if (path.starts_with("data/")) m.payload.data.push_back(path);
  }
  // Size and digest come from the bytes passed in, not from what the server will send. The refusal
  // tests rely on that difference.
  m.archive = updates::ArchiveRecord{"full.zip", updates::sha256_hex(full), full.size()};
  if (delta) {
    const std::string chunk = updates::sha256_hex(kChunk);
    auto target = [&](const std::string& path) { return m.files.at(path); };
    // No base digest and no base size: the file isn't installed yet, so it is built from the chunk
    // alone, here the 2 bytes from offset 5.
    m.deltas["data/pets/a.json"] = updates::DeltaRecord{
        std::nullopt, std::nullopt, target("data/pets/a.json").sha256, 2, {updates::DeltaLiteral{chunk, 5, 2}}};
    m.deltas["frontend/app.js"] = updates::DeltaRecord{
        std::nullopt, std::nullopt, target("frontend/app.js").sha256, 6, {updates::DeltaLiteral{chunk, 7, 6}}};
    // Built from the installed page: 6 bytes from offset 0 give "<html>", the chunk's first 5 give
    // "newer", and 7 bytes from offset 10 of the base give "</html>". Together that is the
    // recorded target size of 18. The base digest ties these offsets to one exact file, since in
    // any other they would cut at the wrong places.
    m.deltas["frontend/index.html"] =
        updates::DeltaRecord{updates::sha256_hex(kBaseIndex),
                             kBaseIndex.size(),
                             target("frontend/index.html").sha256,
                             18,
                             {updates::DeltaCopy{0, 6}, updates::DeltaLiteral{chunk, 0, 5}, updates::DeltaCopy{10, 7}}};
    // The digest over all base records says which installation the delta is for. With an inventory
    // other than the installed one, the delta doesn't apply.
    auto digest = updates::inventory_digest(base);
    EXPECT_TRUE(digest);
    // Holds the base version with its inventory digest, the record of the archive file, and the
    // table of chunks with their sizes.
    m.delta_archive = updates::DeltaArchiveMetadata{{"1.0.0", digest.value_or("")},
                                                    {"delta.zip", updates::sha256_hex(*delta), delta->size()},
                                                    {{chunk, {chunk, kChunk.size()}}}};
  }
  return m;
}

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list and no exception, so the checks for
  // an empty downloads folder also hold when it was never created. Subfolders are listed as well
  // as files, so one left behind would be noticed.
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  return names;
}

// Replaces an existing file and closes it on return, so the new bytes can be read by whoever opens
// the file next. The fallback test needs this when it edits the installed page in the middle of a
// download.
void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// What a check that found 1.1.0 leaves behind: an offer with its size and no bytes received. The
// cancel test expects the download to return to exactly this state.
CoordinatorState offered_state(std::uint64_t total) {
  CoordinatorState state;
  state.phase = UpdatePhase::Available;
  state.installed_version = "1.0.0";
  state.available_version = "1.1.0";
  state.notes = "a note";
  state.total_bytes = total;
  return state;
}

// Waits until the download has written bytes into its partial file, then
// stops it: by the cancel request, or by dropping the task at its wait.
Task<bool> fetching_seen(std::shared_ptr<UpdateCoordinator> coordinator, fs::path downloads, bool& partial_seen) {
  // Waiting for the first counted bytes makes sure that the download is past its request and has
  // begun to write.
  const bool fetching = co_await common::async::testing::eventually(
      [&] { return snapshot_update_state(*coordinator).bytes_downloaded > 0; });
  EXPECT_TRUE(fetching);
  // Keeps a hit from any listed name. The reference points to a variable of the test, which
  // outlives the task because run() returns only after it ends.
  for (const std::string& name : files_below(downloads)) partial_seen = partial_seen || name.ends_with(".part");
  co_return true;
}

Task<std::optional<DownloadResult>> cancel_while_fetching(std::shared_ptr<UpdateCoordinator> coordinator,
                                                          fs::path downloads, bool abandon, bool& partial_seen) {
  // Dropping the task means racing it against the watcher. When the watcher ends first, the
  // download is destroyed at its wait without a cancel request, and the race returns an empty
  // optional.
  if (abandon) {
    auto downloading = download_update(coordinator);
    auto seen = fetching_seen(coordinator, downloads, partial_seen);
    co_return co_await common::async::detail::first_or_stop(std::move(downloading), std::move(seen));
  }
  // The download must already be running beside this code, as it is awaited only at the end.
  // Awaiting it here would block at the closed gate before the cancel could be sent.
  auto started = co_await common::async::testing::start_here(download_update(coordinator));
  auto seen = fetching_seen(coordinator, downloads, partial_seen);
  co_await std::move(seen);
  cancel_update_task(*coordinator);
  // Waits for the download's own end after the request, so its result and its clean-up can be
  // checked.
  co_return co_await common::async::testing::finish(started);
}

// Gives each test an installed 1.0.0 on disk and a coordinator that is ready to download. The
// constructor replaces the runtime with a copy whose file records describe the files it has just
// written. The helpers then store a signed manifest and run a download to its end.
class DownloadTest : public testing::TrustedOriginTest {
 protected:
  DownloadTest() {
    // A baseline the delta applies to: real files matching their records.
    updates::UpdateRuntime installed = *update_runtime;
    installed.descriptor.baseline_files.clear();
    // host/shell is installed but not part of the new release, while agent/engine is the same in
    // both.
    for (const auto& [path, content] :
         Files{{"frontend/index.html", kBaseIndex}, {"agent/engine", kAgent}, {"host/shell", "shell"}}) {
      const bool program = !path.starts_with("frontend/");
      write_text(installed.payload_folder / path, content);
      if (program) fs::permissions(installed.payload_folder / path, fs::perms::owner_all);
      // Digest and size are taken from the content just written. A record that didn't match its
      // file would make the delta's base count as changed from the start, and the delta would not
      // be used.
      installed.descriptor.baseline_files[path] =
          updates::FileRecord{updates::sha256_hex(content), content.size(), program};
    }
    installed.descriptor.baseline_agent = "agent/engine";
    // The shared runtime is const, so the edited copy takes its place. This happens before a test
    // makes its coordinator, which then works with the new records.
    update_runtime = std::make_shared<const updates::UpdateRuntime>(std::move(installed));
  }

  fs::path storage() const { return update_runtime->update_storage_folder; }
  fs::path downloads() const { return storage() / "downloads"; }

  // A coordinator whose last check found `manifest`.
  std::shared_ptr<UpdateCoordinator> checked(const ScriptedServer& server, const updates::Manifest& manifest,
                                             UpdateClientLimits limits = {}) {
    auto coordinator =
        make_coordinator(server.url("/"), offered_state(manifest.archive ? manifest.archive->bytes : 0), limits);
    // Must come before the download, which otherwise ends with "Check for an update first."
    coordinator->store_checked_manifest(testing::sign_manifests({manifest}).at(0));
    return coordinator;
  }

  DownloadResult download(const std::shared_ptr<UpdateCoordinator>& coordinator) {
    // The coordinator is a parameter and not a capture, so the coroutine holds its own share of it
    // until the download ends.
    return run([](std::shared_ptr<UpdateCoordinator> c) -> Task<DownloadResult> {
      auto downloading = download_update(std::move(c));
      co_return co_await std::move(downloading);
    }(coordinator));
  }
};

TEST_F(DownloadTest, TheFullArchiveIsFetchedProvedAndStaged) {
  const std::string full = full_archive();
  ScriptedServer server({{read_request(), send_bytes(http_answer(full))}}, common::http::testing::test_pki().loopback);
  auto coordinator = checked(server, release_of(full, std::nullopt, {}));
  const DownloadResult result = download(coordinator);
  ASSERT_TRUE(result) << updates::update_error_message(result.error());
  // Starts from the offer and changes three fields. The installed version stays 1.0.0, because
  // Ready means that the release is staged and not yet in use.
  CoordinatorState expected = offered_state(full.size());
  expected.phase = UpdatePhase::Ready;
  expected.progress = 100;
  expected.bytes_downloaded = full.size();
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(snapshot_update_state(*coordinator), expected);

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /updates/native/full.zip HTTP/1.1\r\n"));
  // The new release folder is recorded; no archive stays behind.
  const std::optional<fs::path> release = read_download_path(*coordinator);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->parent_path(), storage() / "releases");
  EXPECT_TRUE(release->filename().string().starts_with("1.1.0-"));
  EXPECT_TRUE(fs::is_regular_file(*release / "frontend/index.html"));
  // Staging also leaves a record named after the version, beside the release folder itself.
  EXPECT_TRUE(fs::exists(storage() / "staged" / "1.1.0.json"));
  EXPECT_TRUE(files_below(downloads()).empty());

  // The listener saw the operation begin, each step of the bytes, the end.
  const std::vector<CoordinatorState> told = record.states();
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(told.front().phase, UpdatePhase::Downloading);
  EXPECT_EQ(told.back(), expected);
  std::uint64_t last = 0;
  for (const CoordinatorState& state : told) {
    // Equal counts are allowed, since a change of phase is told without new bytes, but the count
    // may not fall within a single download.
    EXPECT_GE(state.bytes_downloaded, last);
    last = state.bytes_downloaded;
  }
}

TEST_F(DownloadTest, ADeltaWhoseBaseChangedFallsBackToTheFullArchive) {
  const std::string full = full_archive();
  const std::string delta = delta_archive();
  // The delta names the inventory that is installed at this moment, so it applies when the
  // download chooses its archive.
  const updates::Manifest manifest = release_of(full, delta, update_runtime->descriptor.baseline_files);
  const std::string delta_answer = http_answer(delta);
  // Holds back the last 4 bytes of the delta. The download can't finish it until the gate opens,
  // which leaves time to change the base.
  const std::size_t split = delta_answer.size() - 4;
  // One script for one connection, with the delta's request first and that of the full archive
  // after it.
  ScriptedServer server({{read_request(), send_bytes(delta_answer.substr(0, split)), wait_gate(1),
                          send_bytes(delta_answer.substr(split)), read_request(), send_bytes(http_answer(full))}},
                        common::http::testing::test_pki().loopback);
  auto coordinator = checked(server, manifest);
  const DownloadResult result = run([&]() -> Task<DownloadResult> {
    auto started = co_await common::async::testing::start_here(download_update(coordinator));
    const bool fetching = co_await common::async::testing::eventually(
        [&] { return snapshot_update_state(*coordinator).bytes_downloaded > 0; });
    EXPECT_TRUE(fetching);
    // The delta was chosen: its base is installed. Now the base changes.
    EXPECT_EQ(snapshot_update_state(*coordinator).total_bytes, delta.size());
    // Has to happen before the gate opens, or the delta could be applied to the unchanged page.
    // The archive itself arrives whole and matches its signed digest; only the base it builds on
    // no longer fits its record.
    write_text(update_runtime->payload_folder / "frontend/index.html", "<html>edited</html>");
    server.open_gate(1);
    co_return co_await common::async::testing::finish(started);
  }());
  ASSERT_TRUE(result) << updates::update_error_message(result.error());
  EXPECT_EQ(result->phase, UpdatePhase::Ready);
  // Size and count now describe the full archive alone. The bytes of the delta are not added to
  // them.
  EXPECT_EQ(result->total_bytes, full.size());
  EXPECT_EQ(result->bytes_downloaded, full.size());
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /updates/native/delta.zip "));
  EXPECT_TRUE(requests[1].starts_with("GET /updates/native/full.zip "));
  EXPECT_TRUE(files_below(downloads()).empty());
  ASSERT_TRUE(read_download_path(*coordinator));
}

TEST_F(DownloadTest, AnArchiveThatIsNotTheSignedOneIsRefusedAndLeavesNothing) {
  const std::string full = full_archive();
  std::string flipped = full;
  // Changes one bit and keeps the length, so the size checks pass and only the digest can tell the
  // difference.
  flipped[30] = static_cast<char>(flipped[30] ^ 1);
  // Without a content-length the body ends when the connection closes. The check of the declared
  // length then has nothing to compare, and the limit has to hold while the bytes arrive.
  const std::string unbounded = "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string signed_archive;  // what the manifest records
    common::http::testing::ServerScript script;
    std::string error;
  };
  // The cases reach the checks at different points. A declared length one byte short is refused by
  // its header, an extra byte as soon as the signed size is exceeded, and a missing byte only in
  // the final check of size and digest. The 64 letters match their signed record, so they pass the
  // download and fail in the staging.
  const std::vector<Case> cases = {
      {"another digest",
       full,
       {read_request(), send_bytes(http_answer(flipped))},
       "network error: download failed signed size/hash verification"},
      {"declared shorter",
       full,
       {read_request(), send_bytes(http_answer(full.substr(1)))},
       "network error: download length does not match signed metadata"},
      {"one byte more without a length",
       full,
       {read_request(), send_bytes(unbounded + full + "x"), common::http::testing::close_connection()},
       "network error: download exceeds signed size"},
      {"shorter without a length",
       full,
       {read_request(), send_bytes(unbounded + full.substr(1)), common::http::testing::close_connection()},
       "network error: download failed signed size/hash verification"},
      {"missing",
       full,
       {read_request(), send_bytes("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n")},
       "network error: server returned HTTP 404"},
      {"signed, but no archive the staging accepts",
       std::string(64, 'z'),
       {read_request(), send_bytes(http_answer(std::string(64, 'z')))},
       "unsafe archive: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.script}, common::http::testing::test_pki().loopback);
    const updates::Manifest manifest = release_of(c.signed_archive, std::nullopt, {});
    auto coordinator = checked(server, manifest);
    const DownloadResult result = download(coordinator);
    ASSERT_FALSE(result);
    const std::string text = updates::update_error_message(result.error());
    // Only the beginning is compared, because the staging adds its own detail after "unsafe
    // archive: ".
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    // The server's address must not appear in a text that is also stored in the state.
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    const CoordinatorState state = snapshot_update_state(*coordinator);
    EXPECT_EQ(state.phase, UpdatePhase::Error);
    EXPECT_EQ(state.error, text);
    // A failure keeps the offer; only the phase, the error and the counts tell what happened.
    EXPECT_EQ(state.available_version, "1.1.0");
    EXPECT_FALSE(update_operation_running(*coordinator));
    EXPECT_FALSE(read_download_path(*coordinator));
    // The name after the check is read only when the check fails. That matters, because an empty
    // list has no first element.
    EXPECT_TRUE(files_below(downloads()).empty()) << files_below(downloads()).front();
    EXPECT_FALSE(fs::exists(storage() / "staged" / "1.1.0.json"));
  }
}

TEST_F(DownloadTest, ARefusalBeforeAnyFetchSendsNothing) {
  updates::Manifest delta_only = release_of(full_archive(), delta_archive(), {});  // a base that is not here
  // With the full archive taken out there is nothing to fall back to. The delta's base isn't the
  // installed one, so the download has no usable archive and must ask for a repair.
  delta_only.archive.reset();
  delta_only.delta_only = true;
  struct Case {
    const char* name;
    std::optional<updates::Manifest> manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no check before", std::nullopt, "invalid update metadata: Check for an update first."},
      {"delta only, without its base", delta_only,
       "This update needs repair. Install the full installer for this version, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty script: the server listens but expects no connection, and the count at the end
    // shows that none was opened.
    ScriptedServer server({}, common::http::testing::test_pki().loopback);
    // Made without checked(), which always stores a manifest; the first case needs a coordinator
    // that has none.
    auto coordinator = make_coordinator(server.url("/"), offered_state(10));
    if (c.manifest) coordinator->store_checked_manifest(testing::sign_manifests({*c.manifest}).at(0));
    const DownloadResult result = download(coordinator);
    ASSERT_FALSE(result);
    EXPECT_EQ(updates::update_error_message(result.error()), c.error);
    EXPECT_EQ(snapshot_update_state(*coordinator).phase, UpdatePhase::Error);
    EXPECT_EQ(server.accepted(), 0u);
  }
}

TEST_F(DownloadTest, ACancelledOrAbandonedDownloadPutsTheOfferBackAndLeavesNoPartialFile) {
  const std::string full = full_archive();
  const std::string answer = http_answer(full);
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "cancelled");
    // The header promises the whole archive, but 10 bytes are held at the gate. The client has to
    // go on waiting, so the download can't end by itself before it is stopped.
    ScriptedServer server({{read_request(), send_bytes(answer.substr(0, answer.size() - 10)), wait_gate(1)}},
                          common::http::testing::test_pki().loopback);
    auto coordinator = checked(server, release_of(full, std::nullopt, {}));
    const CoordinatorState before = snapshot_update_state(*coordinator);
    bool partial_seen = false;
    const std::optional<DownloadResult> outcome =
        run(cancel_while_fetching(coordinator, downloads(), abandon, partial_seen));
    // Without this the check for an empty folder would prove little, as it would also pass if no
    // partial file had ever been written.
    EXPECT_TRUE(partial_seen);
    if (abandon) {
      // Empty means that the watcher won the race and the download was dropped without giving a
      // result.
      EXPECT_FALSE(outcome);
    } else {
      ASSERT_TRUE(outcome);
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error(), updates::UpdateError::cancelled());
    }
    EXPECT_FALSE(update_operation_running(*coordinator));
    // Both ways of stopping end in the state from before the download, with the byte count back at
    // 0 and no error, so the offer can be taken up again.
    EXPECT_EQ(snapshot_update_state(*coordinator), before);
    EXPECT_EQ(record.states().back(), before);
    EXPECT_TRUE(files_below(downloads()).empty());
    // Lets the script run past its gate, so the server isn't left waiting there when it is
    // destroyed at the end of the loop.
    server.open_gate(1);
  }
}

}  // namespace
}  // namespace brackmoor::engine::update_unit
