// The file copies of the secret actions: a source read and a sink written in
// pieces of 32,768 bytes under the action's byte limit, the cancellation
// tested before every read and every write; and the local file's own steps.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/ftp_transfer.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

namespace brackmoor::cloud::secret {

/// Fills the front of the buffer it is given; the count, 0 at the end.
using PieceSource = std::function<std::expected<std::size_t, CloudError>(std::span<char> into)>;
/// Takes every byte it is given, or fails.
using PieceSink = std::function<std::expected<void, CloudError>(std::string_view piece)>;

/// Copies until the source ends; the bytes copied. `Cancelled` once
/// `cancelled` says so (at the end too), `TransferLimit` with `limit` when
/// the bytes would go past it (what was written stays written), else the
/// source's or the sink's error (`Cancelled` when it came with a cancel). The piece buffer is wiped before it goes.
std::expected<std::uint64_t, CloudError> copy_in_pieces(const PieceSource& source, const PieceSink& sink,
                                                        std::uint64_t limit, const ftp::CancelProbe& cancelled);

/// The open local file's size; `StorageFailed` when it cannot be read.
std::expected<std::uint64_t, CloudError> local_file_size(int file);
/// One read of the local file from its position; `StorageFailed`.
std::expected<std::size_t, CloudError> read_local_piece(int file, std::span<char> into);
/// Every byte to the local file; `StorageFailed`.
std::expected<void, CloudError> write_local_piece(int file, std::string_view piece);

}  // namespace brackmoor::cloud::secret
