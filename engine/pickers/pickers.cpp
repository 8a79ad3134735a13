/*
 * Runs each picker as one coroutine that shows a dialog, reads its answer and turns the choice
 * into a host action reply. The Markdown and avatar pickers share pick_one_file, where the
 * answer's reader is given the privacy lock and the scope before the file is read on the blocking
 * pool; the folder picker reads no file. A failed step ends the picker with that step's error, and
 * a cancelled dialog ends it with an ordinary reply.
 */
#include "engine/pickers/pickers.h"

#include "common/text/base64.h"
#include "common/text/text.h"
#include "engine/pickers/file_dialogs.h"
#include "engine/pickers/file_transfer.h"

#include <array>
#include <utility>
#include <variant>

namespace brackmoor::engine::pickers_unit {

namespace pickers_detail {

struct PictureExtension {
  std::string_view extension;
  std::string_view subtype;
};

// The extensions stand in lower case because picture_subtype lowers the name's own before
// comparing; an upper-case entry would match nothing.
constexpr std::array<PictureExtension, 4> kPictureExtensions{{
    {"png", "png"},
    {"jpg", "jpeg"},
    {"jpeg", "jpeg"},
    {"webp", "webp"},
}};

// "/a/b.png" gives "b.png", "b.png" gives itself and "/a/" gives an empty view. The view points
// into `path` and must not outlive it.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

core::HostActionOutcome reply(bj::value value) { return core::HostActionOutcome{std::move(value), {}}; }

/// The dialog of a one-file picker up to the chosen file's bytes: the
/// immediate reply when nothing was chosen, else the path and its bytes.
struct PickedFile {
  std::string path;
  std::string bytes;
};

// `services` and `scope` are references used after the waits, so the caller keeps both alive until
// the task ends; the pickers do so by awaiting it from the coroutine that owns them.
Task<Result<DialogReading<PickedFile>>> pick_one_file(PickerServices& services, DialogRequest dialog,
                                                     const core::CancelHandle& scope, std::uint64_t limit) {
  auto answer = co_await show_dialog(services.link, std::move(dialog), scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto reading = read_open_file_answer(*answer, *services.privacy_lock, scope);
  if (!reading) co_return std::unexpected(std::move(reading.error()));
  if (auto* immediate = std::get_if<DialogReply>(&*reading)) co_return std::move(*immediate);
  std::string path = std::get<std::string>(std::move(*reading));
  // The path is copied into the import because it is also part of the result: the callers take the
  // file's name or extension from it.
  auto bytes = co_await run_file_import(*services.blocking_pool, path, scope, limit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return PickedFile{std::move(path), std::move(*bytes)};
}

}  // namespace pickers_detail

std::optional<std::string_view> picture_subtype(std::string_view path) {
  const std::string_view name = pickers_detail::last_component(path);
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 starts a hidden file's name, so ".png" has no extension. "Photo.JPG" has its
  // dot at 5 and goes on as "jpg", which the table answers with "jpeg".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = common::text::ascii_lowered(name.substr(dot + 1));
  for (const auto& known : pickers_detail::kPictureExtensions) {
    if (known.extension == extension) return known.subtype;
  }
  return std::nullopt;
}

std::string markdown_file_name(std::string_view path) {
  const std::string_view name = pickers_detail::last_component(path);
  if (name.empty() || !common::text::is_valid_utf8(name)) return kFallbackMarkdownName;
  return std::string(name);
}

Task<Result<core::HostActionOutcome>> pick_directory_action(PickerServices services, core::HostActionContext context) {
  DialogRequest dialog = pick_directory_dialog();
  auto answer = co_await show_dialog(services.link, std::move(dialog), context.scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return pickers_detail::reply(read_directory_answer(*answer));
}

Task<Result<core::HostActionOutcome>> pick_markdown_action(PickerServices services, core::HostActionContext context) {
  DialogRequest dialog = pick_markdown_dialog();
  auto picked = co_await pickers_detail::pick_one_file(services, std::move(dialog), context.scope, kMarkdownFileLimit);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  if (auto* immediate = std::get_if<DialogReply>(&*picked)) co_return pickers_detail::reply(std::move(immediate->value));
  auto& file = std::get<pickers_detail::PickedFile>(*picked);
  std::string name = markdown_file_name(file.path);
  // Bytes that are not UTF-8 are refused rather than repaired, since they are to go into a JSON
  // string, which holds Unicode text.
  if (!common::text::is_valid_utf8(file.bytes)) co_return std::unexpected(CoreError::invalid(kChooseUtf8MarkdownText));
  bj::object markdown;
  markdown["name"] = std::move(name);
  markdown["content"] = std::move(file.bytes);
  co_return pickers_detail::reply(std::move(markdown));
}

Task<Result<core::HostActionOutcome>> pick_avatar_action(PickerServices services, core::HostActionContext context) {
  DialogRequest dialog = pick_avatar_dialog();
  auto picked = co_await pickers_detail::pick_one_file(services, std::move(dialog), context.scope, kAvatarFileLimit);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  if (auto* immediate = std::get_if<DialogReply>(&*picked)) co_return pickers_detail::reply(std::move(immediate->value));
  auto& file = std::get<pickers_detail::PickedFile>(*picked);
  const auto subtype = picture_subtype(file.path);
  if (!subtype) co_return std::unexpected(CoreError::invalid(kChoosePictureText));
  std::string data_url = "data:image/";
  data_url += *subtype;
  data_url += ";base64,";
  data_url += common::text::base64_encode(std::string_view(file.bytes));
  // The raw bytes are dropped before the wait, so up to 15,000,000 of them do not lie beside their
  // base64 text of up to 20,000,000 characters while the picture is prepared.
  file.bytes.clear();
  file.bytes.shrink_to_fit();
  auto prepared = co_await services.prepare_profile_picture(std::move(data_url), context.scope);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return pickers_detail::reply(bj::value(std::move(*prepared)));
}

}  // namespace brackmoor::engine::pickers_unit
