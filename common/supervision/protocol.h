// What a starting process and a child's supervisor (common/os/supervisor/child_supervisor.cpp)
// say to each other. Plain C types only: the supervisor uses the C library
// alone.
//
// The supervisor is started as `supervisor <link> <report> <plan>`, three
// descriptor numbers: its end of a sequenced-packet socket to the starter,
// the write end of the starter's report pipe, and a sealed in-memory file
// holding the plan below. Every other descriptor it has is the child's.
#pragma once

#include <cstdint>

namespace brackmoor::common::os::supervision {

/// One packet on the link, either way.
struct Record {
  std::int32_t kind;
  std::int32_t value;
};

enum : std::int32_t {
  kStarted = 1,     ///< supervisor to starter: value is the child's pid
  kExitedCode = 2,  ///< supervisor to starter: the child exited with code value
  kKilledBy = 3,    ///< supervisor to starter: signal value ended the child
  kSignal = 4,      ///< starter to supervisor: send signal value to every process below it
};

/// The plan file: this header, then `argc` argument strings, `envc`
/// environment entries and `candidates` program paths, each ending in NUL.
struct PlanHeader {
  std::uint32_t argc;
  std::uint32_t envc;
  std::uint32_t candidates;
  std::uint32_t searching;    ///< 1: the candidates are a PATH search
  std::uint32_t on_terminal;  ///< 1: standard input is to become the controlling terminal
};

/// Written to the report pipe, with bit 30 set, when the supervisor itself
/// could not be run; any other value there is the child's start error.
constexpr int kSupervisorRefused = 1 << 30;

}  // namespace brackmoor::common::os::supervision
