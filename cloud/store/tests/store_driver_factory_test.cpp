/*
 * Checks that the driver factory is a single shared object and that it refuses the six listed
 * kinds with one and the same error.
 */
#include "cloud/store/cloud_driver_factory.h"

#include <gtest/gtest.h>

namespace brackmoor::cloud {
namespace {

TEST(CloudDriverFactory, IsOneSharedObject) {
  const auto factory = cloud_driver_factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(cloud_driver_factory(), factory);
}

TEST(CloudDriverFactory, RefusesEachKindAsAConnectionThatCannotBeReached) {
  for (const CloudKind kind :
       {CloudKind::Dropbox, CloudKind::Gdrive, CloudKind::Box, CloudKind::Onedrive, CloudKind::Ftp, CloudKind::Sftp}) {
    CloudConfig connection;
    connection.type = kind;
    connection.name = "n";
    connection.token = "t";
    auto made = cloud_driver_factory()->create_driver(connection);
    ASSERT_FALSE(made.has_value()) << static_cast<int>(kind);
    EXPECT_EQ(fmt_cloud_error(made.error()), "Cloud connection or protocol operation failed.");
    // The factory must report the same error as the free function, so callers may use either one.
    EXPECT_EQ(made.error(), create_cloud_driver(connection).error());
  }
}

}  // namespace
}  // namespace brackmoor::cloud
