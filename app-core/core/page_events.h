// The names of the events the engine sends the main window on
// "brackmoor:event", one table for every emitter: an emitter spells a name
// as page_event("…"), which does not compile for a name the table lacks, and
// `brackmoor_engine --methods` prints the table for the page's copy of the
// contract. Some names are the providers' own, forwarded by a turn as they
// come, and two are the pets' (engine/pets holds those to the table); the
// table lists them too, as the page receives them. Test builds refuse at the
// link a page event whose name is not here.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace brackmoor::core {

struct PageEventRow {
  std::string_view name;
  std::string_view about;
};

/// Sorted by name, which `--methods` keeps.
inline constexpr std::array kPageEvents = std::to_array<PageEventRow>({
    {"account-limits", "an account's usage windows, read again"},
    {"account-limits-changed", "a provider says a turn changed its account's limits"},
    {"activity", "a step of a running answer: a tool, a command, a note"},
    {"app-lock", "the app locked or unlocked"},
    {"approval", "a turn asks the user to allow an action"},
    {"approval-closed", "an approval was answered or withdrawn"},
    {"browser-image", "a picture the browser tools took for the answer"},
    {"catalog-updated", "the model catalogue was read again"},
    {"claude-native", "a terminal session's output, state or exit"},
    {"command-job", "a background command of a chat changed"},
    {"compact-error", "compacting a chat failed"},
    {"compacted", "a chat was compacted; carries the state view"},
    {"compacting", "a chat's compaction started or moved on"},
    {"context-packet", "what a turn's request holds, for its report"},
    {"delta", "answer text as it streams"},
    {"error", "a turn or a compaction ended in an error"},
    {"file-change", "a turn changed a file"},
    {"finished", "a turn ended; carries the state view"},
    {"history-warning", "a turn's history could not be recorded in full"},
    {"login", "a sign-in attempt ended"},
    {"model-resolved", "the provider answered with another model than asked"},
    {"native-compaction-policy", "the provider's own compaction settings"},
    {"native-question", "a turn asks the user questions"},
    {"native-question-closed", "the questions were answered or withdrawn"},
    {"open-shared-browser", "the browser tools ask for the shared browser"},
    {"pet-error", "background pet work failed"},
    {"pet-open-chat", "a pet asked the main window to show its chat"},
    {"pets-updated", "the pets' settings changed"},
    {"plan", "a turn's plan of steps"},
    {"project-context", "the project memory a turn was given"},
    {"project-memory-changed", "a project's memory changed"},
    {"project-work-selected", "a turn works on an action item"},
    {"project-work-updated", "a project's action items or reports changed"},
    {"prompt-queue", "a chat's queued prompts changed; carries the state view"},
    {"quota-waiting", "a turn waits for an allowance; carries the state view"},
    {"response-usage", "an answer's token totals"},
    {"run-error", "a turn or a queued prompt could not run"},
    {"service-warning", "a service needs attention"},
    {"shared-browser", "the shared browser's state"},
    {"started", "a turn began; carries the state view"},
    {"state-updated", "the workspace changed; carries the state view"},
    {"status", "a turn's passing status line"},
    {"steer-ready", "the provider can take steering now, or no longer"},
    {"steering-pending", "a steering message waits for the running turn"},
    {"steering-result", "the running turn took a steering message, or not"},
    {"storage-error", "something could not be saved or read back"},
    {"subagent", "a subagent job changed"},
    {"thinking", "the model's reasoning text as it streams"},
    {"tool-result", "a tool's saved result"},
    {"turn-waiting", "what a running turn waits for before its model answers"},
    {"update", "the app update's progress"},
    {"usage", "the provider's usage report for a turn"},
    {"usage-updated", "the projects' usage summaries"},
});

static_assert(std::ranges::is_sorted(kPageEvents, {}, &PageEventRow::name) &&
                  std::ranges::adjacent_find(kPageEvents, {}, &PageEventRow::name) == kPageEvents.end(),
              "page event names are sorted and named once");

constexpr bool is_page_event(std::string_view name) {
  return std::ranges::find(kPageEvents, name, &PageEventRow::name) != kPageEvents.end();
}

namespace page_events_detail {
// Not constexpr: reaching it makes page_event's call no constant, so a name
// missing from kPageEvents stops the build here.
inline void not_a_page_event() {}
}  // namespace page_events_detail

/// The table's own spelling of a page event's name.
consteval std::string_view page_event(std::string_view name) {
  if (!is_page_event(name)) page_events_detail::not_a_page_event();
  return std::ranges::find(kPageEvents, name, &PageEventRow::name)->name;
}

}  // namespace brackmoor::core
