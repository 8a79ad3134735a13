// What a unit does inside a chat turn: the tools that the turn's tool step
// hands to it with the turn itself, instead of to the tool registry, and
// its part at the turn's points: as the turn begins (its prefetch), before
// the first round, after each round's model request, after a tool call,
// before a shell command runs, once the rounds ended well and at the turn's
// end. The tables gather every unit's participants in the order of the unit
// list; a turn reads them once, as it begins, and afterwards runs the parts
// they made for it, in that order.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "app-core/core/name_match.h"
#include "app-core/core/turn_view.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

struct ToolTraits;

/// A refusal of a call that depends on the turn alone; null lets the call pass.
using TurnToolGate = const char* (*)(const TurnView& turn);
/// A tool's work once its gates, the offered check and its schema passed;
/// `cancel` is the call's own scope.
using TurnToolHandler = Task<Result<bj::value>> (*)(const TurnView& turn, std::string name, bj::object args,
                                                    CancelHandle cancel);

/// A tool served with the turn itself. A name without a row goes to the tool registry.
struct TurnToolRow {
  std::string_view name;
  NameMatch match = NameMatch::Exact;
  /// Refuses the call before its arguments are read.
  TurnToolGate gate_before_arguments = nullptr;
  /// Refuses the call once its arguments are read, before the offered check.
  TurnToolGate gate = nullptr;
  TurnToolHandler handler = nullptr;
  /// The result is saved among the chat's tool results.
  bool saves_result = true;
};

/// What the rounds of a turn start from, as the participants see it before
/// the first round.
struct RoundsStart {
  /// The prompt with the texts of its attachments.
  const std::string& prompt;
  /// The model's context window, in tokens.
  double context_window = 0;
  /// The turn's evidence: earlier summaries and retrieved messages; a
  /// participant appends its own.
  std::string& history;
};

/// A tool call of the turn that finished: one the core ran, with its
/// arguments and its saved result, or one a provider program ran itself and
/// reported.
struct FinishedCall {
  /// The traits of a family's tool the core ran; none for the core's own
  /// tools and a provider program's own calls.
  const ToolTraits* traits = nullptr;
  /// The arguments of a call the core ran; none for a provider program's.
  const bj::object* args = nullptr;
  /// The command a provider program reported it ran.
  std::string_view command{};
  const bj::value& result;
  /// The id of a call's saved result; empty for a provider program's call.
  std::string_view result_id{};
};

/// The rounds of a turn, as a participant sees them once they ended well.
class TurnRounds {
 public:
  virtual ~TurnRounds() = default;
  /// The conversation the rounds sent, with what they appended.
  virtual bj::array& messages() = 0;
  /// Runs rounds again over the messages until the model ends its response.
  virtual Task<Status> run_rounds() = 0;
};

/// One participant's share of one turn: what it does at the turn's points,
/// each empty where it takes no part. Its own state for the turn lives in
/// what the functions hold.
struct TurnPart {
  /// Before the first round, once the chat's earlier messages are retrieved.
  std::function<Task<void>(const TurnView& turn, RoundsStart& start)> before_rounds;
  /// After each round's model request, given the request as one text; a
  /// failure ends the rounds.
  std::function<Task<Status>(const TurnView& turn, std::string request_text)> after_request;
  /// After a tool call: the work the call asks for, if any. The tool step
  /// awaits it before the call's activity completes; a provider program's
  /// call has it run as a task of the core's own.
  std::function<std::optional<Task<void>>(const TurnView& turn, const FinishedCall& call)> after_call;
  /// Before a shell command runs in the turn: a warning for the model
  /// instead of running it, or none.
  std::function<Task<std::optional<std::string>>(const TurnView& turn, std::string command)> check_command;
  /// Once the rounds ended well: may run more of them; a failure is the turn's.
  std::function<Task<Status>(const TurnView& turn, TurnRounds& rounds)> after_rounds;
  /// As the turn ends, after its error is shown and before its last
  /// checkpoint; told whether the rounds ended well and uncancelled.
  std::function<Task<void>(const TurnView& turn, bool ended_well)> at_end;
};

/// As a turn begins, once its chat is handed to the search index and before
/// it saves: the participant's part in it (asking ahead for what it will
/// need), or none when it takes no part.
using TurnPartMaker = std::function<std::optional<TurnPart>(const TurnView& turn, const std::string& prompt)>;

/// One unit's part in the chat turns. Its tools' names are literals: the
/// tables keep views of them for the engine's life.
struct TurnParticipant {
  /// What takes part, for whoever reads the unit and its tests.
  std::string_view name;
  std::vector<TurnToolRow> tools;
  /// Makes its part in each turn; none takes part only through its tools.
  TurnPartMaker begin;
};

/// The first warning the turn's participants give for a shell command about
/// to run, or none.
Task<std::optional<std::string>> check_turn_command(const TurnView& turn, std::string command);

/// `share` of a context window of `window` tokens, in characters (3 a
/// token), at most `cap`; 0 for a window that is not positive.
std::uint64_t window_share_characters(double window, double share, std::uint64_t cap);

}  // namespace brackmoor::core
