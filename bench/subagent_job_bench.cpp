// The engine's own cost of one subagent job, through the real engine over
// its pipes as the shell drives it, against a model API on loopback inside
// this program that answers at once: a parent turn whose model calls
// agent_spawn, then agent_wait on the job, then answers; the job makes the
// hidden child chat, runs its one turn, saves the registry at its start and
// its end, sends its events, and agent_wait hands the finished job back.
// The job's cost is the stretch from the parent's request that gets the
// agent_spawn call to its request carrying the finished job, less the
// child's turn: a plain turn of the same engine on a fresh chat of the same
// project with the same answer, two of them timed beside each job. The
// parent's request with the running job goes out while the child works, so
// the parent's whole round less two plain turns (its own and the child's)
// hides part of the job; it is printed too. Beside the cost, the engine
// overhead of one round on the chat of 200 messages (the turn benchmark's
// figure), measured on the same engines in the same rounds.
// The child is a hidden chat: it is neither indexed nor given a memory step,
// which a project chat's turn pays for. So two plain turns on fresh hidden
// chats of the same kind (internal agent chats of the project) are timed
// beside each job too, and the stretch less the model API's own time in it
// (the plain turns are timed without theirs) less the mean of those two
// turns is printed: the job beside a turn of the child's own kind.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-repetitions: 1
// bench-goal: engine's own cost of one subagent job, less a hidden chat's turn (the child's kind) | BM_SubagentJobCost:hidden_turn_cost_median_us | BM_SubagentJobCost:hidden_turn_median_us | < 10 ms
// bench-goal: the same job less a project chat's turn, which is dearer than the child's | BM_SubagentJobCost:median_us | BM_SubagentJobCost:turn_round_median_us | -
// bench-goal: the parent's round with its job less two plain turns | BM_SubagentJobCost:round_less_two_turns_median_us | - | -
// bench-goal: the parent's round with its job beside a plain turn | BM_SubagentJobCost:job_round_median_us | BM_SubagentJobCost:plain_turn_median_us | -
#include "common/json/json.h"

#include "engine_turns.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bj = boost::json;
using namespace brackmoor::bench;

constexpr std::string_view kDelegatePrompt = "Ask a scout.";
constexpr std::string_view kChildTask = "List the project's files.";
constexpr std::string_view kPlainPrompt = "List the project's files for me.";

/// The fresh chats of an engine's `round`-th job: the parent's, the two
/// project chats that take the plain turns beside it and the two hidden
/// chats that take the plain turns of the child's kind.
std::string job_chat(int round) { return "job-" + std::to_string(round); }
std::string plain_chat(int round, int which) { return "plain-" + std::to_string(round) + "-" + std::to_string(which); }
std::string hidden_chat(int round, int which) {
  return "hidden-" + std::to_string(round) + "-" + std::to_string(which);
}

/// An Ollama answer holding one call of `tool`.
std::string tool_call_reply(std::string_view tool, bj::object arguments) {
  bj::object call{{"function", bj::object{{"name", tool}, {"arguments", std::move(arguments)}}}};
  bj::object line{{"model", kModelId},
                  {"created_at", "2026-12-01T10:00:00.000000Z"},
                  {"message", bj::object{{"role", "assistant"}, {"content", ""}, {"tool_calls", bj::array{call}}}},
                  {"done", false}};
  return ollama_chat_reply({line, ollama_done_line(900, 20)});
}

/// The job id the tool result of agent_spawn hands the model.
std::string spawned_job_id(std::string_view tool_output) {
  static constexpr std::string_view kId = R"("output":{"id":")";
  const auto at = tool_output.find(kId);
  if (at == std::string_view::npos) fail("agent_spawn's result holds no job id");
  const auto begin = at + kId.size();
  return std::string(tool_output.substr(begin, tool_output.find('"', begin) - begin));
}

/// The model's side of a delegation, picked by the request's last message
/// as the parent's and the child's requests interleave: the parent's prompt
/// gets the agent_spawn call, the running job in its tool result the
/// agent_wait call; everything else (the child's task, the finished job,
/// the plain turns) the plain answer. It notes when the parent's first
/// request, the child's and the parent's last arrived.
class DelegatingModel {
 public:
  struct Arrivals {
    Clock::time_point delegating, child, waited;
  };

