// What a storage operation hands to the FTP and SFTP transfers, and what
// they hand back.
#pragma once

#include "cloud/ftp/ftp_stream.h"
#include "cloud/ftp/ftp_transfer.h"
#include "cloud/records/cloud_config.h"
#include "cloud/records/cloud_link.h"
#include "common/text/named_values.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud::transfer {

/// What a transfer does on the server.
enum class TransferOperation : std::uint8_t { List, Download, Create, Upload, Delete };

inline constexpr common::text::NamedValues<TransferOperation, 5> kTransferOperationNames{{
    {"list", TransferOperation::List},
    {"download", TransferOperation::Download},
    {"create", TransferOperation::Create},
    {"upload", TransferOperation::Upload},
    {"delete", TransferOperation::Delete},
}};

/// The operation of that name ("list", "download", "create", "upload" or
/// "delete", byte for byte); none for another.
constexpr std::optional<TransferOperation> transfer_operation_named(std::string_view name) {
  return common::text::value_named(kTransferOperationNames, name);
}

/// The largest file a transfer moves in memory (25 MiB).
inline constexpr std::uint64_t kMostFileBytes = 26'214'400;

struct TransferRequest {
  /// An owned copy of the saved connection.
  CloudConfig connection;
  /// None for a name no transfer knows, which fails as a protocol failure.
  std::optional<TransferOperation> operation;
  /// A folder for "list", a file otherwise.
  std::string path;
  /// The new content of "create" and "upload".
  std::optional<std::string> content;
  /// For "upload" and "delete": the revision the file must still have.
  std::optional<std::string> expected_revision;
  ftp::CancelProbe cancelled;
  /// The host's addresses in resolver order, at most 8.
  std::vector<ftp::SocketAddress> addresses;
};

struct DownloadedFile {
  std::string bytes;
  std::string revision;
};

struct TransferOutput {
  /// Filled by "list".
  std::vector<CloudEntry> entries;
  /// Present only after "download".
  std::optional<DownloadedFile> download;
};

}  // namespace brackmoor::cloud::transfer
