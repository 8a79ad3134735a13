// The listings of editors and browsers: ids, the cache on a clock moved by
// hand, one scan shared by its callers, icons, order and names.
#include "platform/apps/application_listing.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

namespace brackmoor::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using common::async::Task;
using common::async::testing::AsyncTest;
using Entries = std::vector<ListingEntry>;

constexpr InstanceId kZeroSalt{};

// The desktop file is what tells applications apart in these tests; many of them share the default
// program path.
InstalledApplication app(std::string name, std::string desktop_file, std::string path = "/usr/bin/zed") {
  return {std::move(name), path, {"%F"}, fs::path(desktop_file), std::nullopt, false};
}

/// A scanner that answers a list set by the test and counts its scans; it
/// can be held inside a scan until the test lets it go.
struct ScriptedScanner {
  std::mutex mutex;
  std::vector<InstalledApplication> answer;
  // Atomic because tests read it while a scan is blocked on another thread.
  std::atomic<int> scans{0};
  // Default-constructed it is not valid, which means that scans are not held.
  std::shared_future<void> hold;

  ApplicationScanner function() {
    // The function keeps a pointer to this object, so the scanner must outlive the listings that
    // use it. As a fixture member it does, since each listing is local to its test.
    return [this](const AppDiscovery&, const CancelFlag&) -> OperationResult<std::vector<InstalledApplication>> {
      // Counted before the wait, so a test can see that a scan has begun while it is still held.
      ++scans;
      std::shared_future<void> wait;
      std::vector<InstalledApplication> copy;
      {
        std::lock_guard lock(mutex);
        wait = hold;
        copy = answer;
      }
      // Waits on a copy after the lock is released; a held scan therefore does not keep the mutex.
      if (wait.valid()) wait.wait();
      return copy;
    };
  }
};

class ListingTest : public AsyncTest {
 protected:
  // Builds a listing's surroundings from the fixture: an empty environment, the runtime's blocking
  // pool, the scripted scanner and a clock that moves only when a test changes seconds_.
  ListingParts parts(IconSource icons = {}) {
    ListingParts made;
    made.discovery = app_discovery_from(false, {});
    made.icons = std::move(icons);
    made.pool = &runtime.blocking_pool();
    made.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds_.load())); };
    made.scanner = scanner_.function();
    return made;
  }

  // Runs one listing to its end. An error is recorded as a test failure and returned as an empty
  // list, so tests that expect an error call run themselves.
  Entries discover(ApplicationListing& listing, bool refresh = false) {
    auto got = run(listing.discover(CancelFlag(), refresh));
    EXPECT_TRUE(got);
    return got ? *got : Entries{};
  }

  static std::vector<std::string> names(const Entries& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.name);
    return out;
  }

  ScriptedScanner scanner_;
  std::atomic<long> seconds_{1000};
};

TEST(ListingId, IsTheSaltedDigestsFirstTwelveBytes) {
  EXPECT_EQ(listing_id(kZeroSalt, "/apps/zed.desktop"), "f971c1e1d3af2cb49fe0c1ea");
  InstanceId counting{};
  // Fills the salt with 0, 1, 2 and so on. The same desktop file now gets another id, which shows
  // that the salt enters the digest.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(listing_id(counting, "/apps/zed.desktop"), "852be500b99e28fdf20bed1c");
}

TEST(InstanceId, HashesTimeProcessAndCounter) {
  // The cast is needed because the system clock may tick more coarsely than a nanosecond, and such
  // a conversion is not implicit.
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1767052800123456789)));
  const auto id = instance_id_from(at, 4242, 7);
  EXPECT_EQ(common::crypto::to_hex(id), "af2fd751c79f96344f79e12975b444a0781caebb3a0bc0f16dabf091a9b17554");
  const auto before_epoch = std::chrono::system_clock::time_point(-std::chrono::hours(1));
  // A time before the epoch counts as the epoch itself, so an hour before it and the epoch give
  // the same id.
  EXPECT_EQ(instance_id_from(before_epoch, 1, 1), instance_id_from(std::chrono::system_clock::time_point(), 1, 1));
  // Made one right after the other in the same process, the two must still differ.
  EXPECT_NE(new_instance_id(), new_instance_id());
}

