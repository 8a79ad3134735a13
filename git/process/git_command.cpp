/*
 * Runs one Git command for a project folder and turns its two output streams into text that can be
 * shown. run_git_command prepares the folders, passes the credentials of a remote call through the
 * child's environment and hands the request to the process runner. The output is then decoded,
 * freed of secrets, joined into one line and cut, in that order. Secrets are held in types that
 * wipe themselves on destruction, so an early co_return clears them too.
 */
#include "git/process/git_command.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <string.h>

#include <algorithm>

#include <utility>

namespace brackmoor::git {

namespace fs = std::filesystem;
using common::async::Task;

namespace {

constexpr std::string_view kRedacted = "[redacted]";

/// Every secret of one run, wiped over its whole capacity on every way out.
class SecretList {
 public:
  // Room for all three up front: a vector that grows moves short strings by
  // copying them and frees the old copies unwiped.
  SecretList() { secrets_.reserve(3); }
  SecretList(const SecretList&) = delete;
  SecretList& operator=(const SecretList&) = delete;
  ~SecretList() {
    for (auto& secret : secrets_) common::crypto::wipe_string(secret);
  }
  void add(std::string secret) { secrets_.push_back(std::move(secret)); }
  // Also tells whether the run carried credentials: an empty list means that no connection and
  // address were used.
  const std::vector<std::string>& all() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
};

/// A text that holds a secret while it lives.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string value) : text(std::move(value)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { common::crypto::wipe_string(text); }
};

/// Every occurrence of `secret`, left to right, replaced; the text is left
/// as it is when there is none.
void replace_all(std::string& text, std::string_view secret) {
  const char* begin = text.data();
  const std::size_t size = text.size();
  // An empty secret must not get here: it would match at once and leave the position unchanged, so
  // the loop below would not end. replace_secrets filters those out.
  const void* hit = ::memmem(begin, size, secret.data(), secret.size());
  if (!hit) return;
  std::string out;
  out.reserve(size);
  std::size_t from = 0;
  while (hit) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    out.append(text, from, at - from);
    out.append(kRedacted);
    from = at + secret.size();
    hit = ::memmem(begin + from, size - from, secret.data(), secret.size());
  }
  out.append(text, from, std::string::npos);
  // The old buffer still holds the secret, so it is wiped before the cleaned text takes its place.
  common::crypto::wipe_string(text);
  text = std::move(out);
}

/// The byte length of the white space character at `at`, 0 for any other.
std::size_t space_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return lead == ' ' || (lead >= '\t' && lead <= '\r') ? 1 : 0;
  const std::size_t length = common::text::utf8_sequence_length(text.substr(at));
  if (length < 2) return 0;
  // The mask keeps the payload bits of the lead byte and each further byte adds six. For C2 A0 the
  // length is 2, the mask 0x1F, and 2 * 64 + 32 gives 160, U+00A0.
  auto c = static_cast<char32_t>(lead & (0xFF >> (length + 1)));
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return common::text::is_unicode_whitespace(c) ? length : 0;
}

/// The words of `text` joined by single spaces, an https word holding "@"
/// without its credentials; written until more than `keep` bytes stand.
std::string joined_words(std::string_view text, std::size_t keep) {
  std::string joined;
  // npos is handled apart because npos + 1 would wrap to 0.
  joined.reserve(std::min(text.size(), keep == std::string::npos ? text.size() : keep + 1));
  std::size_t at = 0;
  // Stops only once more than keep bytes stand, so the caller's cut can tell a text that just fits
  // from one that goes on. The last word is added whole and may go far past the limit.
  while (at < text.size() && (keep == std::string::npos || joined.size() <= keep)) {
    std::size_t end = at;
    std::size_t space = 0;
    while (end < text.size()) {
      space = space_at(text, end);
      if (space != 0) break;
      const auto lead = static_cast<unsigned char>(text[end]);
      // Steps over whole characters; a byte that starts no valid sequence counts as one, so the
      // scan still advances.
      end += lead < 0x80 ? 1 : std::max<std::size_t>(1, common::text::utf8_sequence_length(text.substr(end)));
    }
    if (end > at) {
      const std::string_view word = text.substr(at, end - at);
      if (!joined.empty()) joined += ' ';
      if (word.starts_with("https://") && word.find('@') != std::string_view::npos) {
        joined += strip_url_credentials(word);
      } else {
        joined += word;
      }
    }
    // Skips the white space that ended the word. At the end of the text space is 0 and the outer
    // loop stops; in a run of blanks, each one gives an empty word that is dropped.
    at = end + space;
  }
  return joined;
}

