// What the program tells its web processes through its own environment,
// which they inherit (WebKit gives no other way to reach them), and keeps
// from every other program it starts: the engine, the programs the system
// opens a file or an address with, the program itself started again.
#pragma once

#include <string>
#include <vector>

namespace brackmoor::shell {

/// Sets `name` to `value` for the web processes, unless the person set it
/// themselves (their value stands and is passed on as ever). Main thread
/// only, before any other thread starts.
void set_for_web_processes(const char* name, const char* value);

/// The variables `set_for_web_processes` set, in the order it set them.
const std::vector<std::string>& variables_for_web_processes();

/// The environment `environment` (NAME=VALUE entries) without the variables
/// the program set for its web processes.
std::vector<std::string> without_web_process_variables(char* const* environment);

/// JavaScriptCore's switch for collecting its young objects apart from the
/// old ones.
inline constexpr const char* kScriptHeapVariable = "JSC_useGenerationalGC";

/// Has the web processes collect their script heap whole each time. Their
/// default collects the young objects apart and the old ones only once they
/// have grown to about twice the young space, and never while the page is
/// idle: what a page let go of after one young collection kept it (rows of
/// a scrolled transcript, each one held until the next young collection
/// through the long-lived tables that had listed it) then stayed until the
/// page was busy again. After a 10,000-message chat was scrolled from end to
/// start, the web process held some 100 MiB more than before the scroll,
/// all of it given back by one full collection. A whole collection goes
/// through everything the page holds, which with a 30 MB workspace's view is
/// tens of MB: there the first screen after a reload, and 300,000 small
/// objects made in a burst, took as long either way. Called first in the
/// program, before any thread or web view starts.
void choose_web_script_heap();

}  // namespace brackmoor::shell
