/*
 * Gives each test its own scratch folder and reads or writes files in it by name. The constructor
 * creates the folder, the other methods resolve names against the one stored path, and the
 * destructor takes the whole tree away.
 */
#include "app-core/store/tests/support/store_test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace brackmoor::core::testing {

DataFolder::DataFolder() {
  std::string pattern = (fs::temp_directory_path() / "store-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in the string's own buffer, so the path is taken from
  // pattern after the call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

DataFolder::~DataFolder() {
  std::error_code ignored;
  // A test may have taken write permission away, and entries of a read-only folder cannot be
  // removed.
  fs::permissions(path_, fs::perms::owner_all, ignored);
  fs::remove_all(path_, ignored);
}

void DataFolder::write(std::string_view name, std::string_view bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string DataFolder::read(std::string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool DataFolder::exists(std::string_view name) const { return fs::exists(fs::symlink_status(path_ / name)); }

std::vector<std::string> DataFolder::names_starting(std::string_view prefix) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brackmoor::core::testing
