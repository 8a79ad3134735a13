/*
 * Checks how system error codes become FileError values and how a whole-file read ends: at the
 * limit, on a cancel or on a failed read. The reader's tests run on real descriptors opened in a
 * temporary folder. Errors are compared as whole FileError values, so both the message and the
 * kind are pinned.
 */
#include "files/access/file_error.h"
#include "files/access/read_limited.h"

#include "common/os/files.h"
#include "common/os/tests/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace brackmoor::files {
namespace {

using common::os::testing::TempDir;
using common::os::testing::write_plain;

TEST(DescribeIoErrorTest, MapsMissingAndRefusedAndKeepsTheSystemTextOtherwise) {
  struct Case {
    int error_number;
    FileError expected;
  };
  // EACCES and EPERM share one answer. EIO and ENOTDIR have no wording of their own and keep the
  // system's text and number under the Io kind.
  const Case cases[] = {
      {ENOENT, {"No such file or directory.", FileErrorKind::NotFound}},
      {EACCES, {"Permission denied by the file system.", FileErrorKind::NotPermitted}},
      {EPERM, {"Permission denied by the file system.", FileErrorKind::NotPermitted}},
      {EIO, {"File system error: Input/output error (os error 5)", FileErrorKind::Io}},
      {ENOTDIR, {"File system error: Not a directory (os error 20)", FileErrorKind::Io}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_io_error({c.error_number, std::system_category()}), c.expected) << c.error_number;
  }
}

class ReadLimitedTest : public ::testing::Test {
 protected:
  // Rewrites the same file and opens it anew, so each descriptor starts at offset 0. A descriptor
  // passed straight to read_limited lives until that whole statement ends.
  common::os::UniqueFd open_with(std::string_view bytes) {
    write_plain(dir / "file", bytes);
    return common::os::UniqueFd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  }

  TempDir dir;
  const FileError over_limit{"Too big.", FileErrorKind::SizeLimit};
};

TEST_F(ReadLimitedTest, AFileOfExactlyTheLimitIsReadWholeAndOneByteMoreIsTheCallersError) {
  // Larger than one chunk, so the limit is checked across chunks.
  const std::string content(65'536 * 2 + 7, 'x');
  // The content is 131,079 bytes, two full chunks and 7 bytes more, and a limit of that same
  // number must still pass.
  auto exact = read_limited(open_with(content).get(), content.size(), over_limit, {});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(std::string(exact->begin(), exact->end()), content);

  auto over = read_limited(open_with(content).get(), content.size() - 1, over_limit, {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), over_limit);
}

TEST_F(ReadLimitedTest, StopsWhenTheCancelCheckSaysSoAndReportsReadFailures) {
  int asked = 0;
  // The check says stop at its first ask, before the first chunk, although 3 bytes are well within
  // the limit of 10.
  auto cancelled = read_limited(open_with("abc").get(), 10, over_limit, [&asked] { return ++asked > 0; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), (FileError{"Operation was cancelled.", FileErrorKind::Cancelled}));

  // A folder opened for reading fails at the read itself.
  common::os::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto failed = read_limited(folder.get(), 10, over_limit, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (FileError{"File system error: Is a directory (os error 21)", FileErrorKind::Io}));
}

}  // namespace
}  // namespace brackmoor::files
