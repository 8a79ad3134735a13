// The plain program that bench/desktop_browser_operations_bench.py times the
// desktop's browser operations beside: the page automation and the image
// import called directly, in a process of their own, on a browser launched
// as the engine launches one (bench/browser_sessions.h), over the same
// wrapper, page and origin. The engine's own controller cannot be called
// from outside the engine, so this is the nearest a program comes to it.
//
//   desktop_browser_peer SHELL DATA URL
//
// SHELL is the desktop program whose image helper mode the import uses (the
// one the engine's bootstrap names), DATA a folder of its own, URL the page.
// Once the browser is up and URL is open (selected), it prints "ready"; then
// it answers one line a request, a number of nanoseconds or "error: ...":
//
//   preview    open_page of URL, observe_page, capture_page_screenshot and
//              media::import_image of that PNG into the image store under
//              DATA (its helper run as the engine runs it), one after the
//              other; a page that would pass the owned tab limit first has
//              the browser started afresh, untimed
//   live W H   shows the selected page as the engine's live view does:
//              its viewport emulated at W x H and a screencast of it at
//              quality 70 running, each frame taken as it comes (answers 0)
//   input N    N dispatch_surface_input calls of the text "x" into the
//              selected page, one after the other; their total
//   quit       closes the browser and ends
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/live_input.h"
#include "browser-controller/pages/observation.h"
#include "browser-controller/pages/screencast.h"
#include "browser-controller/pages/screenshot.h"
#include "browser_sessions.h"
#include "engine/native_helpers/image_operations.h"
#include "engine/native_helpers/native_helpers.h"
#include "media/images/image_import.h"
#include "media/images/image_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace brackmoor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::async::Task;
using Elapsed = std::expected<double, std::string>;  // nanoseconds

/// The pages one browser is given before it is started afresh: the owned
/// tab limit is 12.
constexpr int kPagesPerBrowser = 11;

class Peer {
 public:
  Peer(fs::path shell, fs::path data, std::string url)
      : shell_(std::move(shell)), data_(std::move(data)), url_(std::move(url)),
        browsers_(std::make_unique<browser::PageAutomationAttachment>()) {}
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  /// The image store, then the browser with URL open; empty, or what failed.
  std::string start() {
    common::Result<engine::native_helpers_unit::NativeHelpersHandle> helpers = engine::native_helpers_unit::new_native_helpers(shell_, data_);
    if (!helpers) return "the image helper: " + helpers.error().display();
    engine::native_helpers_unit::NativeHelpersHandle handle = std::move(*helpers);
    media::ImageHelperCall call = [handle](boost::json::value request, common::async::CancellationToken scope) {
      return engine::native_helpers_unit::run_image_helper(handle, std::move(request), std::move(scope));
    };
    store_ = std::make_shared<media::ImageStore>(data_ / "images", browsers_.runtime().blocking_pool(),
                                                 std::move(call), nullptr);
    return relaunch();
  }

  Elapsed preview() {
    if (pages_ >= kPagesPerBrowser) {
      if (std::string failed = relaunch(); !failed.empty()) return std::unexpected(failed);
    }
    ++pages_;
    return browsers_.runtime().block_on(timed_preview(*controller_, store_, url_));
  }

  Elapsed input(int count) { return browsers_.runtime().block_on(timed_input(*controller_, count)); }

  Elapsed live(std::uint32_t width, std::uint32_t height) {
    if (live_) return std::unexpected(std::string("the page is already shown"));
    auto sized = browsers_.runtime().block_on(browser::set_page_viewport(*controller_, width, height, {}));
    if (!sized) return std::unexpected("set_page_viewport failed: " + sized.error().text());
    auto cast = browsers_.runtime().block_on(browser::start_page_screencast(*controller_, width, height, 70, {}));
    if (!cast) return std::unexpected("start_page_screencast failed: " + cast.error().text());
    live_ = cast->token;
    boost::asio::co_spawn(browsers_.runtime().executor(), take_frames(std::move(*cast)), boost::asio::detached);
    return 0.0;
  }

  void close() {
    if (live_) live_->cancel();
    live_.reset();
    if (controller_) {
      (void)browsers_.close(std::move(*controller_));
      controller_.reset();
    }
  }