TEST_F(ListingTest, AnswersFromItsCacheFor300Seconds) {
  scanner_.answer = {app("Zed", "/apps/zed.desktop")};
  ApplicationListing listing(parts(), kZeroSalt);
  const Entries first = discover(listing);
  ASSERT_EQ(names(first), std::vector<std::string>{"Zed"});
  EXPECT_EQ(first[0].id, "f971c1e1d3af2cb49fe0c1ea");
  EXPECT_EQ(scanner_.scans, 1);

  // The first scan ran at 1000, so at 1299 the cache still answers; one second later its age is
  // exactly 300 and the list is scanned again.
  seconds_ += 299;
  EXPECT_EQ(discover(listing), first);
  EXPECT_EQ(scanner_.scans, 1);
  seconds_ += 1;
  EXPECT_EQ(discover(listing), first);
  EXPECT_EQ(scanner_.scans, 2);
  // A refresh scans even though the cache was filled at this very second.
  EXPECT_EQ(discover(listing, true), first);
  EXPECT_EQ(scanner_.scans, 3);

  listing.invalidate();
  // Invalidating makes the next listing scan but does not forget the entries: an id handed out
  // earlier is still found until a new scan replaces them.
  EXPECT_EQ(listing.find(first[0].id), first[0]);
  scanner_.answer = {};
  EXPECT_EQ(discover(listing), Entries{});
  EXPECT_EQ(scanner_.scans, 4);
  EXPECT_EQ(listing.find(first[0].id), std::nullopt);
  // An empty listing is cached like any other.
  EXPECT_EQ(discover(listing), Entries{});
  EXPECT_EQ(scanner_.scans, 4);
}

// Without a given salt each listing makes its own. Ids survive a rescan of the same listing, but
// an editor's id means nothing to the browser listing, even for the same desktop file.
TEST_F(ListingTest, IdsStayWithinOneSaltAndDifferAcrossSalts) {
  scanner_.answer = {app("Zed", "/apps/zed.desktop")};
  ApplicationListing editors(parts());
  ApplicationListing browsers(parts());
  const auto id = discover(editors).at(0).id;
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(discover(editors, true).at(0).id, id);
  EXPECT_NE(discover(browsers).at(0).id, id);
  EXPECT_NE(editors.salt(), browsers.salt());
}

TEST_F(ListingTest, ListsOnceSortedWithNamesCut) {
  // 4 characters plus 196 make 200, of which the listing keeps the first 180.
  const std::string long_name = "Zed " + std::string(196, 'x');
  // Repeats are found without regard to case: "/APPS/ZED.DESKTOP" is the first entry again and
  // "Duplicate" is dropped. Applications without a desktop file are compared by program path, so
  // "bare copy" goes too.
  scanner_.answer = {app("zed", "/apps/zed.desktop"),
                     app("Atom", "/apps/Atom.desktop"),
                     app("atom", "/apps/atom-2.desktop"),
                     app("Duplicate", "/APPS/ZED.DESKTOP"),
                     app(long_name, "/apps/long.desktop"),
                     {"Bare", "/usr/bin/bare", {}, std::nullopt, std::nullopt, false},
                     {"bare copy", "/USR/BIN/BARE", {}, std::nullopt, std::nullopt, false}};
  ApplicationListing listing(parts(), kZeroSalt);
  const auto entries = discover(listing);
  // Sorted without regard to case, with "Atom" before "atom" where only the case differs, and
  // "zed" before the longer name that begins with it.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Atom", "atom", "Bare", "zed", long_name.substr(0, 180)}));
  // The first of the repeated entries is kept, so the id comes from its spelling of the path.
  EXPECT_EQ(entries.at(3).id, "f971c1e1d3af2cb49fe0c1ea");
}

