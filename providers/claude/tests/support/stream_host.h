// Shared pieces of the Claude Code stream tests: a NativeHost that records
// the events a turn's reading emits (and fails the test on any other call),
// JSON from text, and small real images made by real encoders.
#pragma once

#include "common/async/task.h"
#include "providers/native/native_host.h"

#include <boost/json/value.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers::testing {

/// Records every event; questions, approvals, commands and tools fail the test.
class RecordingStreamHost final : public NativeHost {
 public:
  std::vector<NativeEvent> events() const;
  /// The events' JSON forms, one compact text each.
  std::vector<std::string> event_texts() const;
  /// The events of kind `type` ("delta", "activity", …) as JSON texts.
  std::vector<std::string> event_texts(std::string_view type) const;
  void clear();
  /// From now on every emit_event throws after recording.
  void fail_on_emit() { fail_on_emit_ = true; }

  // NativeHost
  common::async::Task<std::optional<std::string>> check_command(std::string command) override;
  common::async::Task<NativeToolResult> call_host_tool(std::string name, boost::json::value arguments,
                                                       common::async::CancellationToken token,
                                                       std::string call_id) override;
  common::async::Task<bool> request_approval(ApprovalRequest request, common::async::CancellationToken token) override;
  common::async::Task<QuestionOutcome> ask_questions(std::vector<Question> questions,
                                                     common::async::CancellationToken token) override;
  void emit_event(NativeEvent event) override;

 private:
  mutable std::mutex mutex_;  // guards the list
  std::vector<NativeEvent> events_;
  bool fail_on_emit_ = false;
};

/// The JSON value of `text`; fails the test when it does not parse.
boost::json::value json_of(std::string_view text);

/// Real 2×2 images as Base64: two PNGs of other colours (zlib-written), a
/// JPEG (cjpeg) and a lossless WebP (cwebp).
inline constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR42mM4IacBRAwQCgAgFgQ5iedtZQAAAABJRU5ErkJggg==";
inline constexpr std::string_view kOtherPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR42mMQafoARAwQCgAnRgYZ8i6brQAAAABJRU5ErkJggg==";
inline constexpr std::string_view kJpegBase64 =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBk"
    "eFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAACAAID"
    "ASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKB"
    "kaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZ"
    "mqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQF"
    "BgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5"
    "OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX"
    "2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwBtFFFeMfMn/9k=";
inline constexpr std::string_view kWebpBase64 = "UklGRh4AAABXRUJQVlA4TBEAAAAvAUAAAAdQjyIXpf+BiOh/AAA=";

}  // namespace brackmoor::providers::testing
