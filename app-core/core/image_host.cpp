/*
 * Supplies plain image host answers: inline image text comes back unchanged, while chat image and
 * attachment requests fail with one shared error, whatever their arguments.
 */
#include "app-core/core/image_host.h"

#include "app-core/core/core_work.h"

namespace brackmoor::core {

namespace {

// As a coroutine it delivers the refusal through the task, so callers see it on awaiting, like any
// other failed result.
Task<Result<bj::value>> chat_image_unavailable() {
  co_return std::unexpected(CoreError::invalid(kActionUnavailableText));
}

}  // namespace

std::string ImageHost::save_inline_image(std::string_view text) { return std::string(text); }

Task<Result<bj::value>> ImageHost::import_chat_image(std::string, std::string, std::string, std::string) {
  return chat_image_unavailable();
}

Task<Result<bj::value>> ImageHost::describe_chat_image(std::string, std::string, bj::value, CancelHandle,
                                                       std::shared_ptr<TurnEventSink>) {
  return chat_image_unavailable();
}

Task<Result<bj::value>> ImageHost::attachment_record(std::string, std::string, CancelHandle) {
  return chat_image_unavailable();
}

}  // namespace brackmoor::core
