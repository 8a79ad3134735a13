// The synthetic embedding model of test builds: its folder, its files copied
// for a test to change, the digests of such a copy, the loaded model, and
// the outside programs that recompute what the engine computes.
#pragma once

#include "records/embedding/potion_model.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::records::testing {

/// The fixture folder; empty in a build that pins the published files.
std::string_view potion_fixture_folder();

/// The fixture model, loaded once (fails the test when it does not load).
const PotionModel& fixture_model();

/// Copies the fixture's three files into `folder`.
void copy_fixture(const std::filesystem::path& folder);

/// The digests of the three files now in `folder`.
PotionPins pins_of(const std::filesystem::path& folder);

/// Runs `command` through /bin/sh with `input` on its standard input and
/// answers its standard output; fails the test when it exits non-zero.
std::string run_with_input(const std::string& command, const std::string& input);

/// Shell commands of the two oracles: the npm tokenizer over a tokenizer.json
/// and numpy's mean-and-normalise over the fixture folder.
std::string oracle_tokenizer_command(const std::filesystem::path& tokenizer_json);
std::string oracle_embedding_command(const std::filesystem::path& folder);

}  // namespace brackmoor::records::testing