 private:
  /// A fresh browser with URL open: one page.
  std::string relaunch() {
    close();
    const fs::path folder = data_ / ("browser-" + std::to_string(++launches_));
    fs::create_directories(folder);
    const std::string origin = url_.substr(0, url_.find('/', url_.find("//") + 2));
    bench::LaunchedBrowser launched = browsers_.launch(folder, {origin});
    if (!launched) return "the launch failed: " + launched.error();
    controller_.emplace(std::move(*launched));
    auto opened = browsers_.runtime().block_on(browser::open_page(*controller_, url_, {}));
    if (!opened) return "open_page failed: " + opened.error().text();
    pages_ = 1;
    return {};
  }

  static Task<Elapsed> timed_preview(browser::BrowserController& controller, std::shared_ptr<media::ImageStore> store,
                                     std::string url) {
    common::async::CancellationToken token;
    const auto started = Clock::now();
    auto opening = browser::open_page(controller, url, token);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected("open_page failed: " + opened.error().text());
    auto observing = browser::observe_page(controller, token);
    auto observed = co_await std::move(observing);
    if (!observed) co_return std::unexpected("observe_page failed: " + observed.error().text());
    auto capturing = browser::capture_page_screenshot(controller, token);
    auto shot = co_await std::move(capturing);
    if (!shot) co_return std::unexpected("the screenshot failed: " + shot.error().text());
    std::string bytes(shot->png.begin(), shot->png.end());
    auto importing = media::import_image(store, std::move(bytes), "T", "browser-preview", "c1", token);
    auto record = co_await std::move(importing);
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - started;
    if (!record) co_return std::unexpected("import_image failed: " + record.error().display());
    if (observed->data.elements.size() != 1) co_return std::unexpected(std::string("the page is not the button page"));
    co_return elapsed.count();
  }

  /// The frames, taken and dropped until the screencast ends.
  static Task<void> take_frames(browser::ScreencastSession session) {
    while (std::optional<browser::ScreencastFrame> frame = co_await session.frames.pop()) {
    }
  }

  static Task<Elapsed> timed_input(browser::BrowserController& controller, int count) {
    common::async::CancellationToken token;
    const auto started = Clock::now();
    for (int sent = 0; sent < count; ++sent) {
      browser::SurfaceInput text = browser::SurfaceText{.text = "x"};
      auto dispatching = browser::dispatch_surface_input(controller, std::move(text), token);
      auto dispatched = co_await std::move(dispatching);
      if (!dispatched) co_return std::unexpected("dispatch_surface_input failed: " + dispatched.error().text());
    }
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - started;
    co_return elapsed.count();
  }

  fs::path shell_;
  fs::path data_;
  std::string url_;
  bench::EngineBrowsers browsers_;
  std::shared_ptr<media::ImageStore> store_;
  std::optional<browser::BrowserController> controller_;
  /// The live view's screencast, while the page is shown.
  std::optional<common::async::CancellationToken> live_;
  int pages_ = 0;
  int launches_ = 0;
};

void answer(const Elapsed& elapsed) {
  if (elapsed) {
    std::printf("%.0f\n", *elapsed);
  } else {
    std::printf("error: %s\n", elapsed.error().c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: desktop_browser_peer SHELL DATA URL\n");
    return 2;
  }
  Peer peer(fs::absolute(argv[1]), fs::absolute(argv[2]), argv[3]);
  if (std::string failed = peer.start(); !failed.empty()) {
    std::printf("error: %s\n", failed.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "preview") {
      answer(peer.preview());
    } else if (line.rfind("input ", 0) == 0) {
      answer(peer.input(std::stoi(line.substr(6))));
    } else if (line.rfind("live ", 0) == 0) {
      unsigned width = 0;
      unsigned height = 0;
      if (std::sscanf(line.c_str() + 5, "%u %u", &width, &height) == 2) {
        answer(peer.live(width, height));
      } else {
        answer(std::unexpected("a live view wants a width and a height: " + line));
      }
    } else if (line == "quit") {
      break;
    } else {
      answer(std::unexpected("unknown request: " + line));
    }
  }
  peer.close();
  return 0;
}
