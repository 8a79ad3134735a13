#include "shell/app/startup_page.h"

#include <brotli/decode.h>

#include <memory>

namespace brackmoor::shell {

namespace startup_page_detail {

// The largest decoded file: the wordmark, a few hundred KiB; anything
// larger is a broken table.
constexpr std::size_t kDecodedLimit = std::size_t{64} << 20;

std::optional<std::string> decode(std::span<const std::uint8_t> packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t in_left = packed.size();
  const std::uint8_t* in = packed.data();
  for (;;) {
    std::uint8_t buffer[1 << 16];
    std::size_t out_left = sizeof buffer;
    std::uint8_t* next = buffer;
    const auto result = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
    if (out.size() > kDecodedLimit) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return in_left == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input ended early
  }
}

}  // namespace startup_page_detail

std::optional<StartupPageResponse> read_startup_page_file(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const StartupPageFile& file : kStartupPageFiles) {
    if (file.path != path) continue;
    auto body = startup_page_detail::decode(file.compressed);
    if (!body) return std::nullopt;
    return StartupPageResponse{std::move(*body), file.mime};
  }
  return std::nullopt;
}

std::optional<StartupPageResponse> read_startup_page_address(std::string_view address) {
  std::string prefix(kStartupScheme);
  prefix += "://localhost/";
  if (!address.starts_with(prefix)) return std::nullopt;
  std::string_view path = address.substr(prefix.size() - 1);
  // A query or fragment is not part of the served path.
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  return read_startup_page_file(path);
}

}  // namespace brackmoor::shell
