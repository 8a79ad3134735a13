/*
 * Reduces a host to one comparable spelling and matches that spelling against a fixed list of
 * private suffixes; the match is case-sensitive, so it relies on normalised input.
 */
#include "browser/policy/host_names.h"

#include "common/text/text.h"

#include <array>

namespace brackmoor::browser {
namespace {

// The leading dot makes each entry match whole labels: "nas.lan" is private, "mylan" is not.
constexpr std::array<std::string_view, 8> kPrivateSuffixes = {
    ".localhost", ".local", ".internal", ".home.arpa", ".lan", ".localdomain", ".test", ".invalid"};

}  // namespace

std::string normalize_host(std::string_view host) {
  host = common::text::trim(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    // Only A to Z change; other bytes pass through whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_private_hostname(std::string_view host) {
  if (host == "localhost") return true;
  for (const auto suffix : kPrivateSuffixes) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace brackmoor::browser
