/*
 * Turns the addresses of one drop into a single JSON event, in one pass over them. Each address
 * gets a display name, a kind chosen from that name's extension, and a read under that kind's size
 * limit; it then lands either in the files list or, with a reason, in the skipped list. A
 * picture's bytes are not compared with its type: only texts have their content examined, for
 * valid UTF-8.
 */
#include "shell/pages/dropped_files.h"

#include "common/text/base64.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace brackmoor::shell {
namespace {

namespace bj = boost::json;

struct Read {
  std::string bytes;
  // Views string literals only, so it stays valid after the read returns.
  std::string_view failure;  // a reason, empty when read
};

// At most `limit` bytes of the regular file at `path`. The file is opened
// without waiting (a FIFO or a device does not block the window) and judged
// by what was opened.
Read read_regular_file(const std::string& path, std::size_t limit) {
  // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started by exec meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {{}, "unreadable"};
  Read read;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    read.failure = "unreadable";
  } else if (!S_ISREG(info.st_mode)) {
    read.failure = "not-a-file";
  } else if (static_cast<std::size_t>(info.st_size) > limit) {
    read.failure = "too-large";
  } else {
    std::array<char, 65'536> chunk{};
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read.failure = "unreadable";
        break;
      }
      if (got == 0) break;
      // A file that grew past its limit while it was read is too large all the same.
      if (read.bytes.size() + static_cast<std::size_t>(got) > limit) {
        read.failure = "too-large";
        break;
      }
      read.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  // A failure part-way through leaves chunks already gathered; they are dropped so that a failed
  // read carries no bytes.
  if (!read.failure.empty()) read.bytes.clear();
  return read;
}

std::string name_of(const DroppedAddress& address) {
  if (!address.path) return common::text::to_valid_utf8_lossy(address.address);
  std::string_view path = *address.path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // Trailing slashes went first, so "/home/a/pics/" gives "pics"; the root "/" keeps its one
  // character rather than becoming empty.
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return common::text::to_valid_utf8_lossy(path);
}

}  // namespace

std::optional<std::string_view> dropped_picture_type(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".png" has no type, while "a.b.PNG" is
  // judged by its last dot and gives image/png.
  if (dot == std::string_view::npos || dot == 0 || name.find('/', dot) != std::string_view::npos) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

bj::object dropped_files_event(const std::vector<DroppedAddress>& addresses, double x, double y) {
  bj::array files;
  bj::array skipped;
  std::size_t pictures = 0;
  std::size_t texts = 0;
  for (const DroppedAddress& address : addresses) {
    std::string name = name_of(address);
    auto skip = [&](std::string_view reason) { skipped.push_back(bj::object{{"name", name}, {"reason", reason}}); };
    if (!address.path) {
      skip("not-a-file");
      continue;
    }
    const auto picture = dropped_picture_type(name);
    std::size_t& taken = picture ? pictures : texts;
    // Equality is enough, since the count grows by one at a time and only after this test.
    if (taken == (picture ? kDroppedPicturesPerDrop : kDroppedTextsPerDrop)) {
      skip("too-many");
      continue;
    }
    Read read = read_regular_file(*address.path, picture ? kDroppedPictureLimit : kDroppedTextLimit);
    if (!read.failure.empty()) {
      skip(read.failure);
      continue;
    }
    if (picture) {
      std::string url = "data:" + std::string(*picture) + ";base64," + common::text::base64_encode(read.bytes);
      files.push_back(bj::object{{"name", name}, {"type", *picture}, {"dataUrl", std::move(url)}});
    } else if (!common::text::is_valid_utf8(read.bytes)) {
      skip("not-text");
      continue;
    } else {
      files.push_back(bj::object{{"name", name}, {"type", "text/plain"}, {"text", std::move(read.bytes)}});
    }
    // Only a file that was handed over uses up a place: after three pictures and an unreadable
    // one, a further picture is still read.
    ++taken;
  }
  return bj::object{{"x", x}, {"y", y}, {"files", std::move(files)}, {"skipped", std::move(skipped)}};
}

}  // namespace brackmoor::shell