TEST_F(ListingTest, StopsAt48Entries) {
  // Numbering from 100 gives all names three digits, so text order is number order and the 48
  // entries kept are 100 to 147.
  for (int i = 0; i < 60; ++i)
    scanner_.answer.push_back(app("Zed " + std::to_string(100 + i), "/apps/" + std::to_string(i)));
  ApplicationListing listing(parts());
  const auto entries = discover(listing);
  ASSERT_EQ(entries.size(), kMaxDiscoveredApplications);
  EXPECT_EQ(entries.back().name, "Zed 147");
}

TEST_F(ListingTest, OneScanServesEveryCaller) {
  scanner_.answer = {app("Zed", "/apps/zed.desktop")};
  std::promise<void> release;
  scanner_.hold = release.get_future().share();
  ApplicationListing listing(parts());
  run([&]() -> Task<void> {
    auto first = co_await common::async::testing::start_here(listing.discover(CancelFlag(), false));
    // The other callers must start only once the scan is running and held; otherwise they might
    // not meet a scan in progress.
    CO_ASSERT_TRUE(co_await common::async::testing::eventually([&] { return scanner_.scans == 1; }));
    // The second caller asks for a refresh while the first one scans.
    auto second = co_await common::async::testing::start_here(listing.discover(CancelFlag(), true));
    auto third = co_await common::async::testing::start_here(listing.discover(CancelFlag(), false));
    // Gives the executor a turn before the scan is released, so callers already queued can run
    // while it is still held.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    release.set_value();
    const auto a = co_await common::async::testing::finish(first);
    const auto b = co_await common::async::testing::finish(second);
    const auto c = co_await common::async::testing::finish(third);
    CO_ASSERT_TRUE(a && b && c);
    EXPECT_EQ(names(*a), std::vector<std::string>{"Zed"});
    // The caller that asked for a refresh gets the running scan's result too, rather than a second
    // scan after it.
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(*c, *a);
  }());
  EXPECT_EQ(scanner_.scans, 1);
}

// A caller that waits for another caller's scan can give up alone, without ending that scan.
TEST_F(ListingTest, AWaitingCallerStopsWithItsFlag) {
  std::promise<void> release;
  scanner_.hold = release.get_future().share();
  ApplicationListing listing(parts());
  run([&]() -> Task<void> {
    auto first = co_await common::async::testing::start_here(listing.discover(CancelFlag(), false));
    CO_ASSERT_TRUE(co_await common::async::testing::eventually([&] { return scanner_.scans == 1; }));
    CancelFlag cancel;
    auto waiting = co_await common::async::testing::start_here(listing.discover(cancel, false));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    cancel.set();
    // This finishes while the scan is still held, so the cancelled caller does not wait for the
    // scan to end.
    EXPECT_EQ(co_await common::async::testing::finish(waiting), std::unexpected(OperationError::cancelled()));
    // Needed before the next line: the first caller cannot finish while its scan is held.
    release.set_value();
    EXPECT_TRUE(co_await common::async::testing::finish(first));
  }());
}

TEST_F(ListingTest, IconsComeFromTheSourceAndFailuresLeaveThemEmpty) {
  // Only Zed has an icon file. For the other two the source is asked with the program's path
  // instead.
  scanner_.answer = {{"Zed", "/usr/bin/zed", {}, fs::path("/apps/zed.desktop"), fs::path("/icons/zed.png"), false},
                     app("gedit", "/apps/gedit.desktop", "/usr/bin/gedit"),
                     app("Kate", "/apps/kate.desktop", "/usr/bin/kate")};
  std::vector<fs::path> asked;
  IconSource icons = [&](fs::path source, CancelFlag) -> Task<OperationResult<std::optional<std::string>>> {
    asked.push_back(source);
    // A failing source and one that has no icon end alike, with an empty icon; neither drops the
    // entry nor fails the listing.
    if (source == "/usr/bin/kate") co_return std::unexpected(OperationError::failed("helper failed"));
    if (source == "/usr/bin/gedit") co_return std::optional<std::string>();
    co_return std::optional<std::string>("data:image/png;base64,AAAA");
  };
  ApplicationListing listing(parts(icons));
  const auto entries = discover(listing);
  // Icons are asked for in the scanner's order, while the entries below are sorted by name.
  EXPECT_EQ(asked, (std::vector<fs::path>{"/icons/zed.png", "/usr/bin/gedit", "/usr/bin/kate"}));
  ASSERT_EQ(names(entries), (std::vector<std::string>{"gedit", "Kate", "Zed"}));
  EXPECT_EQ(entries[0].icon, "");
  EXPECT_EQ(entries[1].icon, "");
  EXPECT_EQ(entries[2].icon, "data:image/png;base64,AAAA");
}

