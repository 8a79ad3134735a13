/*
 * Gives the tests a model to load, copies of its files to damage, and a way to run outside
 * programs. The fixture folder comes from the build and is only read here; changes belong in
 * copies, whose digests are then computed anew. The oracle functions only build command text,
 * which run_with_input executes.
 */
#include "records/embedding/tests/support/potion_fixture_files.h"

#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brackmoor::records::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  // A FIFO that a test put in place would block the read.
  std::error_code failed;
  // fs::status follows links, so a link gets its target's digest; a missing file, a folder or a
  // FIFO counts as empty.
  if (!fs::is_regular_file(fs::status(path, failed))) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::string_view potion_fixture_folder() { return BRACKMOOR_POTION_FIXTURE; }

const PotionModel& fixture_model() {
  // Initialised on the first call and kept for the whole process.
  static const PotionModel model = [] {
    auto loaded = load_potion_model(std::string(potion_fixture_folder()));
    if (!loaded) throw std::runtime_error("the fixture model did not load: " + loaded.error().text());
    return std::move(*loaded);
  }();
  return model;
}

void copy_fixture(const fs::path& folder) {
  fs::create_directories(folder);
  for (std::string_view name : {kPotionTensorFile, kPotionTokenizerFile, kPotionConfigFile}) {
    fs::copy_file(fs::path(std::string(potion_fixture_folder())) / name, folder / name,
                  fs::copy_options::overwrite_existing);
  }
}

PotionPins pins_of(const fs::path& folder) {
  // Filled by position, so the order must match the members of PotionPins.
  return {common::crypto::sha256_hex(read_all(folder / kPotionTensorFile)),
          common::crypto::sha256_hex(read_all(folder / kPotionTokenizerFile)),
          common::crypto::sha256_hex(read_all(folder / kPotionConfigFile))};
}

std::string run_with_input(const std::string& command, const std::string& input) {
  // mkstemp writes the final name into this array.
  char name[] = "/tmp/brackmoor-oracle-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  {
    // The end of this block flushes the file before the command reads it.
    std::ofstream out(name, std::ios::binary);
    out << input;
  }
  std::string output;
  // This pipe only carries output, hence the file for input.
  FILE* pipe = ::popen((command + " < " + quoted(name)).c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // Waits for the command to end; only then may its input file go.
  const int status = ::pclose(pipe);
  std::remove(name);
  EXPECT_EQ(status, 0) << command;
  return output;
}

std::string oracle_tokenizer_command(const fs::path& tokenizer_json) {
  return "node " + quoted(std::string(BRACKMOOR_SOURCE_DIR) + "/tests/tools/potion_tokenize.mjs") + " " +
         quoted(tokenizer_json.string());
}

std::string oracle_embedding_command(const fs::path& folder) {
  return quoted(BRACKMOOR_NUMPY_PYTHON) + " " + quoted(std::string(BRACKMOOR_SOURCE_DIR) + "/tests/tools/potion_fixture.py") +
         " --embed " + quoted(folder.string());
}

}  // namespace brackmoor::records::testing