  std::string reply(std::string_view body) {
    const auto arrived = Clock::now();
    auto parsed = brackmoor::common::json::parse(body);
    if (!parsed) fail("an unreadable chat request");
    const bj::object& last = parsed->at("messages").as_array().back().as_object();
    const std::string_view role = last.at("role").as_string();
    const std::string_view content = last.at("content").as_string();
    if (role == "user" && content == kDelegatePrompt) {
      note(&Arrivals::delegating, arrived);
      return tool_call_reply("agent_spawn", bj::object{{"name", "Scout"}, {"prompt", kChildTask}});
    }
    if (role == "user" && content.ends_with(kChildTask) && content != kChildTask) note(&Arrivals::child, arrived);
    if (role == "tool" && content.find(R"("status":"running")") != std::string_view::npos) {
      return tool_call_reply("agent_wait", bj::object{{"id", spawned_job_id(content)}});
    }
    if (role == "tool") {
      if (content.find(R"("status":"completed")") == std::string_view::npos) {
        fail("agent_wait did not hand back the completed job: " + std::string(content));
      }
      note(&Arrivals::waited, arrived);
      ++jobs_waited_;
    }
    return {};
  }
  /// The completed jobs agent_wait has handed back so far.
  std::uint64_t jobs_waited() const { return jobs_waited_.load(); }
  Arrivals arrivals() {
    std::lock_guard guard(mutex_);
    return arrivals_;
  }

 private:
  void note(Clock::time_point Arrivals::*which, Clock::time_point at) {
    std::lock_guard guard(mutex_);
    arrivals_.*which = at;
  }

  std::atomic<std::uint64_t> jobs_waited_{0};
  std::mutex mutex_;
  Arrivals arrivals_;
};

/// Subagents on, and the empty chats each engine's rounds take.
TurnSetup delegation_setup() {
  return TurnSetup{.edit_workspace = [](bj::object& workspace) {
    workspace["subagents"] = bj::object{{"enabled", true}, {"maxConcurrent", 2}};
    bj::array& chats = workspace["chats"].as_array();
    for (int round = 1; round <= kTurnsPerEngine; ++round) {
      chats.push_back(turn_chat(job_chat(round), "Delegation", bj::array()));
      for (int which = 0; which < 2; ++which) {
        chats.push_back(turn_chat(plain_chat(round, which), "Plain", bj::array()));
        // As agent_spawn makes the child: an internal agent chat of the
        // project that started from the parent chat.
        bj::object hidden = turn_chat(hidden_chat(round, which), "Scout", bj::array());
        hidden["internalAgent"] = true;
        hidden["parentChatId"] = job_chat(round);
        chats.push_back(std::move(hidden));
      }
    }
  }};
}

/// A turn of one chat: "send" to its "finished", less the model API's own
/// time, when the two happened, the model API's own time in it and the
/// marks of its last requests.
struct ChatTurn {
  double micros = 0;
  Clock::time_point sent, finished;
  double model_api_micros = 0;
  RoundMarks last;
};

/// The model API's own time between the parent's request that gets the
/// agent_spawn call and its request carrying the finished job, at `waited`:
/// the job round's own time less that of its requests from `waited` on
/// (the parent's last chat request and the /api/ps request after it).
double model_api_micros_before(const ChatTurn& round, Clock::time_point waited) {
  double after = micros_between(round.last.chat_in, round.last.chat_out);
  if (round.last.ps_in >= waited) after += micros_between(round.last.ps_in, round.last.ps_out);
  return round.model_api_micros - after;
}

/// "send" to the chat's "finished" on `chat` with `prompt`; aborts unless
/// the model was asked `requests` times and the answer completed.
ChatTurn time_chat_turn(TurnEngine& engine, LoopbackModelApi& api, const std::string& chat, std::string_view prompt,
                        std::uint64_t requests) {
  const auto before = api.chat_requests();
  api.take_own_micros();
  ChatTurn turn;
  turn.sent = Clock::now();
  TurnEngine::expect_ok(engine.await_result(engine.invoke("send", TurnEngine::prompt_args(chat, prompt))), "send");
  const EngineLine finished = engine.await_chat_event("finished", chat);
  turn.finished = finished.at;
  turn.model_api_micros = api.take_own_micros();
  turn.last = api.marks();
  turn.micros = micros_between(turn.sent, finished.at) - turn.model_api_micros;
  if (api.chat_requests() != before + requests) fail("a turn that asked the model another number of times");
  TurnEngine::expect_completed(finished, chat);
  return turn;
}

