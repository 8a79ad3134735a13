// The record files a media store must refuse to read, and leave as they
// are: what stands under a record's name when it is no plain file within the
// store's limit.
#pragma once

#include "common/errors/core_error.h"
#include "common/os/tests/temp_dir.h"
#include "media/attachments/private_files.h"
#include "media/attachments/tests/expect_core_error.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::media::testing {

/// Makes, in turn, a link to a copy of `good` kept at `target`, a folder, a
/// FIFO and a file one byte over `limit` at `file` (whose folder exists),
/// and expects `read` of that record to answer each with its Storage text
/// and to leave it as it was made.
inline void expect_record_files_refused(const std::filesystem::path& file, const std::filesystem::path& target,
                                        const std::string& good, std::uint64_t limit,
                                        const std::function<common::Result<boost::json::object>()>& read) {
  namespace fs = std::filesystem;
  using common::os::testing::read_plain;
  common::os::testing::write_plain(target, good);
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string_view text;
    std::function<bool()> unchanged;
  };
  const std::vector<Case> cases = {
      {"a link to a good record", [&] { fs::create_symlink(target, file); }, kInvalidPrivateFileText,
       [&] { return fs::is_symlink(file) && read_plain(target) == good; }},
      {"a folder", [&] { fs::create_directory(file); }, kInvalidPrivateFileText,
       [&] { return fs::is_directory(file) && !fs::is_symlink(file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, kInvalidPrivateFileText,
       [&] { return fs::is_fifo(file); }},
      {"one byte over the limit",
       [&] {
         common::os::testing::write_plain(file, good);
         ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(limit + 1)), 0);
       },
       kPrivateFileOverLimitText, [&] { return fs::file_size(file) == limit + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make();
    expect_error(read(), common::CoreErrorKind::Storage, c.text);
    EXPECT_TRUE(c.unchanged());
    fs::remove(file);
  }
}

}  // namespace brackmoor::media::testing
