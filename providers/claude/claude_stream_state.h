// The turn's stream state behind its lock, for the parts that share it.
#pragma once

#include "common/async/guarded.h"
#include "providers/claude/claude_records.h"

namespace brackmoor::providers {

class SharedClaudeStream : public common::async::Guarded<ClaudeStreamState> {};

}  // namespace brackmoor::providers