/// Each round on one engine: the parent's turn with its job, a hidden and a
/// project chat's plain turn, the turn benchmark's round on the chat of 200
/// messages, a project and a hidden chat's plain turn; a fresh engine every
/// kTurnsPerEngine rounds, as that benchmark.
/// Beside the cost, where the job's round spends it: the parent's
/// agent_spawn call to the child's request, the child's request to the
/// parent's request with the finished job, beside a plain turn's "send" to
/// its request and its request to "finished".
void BM_SubagentJobCost(benchmark::State& state) {
  DelegatingModel model;
  LoopbackModelApi api([&model](std::string_view body) { return model.reply(body); });
  const TurnSetup setup = delegation_setup();
  std::unique_ptr<TurnEngine> engine;
  std::vector<double> cost, hidden_cost, stretch_model_apis, less_two_turns, job_rounds, plain_turns, hidden_turns,
      to_child, child_to_result, plain_to_request, plain_request_to_end;
  TurnRounds turn_rounds;
  for (auto _ : state) {
    TurnEngine& turn_engine = engine_for(engine, api, 1, setup);
    const int round = turn_engine.turns;
    const auto waited = model.jobs_waited();
    // The parent's three requests and the child's one.
    const ChatTurn job_round = time_chat_turn(turn_engine, api, job_chat(round), kDelegatePrompt, 4);
    if (model.jobs_waited() != waited + 1) fail("the parent did not wait for its job");
    const DelegatingModel::Arrivals arrived = model.arrivals();
    const ChatTurn first_hidden = time_chat_turn(turn_engine, api, hidden_chat(round, 0), kPlainPrompt, 1);
    const ChatTurn first_plain = time_chat_turn(turn_engine, api, plain_chat(round, 0), kPlainPrompt, 1);
    const Clock::time_point plain_request = api.marks().chat_in;
    turn_rounds.add(time_turn_round(turn_engine, api, kTurnChat, "Now make the lexer report positions the same way."));
    const ChatTurn second_plain = time_chat_turn(turn_engine, api, plain_chat(round, 1), kPlainPrompt, 1);
    const ChatTurn second_hidden = time_chat_turn(turn_engine, api, hidden_chat(round, 1), kPlainPrompt, 1);
    const double stretch = micros_between(arrived.delegating, arrived.waited);
    const double job = stretch - (first_plain.micros + second_plain.micros) / 2;
    state.SetIterationTime(std::max(job, 0.0) / 1e6);
    cost.push_back(job);
    const double stretch_model_api = model_api_micros_before(job_round, arrived.waited);
    hidden_cost.push_back(stretch - stretch_model_api - (first_hidden.micros + second_hidden.micros) / 2);
    stretch_model_apis.push_back(stretch_model_api);
    hidden_turns.push_back(first_hidden.micros);
    hidden_turns.push_back(second_hidden.micros);
    less_two_turns.push_back(job_round.micros - first_plain.micros - second_plain.micros);
    job_rounds.push_back(job_round.micros);
    plain_turns.push_back(first_plain.micros);
    plain_turns.push_back(second_plain.micros);
    to_child.push_back(micros_between(arrived.delegating, arrived.child));
    child_to_result.push_back(micros_between(arrived.child, arrived.waited));
    plain_to_request.push_back(micros_between(first_plain.sent, plain_request));
    plain_request_to_end.push_back(micros_between(plain_request, first_plain.finished));
  }
  report(state, "", cost);
  report(state, "hidden_turn_cost_", hidden_cost);
  report(state, "hidden_turn_", hidden_turns);
  report(state, "stretch_model_api_", stretch_model_apis);
  report(state, "round_less_two_turns_", less_two_turns);
  report(state, "job_round_", job_rounds);
  report(state, "plain_turn_", plain_turns);
  report(state, "spawn_to_child_request_", to_child);
  report(state, "child_request_to_wait_result_", child_to_result);
  report(state, "plain_send_to_request_", plain_to_request);
  report(state, "plain_request_to_finished_", plain_request_to_end);
  turn_rounds.report_to(state, "turn_round_");
}
BENCHMARK(BM_SubagentJobCost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);

}  // namespace

BENCHMARK_MAIN();