// Goes in list order, which matters when one secret contains another: "Basic abc" is replaced
// whole before "abc" is looked for by itself.
void replace_secrets(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (!secret.empty()) replace_all(text, secret);
  }
}

/// Both streams as they are shown: decoded, redacted and cut.
GitCommandOutput shown_output(GitProcessOutput& raw, const std::vector<std::string>& secrets) {
  return GitCommandOutput{
      redact_and_cut_git_output(common::text::to_valid_utf8_lossy(raw.stdout_bytes), secrets, kGitOutputCap),
      redact_and_cut_git_output(common::text::to_valid_utf8_lossy(raw.stderr_bytes), secrets, kGitOutputCap)};
}

}  // namespace

GitServiceHandle build_git_service(GitServiceParts parts) { return std::make_shared<GitService>(std::move(parts)); }

// These are options of git itself and have to stand before the subcommand. Literal pathspecs make
// a name such as "*.txt" mean that one file. Hooks and init templates both point at the service's
// own folder, and -c outranks the repository's configuration, so hooks in the project are not run.
std::vector<std::string> git_command_prefix(const fs::path& hooks_folder) {
  std::vector<std::string> prefix = {"--no-pager", "--literal-pathspecs"};
  for (const auto& entry : kPinnedGitConfig) {
    prefix.emplace_back("-c");
    prefix.push_back(std::string(entry.key) + "=" + std::string(entry.value));
  }
  const std::string hooks = common::text::to_valid_utf8_lossy(hooks_folder.string());
  prefix.emplace_back("-c");
  prefix.push_back("core.hooksPath=" + hooks);
  prefix.emplace_back("-c");
  prefix.push_back("init.templateDir=" + hooks);
  return prefix;
}

