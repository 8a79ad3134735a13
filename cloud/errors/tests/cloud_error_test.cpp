/*
 * Pins the wording of cloud errors and their mapping to core errors, using errors built in memory.
 * A walk over the kinds by number looks for gaps and repeats in the sentences, and a table of
 * chosen cases then fixes exact texts. The remaining tests cover the conversion for the core and
 * the recognition of a missing object.
 */
#include "cloud/errors/cloud_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brackmoor::cloud {
namespace {

using common::CoreErrorKind;

TEST(CloudError, EveryKindHasItsOwnSentenceAndTheValuesFillTheirPlaceholders) {
  std::set<std::string> seen;
  for (std::size_t at = 0; at < kCloudErrorKinds; ++at) {
    const std::string sentence = fmt_cloud_error(CloudError(static_cast<CloudErrorKind>(at)));
    // A sentence table shorter than the enum still compiles, its tail being empty views; this
    // check finds such a gap.
    EXPECT_FALSE(sentence.empty()) << at;
    EXPECT_TRUE(seen.insert(sentence).second) << "kind " << at << " repeats " << sentence;
  }
  struct Case {
    CloudError error;
    const char* sentence;
  };
  // UINT64_MAX shows that the limit keeps all 64 bits, and "quota {} exceeded" that braces in a
  // value are not filled. The "100 files." literal is split off because a hex escape takes in
  // every hex digit that follows it.
  const Case cases[] = {
      {CloudErrorKind::AppLocked, "Unlock Wrenhollow to use cloud storage."},
      {CloudErrorKind::ResponseFailed, "Cloud response failed: "},
      {CloudError::transfer_limit(26'214'400), "Transfer exceeds its configured 26214400-byte limit."},
      {CloudError::transfer_limit(UINT64_MAX), "Transfer exceeds its configured 18446744073709551615-byte limit."},
      {CloudError::request_failed(403),
       "Cloud request failed (403). Check this token\xe2\x80\x99s permissions and the selected file."},
      {CloudError::host_key_needs_trust("SHA256:abc"), "SFTP host key needs trust: SHA256:abc"},
      {CloudError::response_failed("quota {} exceeded"), "Cloud response failed: quota {} exceeded"},
      {CloudErrorKind::FolderFromOtherConnection, "Open folders from this connection\xe2\x80\x99s browser."},
      {CloudErrorKind::SelectionCount,
       "Select 1\xe2\x80\x93"
       "100 files."},
      {CloudError::io(std::make_error_code(std::errc::permission_denied)), "The cloud storage operation failed."},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_cloud_error(c.error), c.sentence);
}

TEST(CloudError, TheCoresErrorIsCancelledLockedOrTheSentenceAsAServiceError) {
  const common::CoreError cancelled = cloud_error_text(CloudErrorKind::Cancelled);
  EXPECT_EQ(cancelled.kind(), CoreErrorKind::Cancelled);
  EXPECT_EQ(cancelled.text(), "Cloud operation cancelled.");
  EXPECT_EQ(cloud_error_text(CloudErrorKind::AppLocked).kind(), CoreErrorKind::Locked);
  // The code given here must leave no trace: the text shown is the fixed sentence alone.
  const common::CoreError io = cloud_error_text(CloudError::io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(io.kind(), CoreErrorKind::Service);
  EXPECT_EQ(io.display(), "The cloud storage operation failed.");
  EXPECT_EQ(cloud_error_text(CloudError::request_failed(500)).display(),
            fmt_cloud_error(CloudError::request_failed(500)));
}

TEST(CloudError, OnlyAnIoOfAMissingObjectIsNotFound) {
  EXPECT_TRUE(CloudError::io(std::make_error_code(std::errc::no_such_file_or_directory)).is_not_found());
  EXPECT_FALSE(CloudError::io(std::make_error_code(std::errc::permission_denied)).is_not_found());
  // Its sentence also speaks of an unavailable file, yet only the Io kind can count as not found.
  EXPECT_FALSE(CloudError(CloudErrorKind::RemoteUnavailable).is_not_found());
}

}  // namespace
}  // namespace brackmoor::cloud
