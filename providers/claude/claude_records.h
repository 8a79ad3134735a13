// What a Claude Code turn is handed and what its parts share while it runs:
// the chosen model's facts, the chat's compaction preferences, how the
// program keeps its own session, the compaction policy of one run and the
// reading state of the program's output.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/native/native_host.h"
#include "providers/native/native_records.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}

namespace brackmoor::providers {

/// The chosen model as the catalogue lists it.
struct NativeModelOptions {
  /// Each only when it is a positive whole number.
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> model_context_window;
  std::string model_id;
  std::vector<std::string> efforts;
  /// The concrete model name discovery reported.
  std::optional<std::string> resolved_model;
  /// The identifier the model was listed under.
  std::optional<std::string> wire_id;
};

/// The chat's compaction settings: the share of the window (percent) and
/// whether the program compacts on its own.
struct CompactionPreferences {
  std::optional<double> percent;
  std::optional<bool> automatic_compaction;
};

/// How the program keeps its own session across turns.
struct ClaudeSessionMode {
  enum class Kind { Ephemeral, NewSession, Resume };
  Kind kind = Kind::Ephemeral;
  /// The saved session id; read only for Resume.
  std::string saved_id;
};

/// Everything one Claude Code turn needs, moved into the turn.
struct ClaudeTurnRequest {
  NativeModelOptions model_options;
  CompactionPreferences compaction;
  /// Project folder, purpose, chat, tools offered, access level, provider.
  NativeRunContext runtime;
  std::string instructions;
  std::vector<NativeMessage> messages;
  /// The user's configured program path.
  std::optional<std::string> executable_override;
  std::optional<std::string> effort;
  /// The round's bridge configuration file, when a bridge runs.
  std::optional<std::filesystem::path> mcp_config_path;
  ClaudeSessionMode session_mode;
  /// The requested limit of the whole program run.
  std::optional<std::chrono::nanoseconds> time_limit;
  common::async::CancellationToken cancel;
  std::shared_ptr<NativeHost> host;
  /// Where the program's output is read and parsed, beside the turn.
  common::async::BlockingPool* read_pool = nullptr;
};

/// How the program's automatic compaction is set for one run.
struct CompactionPolicy {
  double requested_percent = 70;
  std::optional<std::uint64_t> requested_tokens;
  std::optional<std::uint64_t> effective_tokens;
  /// "native-auto", "disabled" or "configured-window".
  std::string mode;
  std::vector<std::string> args;
  /// Variables to set, in order; the values are strings.
  boost::json::object env;
  std::vector<std::string> unset_env;
  /// The private settings file's content.
  boost::json::value settings;
  std::string source;
  std::string note;
};

/// The reading state of one turn's program output. Shared behind one lock
/// (`SharedClaudeStream`) by the control session, the stream reader and the
/// tool review; each holds it only for one message or one flag.
struct ClaudeStreamState {
  /// Every delta emitted, with the block separators that were emitted.
  std::string answer_text;
  std::string thinking_text;
  /// Text of the program's own ("<synthetic>") messages; emptied whenever a
  /// real delta is emitted.
  std::string synthetic_text;
  std::string current_message_id;
  std::optional<std::string> last_reported_model;
  std::optional<std::string> last_block_id;
  /// Room for the block id of the text delta being read.
  std::string delta_block_id;
  std::optional<std::string> session_id;
  std::optional<boost::json::value> usage;
  /// The last "result" message, whole.
  std::optional<boost::json::value> result;
  /// Text streamed so far per assistant message id.
  std::unordered_map<std::string, std::string> streamed_text;
  /// Tool name by tool id, for every tool announced.
  std::unordered_map<std::string, std::string> tool_names;
  /// Command text by tool id, for shell calls whose result is pending.
  std::unordered_map<std::string, std::string> commands;
  /// The message being streamed comes from the program itself.
  bool synthetic = false;
  bool tool_progress_seen = false;
  /// Images shown this turn, keyed by tool id, a NUL and the digest's
  /// bytes; the queue keeps the same keys in the order shown.
  std::set<std::string> shown_images;
  std::deque<std::string> shown_queue;
  std::uint64_t image_bytes = 0;

  /// A tool ran, or was announced, in this turn.
  bool tool_ran() const { return tool_progress_seen || !tool_names.empty(); }
};

/// The stream state behind its one lock.
class SharedClaudeStream;

/// Answers one control request of the program: given the request object
/// and that request's cancellation token, a JSON answer or nothing (then
/// the program gets the error reply).
using ClaudeControlHandler = std::function<common::async::Task<std::optional<boost::json::value>>(
    boost::json::object request, common::async::CancellationToken token)>;

/// A model name the program may be given or may report: 1 to 300 UTF-16
/// units, no white space, NUL, "<" or ">".
bool is_valid_model_id(std::string_view text);

/// Exactly 36 bytes, each a hexadecimal digit or "-".
bool looks_like_session_uuid(std::string_view text);

}  // namespace brackmoor::providers
