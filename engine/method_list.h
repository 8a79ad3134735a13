// What the engine accepts, for people at a console: the request names of
// the dispatcher's tables and the mutation operations, printed by
// `brackmoor_engine --methods`. Read from the tables the engine starts
// with, so the list cannot drift from what it serves.
#pragma once

#include <cstdio>

namespace brackmoor::engine {

/// Writes "method NAME" for every request name (a prefix row's name ends
/// in ":"), then "mutation NAME" for every operation of "mutate", one a
/// line; 0, or 1 when the tables could not be built.
int print_method_list(std::FILE* out);

}  // namespace brackmoor::engine
