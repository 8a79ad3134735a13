/*
 * Moves bytes through a descriptor in one of two ways, chosen once in the constructor: by the
 * reactor, or by plain read and write calls on the blocking pool. After construction either
 * reactive_ or fd_ holds the descriptor, and the methods branch on reactive_. The immediate
 * attempts answer would_block on the pool path, which leaves such streams to read_some and
 * write_all.
 */
#include "engine/link/link_streams.h"

#include "common/async/offload.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::engine {

namespace asio = boost::asio;

namespace {
// epoll refuses regular files and most devices; terminals it can watch.
bool reactor_can_watch(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
  // /dev/null is a character device too, but isatty turns it down, so it goes to the pool.
  return S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}
}  // namespace

FdStream::FdStream(asio::any_io_executor executor, common::async::BlockingPool& blocking, int fd)
    : blocking_(blocking), fd_(fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (reactor_can_watch(fd)) {
    boost::system::error_code error;
    reactive_.emplace(executor);
    reactive_->assign(fd, error);
    if (!error) reactive_->non_blocking(true, error);
    if (error) {
      // release() hands the descriptor back without closing it. Resetting alone would close the
      // number that fd_ still holds for the pool path.
      if (reactive_->is_open()) reactive_->release();
      reactive_.reset();
    } else {
      // The reactor's object closes the descriptor from now on. A second close in the destructor
      // could hit another file that has since been given the same number.
      fd_ = -1;
    }
  }
}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<std::size_t> FdStream::read_some(char* data, std::size_t size) {
  if (reactive_) {
    boost::system::error_code error;
    std::size_t n = co_await reactive_->async_read_some(
        asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) co_return 0;
    if (error) throw boost::system::system_error(error);
    co_return n;
  }
  // The job owns its buffer: an abandoned read must not write into ours.
  int fd = fd_;
  auto chunk = co_await common::async::offload(blocking_, [fd, size] {
    std::string buffer(size, '\0');
    ssize_t r;
    do {
      r = ::read(fd, buffer.data(), size);
    } while (r < 0 && errno == EINTR);
    // errno belongs to the pool's thread, so it travels back in the result; 0 there means the read
    // worked.
    if (r < 0) return std::pair<int, std::string>(errno, {});
    buffer.resize(static_cast<std::size_t>(r));
    return std::pair<int, std::string>(0, std::move(buffer));
  });
  if (chunk.first) throw boost::system::system_error(chunk.first, boost::system::system_category());
  // The caller's memory is touched only here, once the coroutine has resumed, so the caller is
  // still waiting for it.
  std::copy(chunk.second.begin(), chunk.second.end(), data);
  co_return chunk.second.size();
}

std::size_t FdStream::read_now(char* data, std::size_t size, boost::system::error_code& error) {
  if (!reactive_) {
    error = asio::error::would_block;
    return 0;
  }
  std::size_t n = reactive_->read_some(asio::buffer(data, size), error);
  // End of input becomes 0 bytes with no error, while would_block also gives 0 but keeps its
  // error. Callers must look at the error before taking 0 as the end.
  if (error == asio::error::eof) error = {};
  return n;
}

std::size_t FdStream::write_now(std::string_view bytes, boost::system::error_code& error) {
  if (!reactive_) {
    error = asio::error::would_block;
    return 0;
  }
  std::size_t n = reactive_->write_some(asio::buffer(bytes.data(), bytes.size()), error);
  // Without this a caller looping until all is written could spin forever. An empty write stays a
  // success with 0.
  if (!error && n == 0 && !bytes.empty()) error = asio::error::broken_pipe;
  return n;
}

std::size_t FdStream::write_now(std::span<const std::string_view> parts, boost::system::error_code& error) {
  if (!reactive_) {
    error = asio::error::would_block;
    return 0;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  for (std::string_view part : parts) buffers.push_back(asio::buffer(part.data(), part.size()));
  // The count runs across all parts and may end inside one: for parts of 10 and 20 bytes, 15 means
  // the second still has 15 to go.
  std::size_t n = reactive_->write_some(buffers, error);
  if (!error && n == 0 && asio::buffer_size(buffers) != 0) error = asio::error::broken_pipe;
  return n;
}

asio::awaitable<void> FdStream::wait_writable() {
  if (reactive_) co_await reactive_->async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
}

asio::awaitable<void> FdStream::write_all(std::string_view bytes) {
  if (reactive_) {
    while (!bytes.empty()) {
      std::size_t n = co_await reactive_->async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                           asio::use_awaitable);
      if (n == 0) throw boost::system::system_error(asio::error::broken_pipe);
      bytes.remove_prefix(n);
    }
    co_return;
  }
  int fd = fd_;
  // The job carries its own copy of the text, since an abandoned write may outlive the caller's
  // view. The inner `bytes` walks that copy, not the parameter.
  int failure = co_await common::async::offload(blocking_, [fd, owned = std::string(bytes)] {
    std::string_view bytes = owned;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EPIPE;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  });
  if (failure) throw boost::system::system_error(failure, boost::system::system_category());
}

}  // namespace brackmoor::engine
