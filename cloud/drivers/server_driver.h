// The driver of a saved FTP or SFTP connection: each of its operations is
// one request of the transfer runner (a session of its own on the server,
// under the protocol's gate), with paths that are remote paths below the
// connection's root.
#pragma once

#include "cloud/records/cloud_config.h"
#include "cloud/store/cloud_driver.h"
#include "common/async/blocking_pool.h"

#include <memory>

namespace brackmoor::cloud {

/// The driver of `connection`, which must be of kind FTP or SFTP; `pool`
/// runs its blocking work and outlives it.
std::shared_ptr<const CloudDriver> make_server_driver(CloudConfig connection, common::async::BlockingPool& pool);

}  // namespace brackmoor::cloud
