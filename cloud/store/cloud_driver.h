// The storage driver of one saved connection, as the cloud operations see
// it: six operations on the connection's files, each an asynchronous task of
// its own that fails with a CloudError, honours the operation's cancellation
// token and never retries. Any number may run at once on one driver, which
// never changes after it is made.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_link.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <vector>

namespace brackmoor::cloud {

/// A downloaded file: all its bytes, and the revision the provider gave
/// them (empty when it gave none).
struct DownloadedFile {
  std::string content;
  std::string revision;
};

/// One connection's driver, shared by reference counting. Arguments are
/// taken by value: an operation owns what it works on until it ends.
class CloudDriver {
 public:
  virtual ~CloudDriver() = default;

  /// Lists the connection's root folder and discards the entries; any
  /// failure of the listing is the answer.
  virtual common::async::Task<std::expected<void, CloudError>> test_connection(
      common::async::CancellationToken cancel) const = 0;
  /// The files and folders in `folder` (a provider's folder id, or a remote
  /// path for FTP and SFTP).
  virtual common::async::Task<std::expected<std::vector<CloudEntry>, CloudError>> list_entries(
      std::string folder, common::async::CancellationToken cancel) const = 0;
  /// The whole content of the file `entry` names, at most 25 MiB.
  virtual common::async::Task<std::expected<DownloadedFile, CloudError>> download_file(
      CloudEntry entry, common::async::CancellationToken cancel) const = 0;
  /// Deletes the file `entry` names (never a folder).
  virtual common::async::Task<std::expected<void, CloudError>> delete_file(
      CloudEntry entry, common::async::CancellationToken cancel) const = 0;
  /// Creates the new file `name` in `parent` with `content`; the provider's
  /// answer as it came (an empty object for none, and for FTP and SFTP).
  virtual common::async::Task<std::expected<boost::json::object, CloudError>> create_file(
      std::string parent, std::string name, std::string content, common::async::CancellationToken cancel) const = 0;
  /// Writes `content` over the existing file `entry` names; where the
  /// provider can check it, only while the file still has the entry's
  /// revision (else RemoteChanged). The provider's answer as for create_file.
  virtual common::async::Task<std::expected<boost::json::object, CloudError>> replace_file(
      CloudEntry entry, std::string content, common::async::CancellationToken cancel) const = 0;
};

}  // namespace brackmoor::cloud
