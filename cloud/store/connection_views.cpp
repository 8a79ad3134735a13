#include "cloud/store/connection_views.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace brackmoor::cloud {

namespace {

// A stretch of a text, [begin, end).
struct ViewsStretch {
  std::size_t begin;
  std::size_t end;
};

// Every occurrence of `secret` in `text`, overlapping ones included.
void views_find_occurrences(std::string_view text, std::string_view secret, std::vector<ViewsStretch>& found) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    found.push_back({at, at + secret.size()});
  }
}

// `text` with each run of overlapping stretches written as one mark;
// stretches that only touch stay apart, one mark each.
std::string views_mark_stretches(std::string_view text, std::vector<ViewsStretch> stretches) {
  std::ranges::sort(stretches, {}, &ViewsStretch::begin);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = 0; at < stretches.size();) {
    const std::size_t begin = stretches[at].begin;
    std::size_t end = stretches[at].end;
    for (++at; at < stretches.size() && stretches[at].begin < end; ++at) end = std::max(end, stretches[at].end);
    out.append(text.substr(copied, begin - copied));
    out.append(kCredentialPlaceholder);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

CloudConfig clone_cloud_config(const CloudConfig& config) { return config; }

std::vector<bj::object> cloud_connection_views(std::span<const CloudConfig> connections) {
  std::vector<bj::object> views;
  views.reserve(connections.size());
  for (const CloudConfig& config : connections) views.push_back(cloud_connection_view(config));
  return views;
}

bj::array cloud_connections_value(std::vector<CloudConfig> connections) {
  bj::array views;
  views.reserve(connections.size());
  for (const CloudConfig& config : connections) views.emplace_back(cloud_connection_view(config));
  return views;
}

CloudError redact_connection_credentials(CloudError error, const CloudConfig& config) {
  if (error.kind() != CloudErrorKind::ResponseFailed) return error;
  std::vector<ViewsStretch> stretches;
  views_find_occurrences(error.text(), config.token, stretches);
  views_find_occurrences(error.text(), config.password, stretches);
  if (stretches.empty()) return error;
  return CloudError::response_failed(views_mark_stretches(error.text(), std::move(stretches)));
}

}  // namespace brackmoor::cloud
