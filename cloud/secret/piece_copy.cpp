#include "cloud/secret/piece_copy.h"

#include "cloud/secret/secret_request.h"
#include "common/crypto/crypto.h"
#include "common/os/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

namespace brackmoor::cloud::secret {

namespace {

bool piece_copy_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

// A read or write that failed because the action was cancelled (its
// sockets shut down) is the cancellation.
std::unexpected<CloudError> piece_copy_failure(CloudError error, const ftp::CancelProbe& cancelled) {
  return std::unexpected(piece_copy_cancelled(cancelled) ? CloudError(CloudErrorKind::Cancelled) : std::move(error));
}

// The buffer of one copy, wiped when it goes: it held the file's bytes.
struct WipedPiece {
  std::array<char, kSecretCopyPiece> bytes{};
  WipedPiece() = default;
  WipedPiece(const WipedPiece&) = delete;
  WipedPiece& operator=(const WipedPiece&) = delete;
  ~WipedPiece() { common::crypto::secure_zero(bytes.data(), bytes.size()); }
};

}  // namespace

std::expected<std::uint64_t, CloudError> copy_in_pieces(const PieceSource& source, const PieceSink& sink,
                                                        std::uint64_t limit, const ftp::CancelProbe& cancelled) {
  // On the heap: a blocking worker's stack is not the place for 32 KiB.
  const auto piece = std::make_unique<WipedPiece>();
  std::uint64_t count = 0;
  for (;;) {
    if (piece_copy_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    auto got = source(piece->bytes);
    if (!got) return piece_copy_failure(std::move(got.error()), cancelled);
    if (*got == 0) {
      if (piece_copy_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
      return count;
    }
    if (*got > std::numeric_limits<std::uint64_t>::max() - count || count + *got > limit) {
      return std::unexpected(CloudError::transfer_limit(limit));
    }
    if (piece_copy_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    if (auto written = sink(std::string_view(piece->bytes.data(), *got)); !written) {
      return piece_copy_failure(std::move(written.error()), cancelled);
    }
    count += *got;
  }
}

std::expected<std::uint64_t, CloudError> local_file_size(int file) {
  struct stat facts {};
  if (::fstat(file, &facts) != 0) return std::unexpected(CloudError::io(common::os::last_error()));
  if (facts.st_size < 0) return std::unexpected(CloudError::io(std::make_error_code(std::errc::value_too_large)));
  return static_cast<std::uint64_t>(facts.st_size);
}

std::expected<std::size_t, CloudError> read_local_piece(int file, std::span<char> into) {
  for (;;) {
    const ssize_t got = ::read(file, into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(CloudError::io(common::os::last_error()));
  }
}

std::expected<void, CloudError> write_local_piece(int file, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t put = ::write(file, piece.data(), piece.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(CloudError::io(common::os::last_error()));
    if (put == 0) return std::unexpected(CloudError::io(std::make_error_code(std::errc::no_space_on_device)));
    piece.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace brackmoor::cloud::secret
