#include "engine/engine_application.h"

#include "common/json/json.h"
#include "engine/request_handler.h"

namespace brackmoor::engine {

namespace {

constexpr const char* kPetServiceClosedText = "Pet service is closed.";

class EngineHandler final : public AppHandler {
 public:
  Task<Result<int>> handle_host_notice(bj::object notice) override {
    auto type = common::json::string_member(notice, "type");
    auto event = common::json::string_member(notice, "event");
    if (type == "app-quit" || (type == "app-event" && event == "before-quit")) co_return kFlowQuit;
    // With no pet windows to keep alive, closing the main window ends the app.
    if (type == "window-event" && event == "close" &&
        common::json::string_member(notice, "window") == "main") {
      co_return kFlowQuit;
    }
    co_return kFlowContinue;
  }

  Task<void> shutdown() override { co_return; }
};

class EngineApplication final : public Application {
 public:
  EngineApplication(StartRequest request, DesktopLinkPtr link, StartHooks hooks)
      : request_(std::move(request)), link_(std::move(link)), hooks_(std::move(hooks)) {
    routes_.asset = [](const bj::object&) -> Task<Result<bj::value>> {
      co_return std::unexpected(CoreError::invalid(kCoreUnavailableText));
    };
    routes_.core = [this](std::string, bj::value) -> Task<Result<bj::value>> {
      auto core = core_cell_->application_core();
      co_return error_reply_message(true, core ? std::string() : core.error().display());
    };
    routes_.pet = [](std::string, std::string, bj::value) -> Task<Result<bj::value>> {
      co_return std::unexpected(CoreError::invalid(kPetServiceClosedText));
    };
    routes_.core_is_healthy = [this] { return core_is_healthy(); };
  }

  AppHandler& handler() override { return handler_; }

  Task<bool> handle_request(DesktopLinkPtr link, AppRequest request) override {
    return handle_app_request(routes_, std::move(link), std::move(request));
  }

  // No core exists yet, so none of its locks can be broken.
  bool core_is_healthy() const override { return true; }

  Task<void> shutdown_subagents() override { co_return; }

 private:
  StartRequest request_;
  DesktopLinkPtr link_;
  StartHooks hooks_;
  std::shared_ptr<CoreHandleCell> core_cell_ = std::make_shared<CoreHandleCell>();
  EngineHandler handler_;
  RequestRoutes routes_;
};

}  // namespace

Task<Result<std::unique_ptr<Application>>> start_application(StartRequest request, DesktopLinkPtr link,
                                                             StartHooks hooks) {
  co_return std::make_unique<EngineApplication>(std::move(request), std::move(link), std::move(hooks));
}

}  // namespace brackmoor::engine