// The credentials are used only when both connection and remote_url are given. The service is held
// by reference and must outlive the task. A non-zero exit code comes back as a failure carrying
// the redacted error stream.
Task<GitResult<GitCommandRun>> run_git_command(GitService& service, fs::path folder, std::vector<std::string> arguments,
                                              std::optional<ProviderConnection> connection,
                                              std::optional<std::string> remote_url,
                                              common::async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(GitError::cancelled());
  const auto& parts = service.parts;
  auto there = co_await parts.file_system->inspect_path(folder);
  if (!there) co_return std::unexpected(there.error());
  // Two different cases: a failed lookup was returned above as its own error, while a folder that
  // is simply not there gets the project text.
  if (!*there) co_return git_failure(kProjectFolderUnavailableText);
  if (auto made = co_await parts.file_system->create_support_dir(parts.hooks_folder); !made) {
    co_return std::unexpected(made.error());
  }
  if (auto resolved = co_await parts.file_system->canonicalize_path(parts.hooks_folder); !resolved) {
    co_return std::unexpected(resolved.error());
  }

  GitProcessRequest request;
  request.environment = git_child_environment();
  SecretList secrets;
  int config_count = 5;
  if (connection && remote_url) {
    auto token = co_await parts.credentials->read_token(connection->id);
    if (!token) co_return std::unexpected(token.error());
    if (!*token) co_return git_failure(kConfigureProviderText);
    WipedText held(std::move(**token));
    // Moving a short string copies its characters, so the source is wiped as well.
    common::crypto::wipe_string(**token);
    WipedText header(git_https_authorization(*connection, held.text));
    WipedText base;
    // The part after "Basic " is kept as a secret of its own, since it may turn up without the
    // scheme. For other schemes it stays empty and is skipped in redaction.
    if (header.text.size() >= 6 && header.text.starts_with("Basic ")) base.text = header.text.substr(6);
    auto url = check_repository_url(*remote_url, *connection, parts.web_hosts);
    if (!url) co_return std::unexpected(url.error());
    // Git sends the header only for addresses under this one. The environment keeps the token out
    // of the argument list, where other processes could read it.
    request.environment.set("GIT_CONFIG_KEY_5", "http." + *url + ".extraHeader");
    WipedText value("Authorization: " + header.text);
    request.environment.set("GIT_CONFIG_VALUE_5", std::move(value.text));
    // Git reads the entries numbered 0 to count - 1, so entry 5 takes effect only with a count of
    // 6.
    config_count = 6;
    secrets.add(std::move(held.text));
    secrets.add(std::move(header.text));
    secrets.add(std::move(base.text));
  }
  request.environment.set("GIT_CONFIG_COUNT", std::to_string(config_count));

  request.program = parts.program;
  request.arguments = git_command_prefix(parts.hooks_folder);
  for (auto& argument : arguments) request.arguments.push_back(std::move(argument));
  request.working_folder = std::move(folder);
  request.time_limit = kGitCommandTimeLimit;
  request.output_limit = kGitStreamLimit;
  auto ran = co_await parts.process_runner->run(std::move(request), std::move(cancel));
  if (!ran) co_return std::unexpected(ran.error());
  // Too much output fails the run, whatever its exit code, rather than passing on a partial text.
  // Exactly the limit is still accepted.
  if (ran->stdout_bytes.size() > kGitStreamLimit || ran->stderr_bytes.size() > kGitStreamLimit) {
    co_return git_failure(kOutputLimitText);
  }
  GitCommandOutput shown = shown_output(*ran, secrets.all());
  // Only a run that talked to a remote can have echoed its secrets.
  if (!secrets.all().empty()) common::crypto::wipe_string(ran->stderr_bytes);
  if (ran->exit_code != 0) {
    if (!secrets.all().empty()) common::crypto::wipe_string(ran->stdout_bytes);
    co_return git_failure(std::move(shown.stderr_text));
  }
  GitCommandRun run{std::move(shown), {}};
  // Unredacted output is handed on only from a run without credentials; otherwise raw_stdout stays
  // empty and the bytes are wiped.
  if (secrets.all().empty()) {
    run.raw_stdout = std::move(ran->stdout_bytes);
  } else {
    common::crypto::wipe_string(ran->stdout_bytes);
  }
  co_return run;
}

// The form without a limit. Line breaks become single spaces too, so text that is to be read line
// by line must be split before this.
void redact_git_output(std::string& text, const std::vector<std::string>& secrets) {
  replace_secrets(text, secrets);
  text = joined_words(text, std::string::npos);
}

std::string redact_and_cut_git_output(std::string text, const std::vector<std::string>& secrets, std::size_t cap) {
  // Secrets go before the cut: a cut through the middle of one would leave a piece that no longer
  // matches.
  replace_secrets(text, secrets);
  // Only what can be shown is joined: past the cap every word is cut anyway.
  std::string shown = truncate_git_output(joined_words(text, cap), cap);
  // The text can still hold credentials inside https addresses, which were dropped only from the
  // joined copy.
  common::crypto::wipe_string(text);
  return shown;
}

// Lines are trimmed and blank ones dropped: "a\r\n\n b " gives "a" and "b". A success therefore
// holds at least one line, and callers may take the first without checking. With none, the failure
// speaks of a missing address, so this suits listings of remote addresses.
GitResult<std::vector<std::string>> nonempty_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::text::trim(line);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  if (lines.empty()) return git_failure(kNoProviderUrlText);
  return lines;
}

// A value that is no object, a missing member and one that is not a string all give an empty text,
// which callers can't tell from a member that is really empty.
std::string json_text_field(const boost::json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (!object) return {};
  const auto* member = object->if_contains(name);
  if (!member || !member->is_string()) return {};
  return std::string(member->get_string());
}

}  // namespace brackmoor::git