TEST_F(ListingTest, ACancelledScanKeepsTheCache) {
  scanner_.answer = {app("Zed", "/apps/zed.desktop")};
  // Off for the first listing, so that the cache is filled before the cancelled attempt.
  bool cancel_next = false;
  IconSource icons = [&](fs::path, CancelFlag cancel) -> Task<OperationResult<std::optional<std::string>>> {
    if (!cancel_next) co_return std::optional<std::string>();
    // The flag is set from inside the icon source, so the scanner has already returned its new
    // list when the cancellation comes.
    cancel.set();
    co_return std::unexpected(OperationError::cancelled());
  };
  ApplicationListing listing(parts(icons));
  const auto before = discover(listing);
  cancel_next = true;
  scanner_.answer = {app("gedit", "/apps/gedit.desktop")};
  EXPECT_EQ(run(listing.discover(CancelFlag(), true)), std::unexpected(OperationError::cancelled()));
  // Still Zed, although the scanner had answered with gedit: a cancelled attempt stores nothing.
  // The count of 2 shows that this last call came from the cache.
  EXPECT_EQ(discover(listing), before);
  EXPECT_EQ(scanner_.scans, 2);
}

TEST_F(ListingTest, AScanThatEndsAbnormallyIsUnavailable) {
  ListingParts broken = parts();
  broken.scanner = [](const AppDiscovery&, const CancelFlag&) -> OperationResult<std::vector<InstalledApplication>> {
    // An exception in the scanner does not reach the caller; it becomes an ordinary error result.
    throw std::runtime_error("scan broke");
  };
  ApplicationListing listing(std::move(broken));
  EXPECT_EQ(run(listing.discover(CancelFlag(), false)),
            std::unexpected(OperationError::unavailable(kApplicationDiscoveryFailedText)));
  // The claim went with the failed scan: the next caller scans again.
  EXPECT_EQ(run(listing.discover(CancelFlag(), false)),
            std::unexpected(OperationError::unavailable(kApplicationDiscoveryFailedText)));
}

TEST_F(ListingTest, FindsListedApplicationsAfterOneRescan) {
  const fs::path folder = fs::temp_directory_path() / ("platform-listing-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // A real file is needed, because the lookup also checks that the listed program is still there.
  std::ofstream(folder / "zed") << "#!/bin/sh\n";
  scanner_.answer = {app("Zed", "/apps/zed.desktop", (folder / "zed").string())};
  ApplicationListing listing(parts(), kZeroSalt);
  const std::string id = "f971c1e1d3af2cb49fe0c1ea";
  // Unknown at first: found by the rescan.
  auto found = run(find_listed_application(listing, id, CancelFlag(), "unknown", "moved"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, folder / "zed");
  // An id missing from the cache costs one more scan before it is refused, which brings the count
  // to 2.
  EXPECT_EQ(run(find_listed_application(listing, "000000000000000000000000", CancelFlag(), "unknown", "moved")),
            std::unexpected(OperationError::invalid("unknown")));
  EXPECT_EQ(scanner_.scans, 2);
  fs::remove(folder / "zed");
  // The id is still known, but its program is gone, so the answer is the second text and not the
  // one for an unknown id.
  EXPECT_EQ(run(find_listed_application(listing, id, CancelFlag(), "unknown", "moved")),
            std::unexpected(OperationError::invalid("moved")));
  // The vanished program made the cache stale: the next listing scans.
  discover(listing);
  EXPECT_EQ(scanner_.scans, 3);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace brackmoor::platform
