// What the engine accepts and sends, for people at a console and the page's
// copy of the contract: the request names of the dispatcher's tables, the
// mutation operations, the page events' names and the few texts a page
// decides by, printed by
// `brackmoor_engine --methods`. Read from the tables the engine starts with
// and sends from, so the list cannot drift from what it serves.
#pragma once

#include <cstdio>

namespace brackmoor::engine {

/// Writes "method NAME" for every request name (a prefix row's name ends
/// in ":"), then "mutation NAME" for every operation of "mutate", then
/// "event NAME" for every event of "brackmoor:event" (core::kPageEvents,
/// sorted), then "text KEY TEXT" for every text a page decides by (the
/// text runs to the line's end), one a line; 0, or 1 when the tables could
/// not be built.
int print_method_list(std::FILE* out);

}  // namespace brackmoor::engine
