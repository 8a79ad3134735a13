/*
 * Chooses by the first argument between the page access printout, a helper mode and the windowed
 * application. The application path first sets the web process variables, then builds the
 * configuration on a second thread, waits for it, and hands the context to the desktop
 * application. Helper requests return before any of that.
 */
#include "shell/entry/shell_main.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "shell/app/desktop_application.h"
#include "shell/config/shell_config.h"
#include "shell/config/web_painting.h"
#include "shell/config/web_processes.h"
#include "shell/helpers/helper_frame.h"
#include "shell/pages/page_access_table.h"
#include "shell/startup/startup_trace.h"

namespace brackmoor::shell {

namespace shell_main_detail {

constexpr std::string_view kStartFailurePrefix = "Could not start Wrenhollow: ";
constexpr std::string_view kContextFailedText = "creating the application context failed: ";
constexpr std::string_view kContextThreadText = "the thread that builds the application context could not start";
// The configuration is built on a thread with a stack of its own size.
constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;
constexpr int kContextFailedCode = 101;

struct ContextBuild {
  // Starts as an error, so the result holds no context until build_context has written one.
  std::expected<ShellContext, std::string> result = std::unexpected(std::string());
};

void* build_context(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
#ifdef BRACKMOOR_FAULT_INJECTION
  // A variable that is set but empty does not trigger the failure.
  if (const char* fail = std::getenv("BRACKMOOR_TEST_FAIL_SHELL_CONTEXT"); fail != nullptr && *fail != '\0') {
    build->result = std::unexpected(std::string("the test asked for a failing configuration"));
    return nullptr;
  }
#endif
  build->result = generate_shell_context();
  return nullptr;
}

std::expected<ShellContext, std::string> build_context_on_thread() {
  // Lives on this stack while the other thread writes to it, so nothing may return between a
  // successful pthread_create and the join.
  ContextBuild build;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::unexpected(std::string(kContextThreadText));
  pthread_t thread{};
  // The thread is created only if the stack size, 8 << 20 = 8,388,608 bytes, was accepted; a
  // refusal of either call ends in the same message.
  const bool started = pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0 &&
                       pthread_create(&thread, &attributes, build_context, &build) == 0;
  // Runs on both outcomes; a thread already created no longer needs the attributes.
  pthread_attr_destroy(&attributes);
  if (!started) return std::unexpected(std::string(kContextThreadText));
  pthread_join(thread, nullptr);
  if (!build.result) return std::unexpected(std::string(kContextFailedText) + build.result.error());
  return build.result;
}

}  // namespace shell_main_detail

int run_shell_application() {
  using namespace shell_main_detail;
  // Before any thread reads the environment or a web process starts.
  choose_web_painting();
  choose_web_script_heap();
  trace_startup_stage("host-enter");
  auto context = build_context_on_thread();
  if (!context) {
    // The texts nest from the outside in: a version that does not parse gives "Could not start
    // Wrenhollow: creating the application context failed: invalid version ..." on one line.
    std::string line(kStartFailurePrefix);
    line += context.error();
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return kContextFailedCode;
  }
  run_desktop_application(*context);
}

// A missing or null first argument becomes an empty view, which equals none of the three helper
// flags, so a plain start goes on to the application.
int shell_main(int argc, char** argv) {
  // Only the first argument counts, compared whole and case-sensitively, in
  // this order.
  const std::string_view first = argc > 1 && argv[1] != nullptr ? std::string_view(argv[1]) : std::string_view();
  // What pages may call, for the front end's stand-ins; no display is opened.
  if (first == kPageAccessFlag) return print_page_access(stdout);
  if (first == kImageOperationFlag) {
    silence_library_logging();
    return run_image_operation_helper();
  }
  if (first == kLegacyKeyFlag) {
    silence_library_logging();
    return run_legacy_key_helper();
  }
  if (first == kFileIconFlag) {
    silence_library_logging();
    return run_file_icon_helper();
  }
  return run_shell_application();
}

}  // namespace brackmoor::shell
