// Node as the judge of the scripts the shell hands to its pages: it runs a
// program and answers what it printed.
#pragma once

#include <string>
#include <string_view>

namespace brackmoor::shell::testing {

/// The standard output of `node` running `program`; fails the calling test
/// when node cannot run it or it exits with another status than 0.
std::string run_node(std::string_view program);

/// `text` as a JavaScript string literal (a JSON string).
std::string js_string(std::string_view text);

}  // namespace brackmoor::shell::testing
