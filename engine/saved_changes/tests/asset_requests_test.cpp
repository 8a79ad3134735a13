#include "engine/saved_changes/asset_requests.h"

#include "app-core/assets/saved_image_asset.h"
#include "common/async/blocking_pool.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/base64.h"
#include "engine/media/image_role.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>

namespace brackmoor::engine::saved_changes_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

constexpr const char* kLocked = R"({"status":403,"mime":"text/plain","data":""})";
constexpr const char* kNotAvailable = R"({"status":404,"mime":"text/plain","data":""})";

/// A one-thread blocking pool whose thread is held until `let_go`, so a job
/// offloaded to it waits in its queue.
class HeldPool {
 public:
  HeldPool() {
    pool_->post([this] { release_.wait(); });
  }
  ~HeldPool() { let_go(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  common::async::BlockingPool& pool() { return *pool_; }
  void let_go() {
    if (!released_.exchange(true)) release_.count_down();
  }
  /// Stops the pool and destroys it with the queued jobs it never ran.
  void lose_queued_jobs() {
    pool_->stop();
    let_go();
    pool_.reset();
  }

 private:
  std::unique_ptr<common::async::BlockingPool> pool_ = std::make_unique<common::async::BlockingPool>(1);
  std::latch release_{1};
  std::atomic<bool> released_{false};
};

class AssetRequestsTest : public common::async::testing::AsyncTest {
 protected:
  AssetRequestsTest() {
    fs::create_directory(saved_changes.path() / "images");
    name = common::crypto::sha256_hex(std::string_view("chat image")) + ".png";
    write_plain(saved_changes.path() / "images" / name, "chat image");
  }

  /// The shell's request for the saved image in its web-view address form.
  bj::object image_request() const {
    return {{"type", "asset"}, {"id", 7}, {"url", std::string(core::kSavedImageAddressPrefix) + name}};
  }

  /// A lock predicate that counts how often it was asked.
  std::function<bool()> lock_probe() {
    return [this] {
      ++asked;
      return locked.load();
    };
  }

  Task<std::string> serve(bj::object request, common::async::BlockingPool& pool) {
    // Named first: g++ 12 mishandles such temporaries inside a co_await expression.
    auto answering = handle_asset_request(request, lock_probe(), saved_changes.path(), pool);
    const bj::object answer = co_await std::move(answering);
    co_return common::json::to_string(answer);
  }
  Task<std::string> serve(bj::object request) { return serve(std::move(request), runtime.blocking_pool()); }

  TempDir saved_changes;
  std::string name;
  std::atomic<bool> locked{false};
  std::atomic<int> asked{0};
};

TEST_F(AssetRequestsTest, ServesTheSavedImageInBothAddressFormsWhileUnlocked) {
  const auto reply = core::read_saved_image_asset(saved_changes.path(), "brackmoor-image://saved/" + name);
  ASSERT_TRUE(reply.has_value());
  const std::string expected = common::json::to_string(*reply);
  ASSERT_EQ(expected, R"({"status":200,"mime":"image/png","data":"Y2hhdCBpbWFnZQ=="})");

  EXPECT_EQ(run(serve(image_request())), expected);
  bj::object by_reference = image_request();
  by_reference["url"] = "brackmoor-image://saved/" + name;
  EXPECT_EQ(run(serve(by_reference)), expected);
  // Asked before and after each read.
  EXPECT_EQ(asked.load(), 4);
}

TEST_F(AssetRequestsTest, EveryFailedReadAnswers404WithoutItsText) {
  write_plain(saved_changes.path() / "images" / (common::crypto::sha256_hex(std::string_view("a")) + ".png"), "b");
  const struct {
    const char* label;
    bj::object request;
  } cases[] = {
      {"no url", {{"type", "asset"}, {"id", 1}}},
      {"url not a text", {{"type", "asset"}, {"id", 2}, {"url", 42}}},
      {"url null", {{"type", "asset"}, {"id", 3}, {"url", nullptr}}},
      {"not a saved image", {{"type", "asset"}, {"id", 4}, {"url", "brackmoor://localhost/index.html"}}},
      {"never saved",
       {{"type", "asset"},
        {"id", 5},
        {"url", "http://brackmoor-image.saved/" + common::crypto::sha256_hex(std::string_view("x")) + ".png"}}},
      {"damaged",
       {{"type", "asset"},
        {"id", 6},
        {"url", "http://brackmoor-image.saved/" + common::crypto::sha256_hex(std::string_view("a")) + ".png"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(serve(c.request)), kNotAvailable) << c.label;
  }
}

TEST_F(AssetRequestsTest, LockedBeforeTheReadAnswers403WithoutReading) {
  locked = true;
  // A read would wait behind the held pool; the answer comes without one.
  HeldPool held;
  EXPECT_EQ(run(serve(image_request(), held.pool())), kLocked);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(AssetRequestsTest, LockingWhileTheImageIsReadTurnsTheAnswerInto403) {
  HeldPool held;
  run([&]() -> Task<void> {
    auto answer = co_await start_here(serve(image_request(), held.pool()));
    // The request runs on this strand, so once it has asked it waits for its read.
    CO_ASSERT_TRUE(co_await eventually([&] { return asked.load() == 1; }));
    locked = true;
    held.let_go();
    EXPECT_EQ(co_await finish(answer), kLocked);
  }());
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(AssetRequestsTest, AReadThatNeverRunsAnswers404AndCancellingEndsTheWait) {
  HeldPool lost;
  run([&]() -> Task<void> {
    auto answer = co_await start_here(serve(image_request(), lost.pool()));
    CO_ASSERT_TRUE(co_await eventually([&] { return asked.load() == 1; }));
    lost.lose_queued_jobs();
    EXPECT_EQ(co_await finish(answer), kNotAvailable);
  }());

  asked = 0;
  HeldPool held;
  run([&]() -> Task<void> {
    boost::asio::cancellation_signal cancel;
    auto executor = co_await boost::asio::this_coro::executor;
    auto answer = boost::asio::co_spawn(executor, serve(image_request(), held.pool()),
                                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    CO_ASSERT_TRUE(co_await eventually([&] { return asked.load() == 1; }));
    cancel.emit(boost::asio::cancellation_type::terminal);
    try {
      (void)co_await finish(answer);
      ADD_FAILURE() << "a cancelled request answered";
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
  }());
}

TEST(ResolveSavedImage, ASavedImageBecomesADataUrlAndOtherTextsStayAsTheyAre) {
  TempDir data;
  const fs::path images = data.path() / "saved-changes" / "images";
  fs::create_directories(images);
  const std::string name = common::crypto::sha256_hex(std::string_view("shot")) + ".webp";
  write_plain(images / name, "shot");
  const std::string damaged = common::crypto::sha256_hex(std::string_view("other")) + ".png";
  write_plain(images / damaged, "not other");
  // The attachments keep images of their own in the data folder's "images": not saved images.
  fs::create_directory(data.path() / "images");
  const std::string attachment = common::crypto::sha256_hex(std::string_view("pasted")) + ".png";
  write_plain(data.path() / "images" / attachment, "pasted");
  media_unit::ImageRole host(nullptr, data.path() / "saved-changes");

  EXPECT_EQ(host.resolve_saved_image("brackmoor-image://saved/" + name),
            "data:image/webp;base64," + common::text::base64_encode(std::string_view("shot")));
  for (const char* text : {"https://example.com/a.png", "data:image/png;base64,AA==", ""}) {
    EXPECT_EQ(host.resolve_saved_image(text), std::string(text)) << text;
  }
  const auto broken = host.resolve_saved_image("brackmoor-image://saved/" + damaged);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "Saved image integrity check failed.");
  EXPECT_FALSE(host.resolve_saved_image("brackmoor-image://saved/../x.png"));
  EXPECT_FALSE(host.resolve_saved_image("brackmoor-image://saved/" + attachment));
}

}  // namespace
}  // namespace brackmoor::engine::saved_changes_unit
