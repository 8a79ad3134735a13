/*
 * Builds the shell's dialog requests, sends them and reads the answers. A builder such as
 * pick_files_dialog fills a DialogRequest, show_dialog moves it into a host request, and the
 * reader for that action turns the answer into a ready reply, a chosen path or an error. The
 * readers go through small lookup helpers that yield null or nullopt for a missing or mistyped
 * member, so an answer of unexpected shape ends in a defined result. No state is kept between the
 * steps.
 */
#include "engine/pickers/file_dialogs.h"

#include "engine/link/host_requests.h"
#include "services/lock/app_lock.h"

#include <boost/json/string.hpp>

#include <filesystem>
#include <initializer_list>
#include <utility>

namespace brackmoor::engine::pickers_unit {

namespace file_dialogs_detail {

bj::array text_array(std::initializer_list<std::string_view> texts) {
  bj::array array;
  for (std::string_view text : texts) array.emplace_back(bj::string(text));
  return array;
}

// The shell takes a list of filters, so even a single one is wrapped in an array: "CSV" with
// {"csv"} becomes [{"name": "CSV", "extensions": ["csv"]}].
bj::array one_filter(std::string_view name, std::initializer_list<std::string_view> extensions) {
  bj::object filter;
  filter["name"] = name;
  filter["extensions"] = text_array(extensions);
  bj::array filters;
  filters.emplace_back(std::move(filter));
  return filters;
}

DialogRequest open_dialog(std::initializer_list<std::string_view> properties) {
  DialogRequest request{kDialogOpenMethod, {}};
  request.options["properties"] = text_array(properties);
  return request;
}

// Starts from the shorter overload, so `properties` is inserted before `filters`; the JSON object
// keeps insertion order.
DialogRequest open_dialog(std::initializer_list<std::string_view> properties, std::string_view filter_name,
                          std::initializer_list<std::string_view> extensions) {
  DialogRequest request = open_dialog(properties);
  request.options["filters"] = one_filter(filter_name, extensions);
  return request;
}

// The views are copied into JSON strings here, so a caller may pass a path held in a local string,
// as review_report_dialog does.
DialogRequest save_dialog(std::string_view title, std::string_view default_path, std::string_view filter_name,
                          std::initializer_list<std::string_view> extensions) {
  DialogRequest request{kDialogSaveMethod, {}};
  request.options["title"] = title;
  request.options["defaultPath"] = default_path;
  request.options["filters"] = one_filter(filter_name, extensions);
  return request;
}

// Gives null both when the answer is no object and when the key is absent. The pointer leads into
// `answer` and is valid only while that value lives unchanged.
const bj::value* answer_member(const bj::value& answer, std::string_view key) {
  const bj::object* members = answer.if_object();
  return members == nullptr ? nullptr : members->if_contains(key);
}

/// The first element of `key` when that is a non-empty array.
const bj::value* first_element(const bj::value& answer, std::string_view key) {
  const bj::value* member = answer_member(answer, key);
  // The checks must run in this order: get_array needs an array, and front() on an empty one is
  // undefined. {"filePaths": ["/a", "/b"]} yields "/a".
  if (member == nullptr || !member->is_array() || member->get_array().empty()) return nullptr;
  return &member->get_array().front();
}

// Accepts null so that the result of answer_member or first_element can be passed straight in; an
// absent value and a non-text one both come back as nullopt.
std::optional<std::string> text_of(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

DialogReply export_cancelled() { return DialogReply{bj::object{{"cancelled", true}}}; }

}  // namespace file_dialogs_detail

DialogRequest pick_files_dialog() { return file_dialogs_detail::open_dialog({"openFile", "multiSelections"}); }

DialogRequest pick_images_dialog() {
  return file_dialogs_detail::open_dialog({"openFile", "multiSelections"}, "Images", {"png", "jpg", "jpeg", "webp"});
}

DialogRequest pick_avatar_dialog() {
  return file_dialogs_detail::open_dialog({"openFile"}, "Profile picture", {"png", "jpg", "jpeg", "webp"});
}

DialogRequest pick_markdown_dialog() {
  return file_dialogs_detail::open_dialog({"openFile"}, "Markdown", {"md", "markdown", "txt"});
}

DialogRequest pick_directory_dialog() { return file_dialogs_detail::open_dialog({"openDirectory", "createDirectory"}); }

DialogRequest usage_csv_dialog() {
  return file_dialogs_detail::save_dialog("Export project usage as CSV", "Wrenhollow-usage.csv", "CSV", {"csv"});
}

DialogRequest usage_pdf_dialog() {
  return file_dialogs_detail::save_dialog("Save project usage as PDF", "Wrenhollow-usage.pdf", "PDF", {"pdf"});
}

// For the folder "/work/app" and the ref "v2" the dialog proposes "/work/app/v2-review.md";
// without a ref it is "/work/app/project-review.md".
DialogRequest review_report_dialog(std::string_view project_folder, std::optional<std::string_view> ref) {
  std::string name(ref.value_or("project"));
  name += "-review.md";
  const std::string path = (std::filesystem::path(project_folder) / name).string();
  return file_dialogs_detail::save_dialog("Export review report", path, "Markdown report", {"md"});
}

// The arguments are taken by value and moved on, so the wait for the user does not rest on
// references into the caller.
Task<Result<bj::value>> show_dialog(DesktopLinkPtr link, DialogRequest request, core::CancelHandle scope) {
  bj::value options(std::move(request.options));
  co_return co_await send_host_request(std::move(link), std::move(request.method), std::move(options),
                                       std::move(scope));
}

// An answer that is no object counts as not cancelled, so read_open_files_answer goes on to report
// the missing paths as an error.
bool dialog_canceled(const bj::value& answer) {
  const bj::value* canceled = file_dialogs_detail::answer_member(answer, "canceled");
  return canceled != nullptr && canceled->is_bool() && canceled->get_bool();
}

// The lock is asked first, so a request that is both locked out and cancelled reports the lock.
Status recheck_after_dialog(const services::PrivacyLock& lock, const core::CancelHandle& scope) {
  if (auto unlocked = services::ensure_unlocked(lock); !unlocked) {
    return std::unexpected(CoreError::service(std::move(unlocked.error())));
  }
  return core::ensure_not_cancelled(scope);
}

Result<DialogReading<bj::array>> read_open_files_answer(const bj::value& answer, const services::PrivacyLock& lock,
                                                        const core::CancelHandle& scope) {
  // Comes before the cancellation is read, so a dialog dismissed while the app is locked gives the
  // lock error and not an empty list.
  if (auto allowed = recheck_after_dialog(lock, scope); !allowed) return std::unexpected(std::move(allowed.error()));
  if (dialog_canceled(answer)) return DialogReply{bj::array()};
  const bj::value* paths = file_dialogs_detail::answer_member(answer, "filePaths");
  if (paths == nullptr || !paths->is_array()) return std::unexpected(CoreError::invalid(kNoFilesSelectedText));
  return paths->get_array();
}

Result<DialogReading<std::string>> read_open_file_answer(const bj::value& answer, const services::PrivacyLock& lock,
                                                         const core::CancelHandle& scope) {
  if (auto allowed = recheck_after_dialog(lock, scope); !allowed) return std::unexpected(std::move(allowed.error()));
  if (dialog_canceled(answer)) return DialogReply{nullptr};
  auto path = file_dialogs_detail::text_of(file_dialogs_detail::first_element(answer, "filePaths"));
  if (!path) return std::unexpected(CoreError::invalid(kNoFileSelectedText));
  return std::move(*path);
}

// A dismissed dialog needs no check of its own: {"canceled": true, "filePaths": []} has no first
// element and gives null.
bj::value read_directory_answer(const bj::value& answer) {
  const bj::value* first = file_dialogs_detail::first_element(answer, "filePaths");
  return first == nullptr ? bj::value(nullptr) : *first;
}

// "canceled" is not read: a text path wins whatever that flag says, and an answer without one
// counts as cancelled. {"paths": ["/t/u.csv"]} yields "/t/u.csv" through the fallback.
DialogReading<std::string> read_usage_csv_answer(const bj::value& answer) {
  using namespace file_dialogs_detail;
  if (auto path = text_of(answer_member(answer, "filePath"))) return std::move(*path);
  if (auto path = text_of(first_element(answer, "paths"))) return std::move(*path);
  return export_cancelled();
}

// Has no fallback to "paths", so the same answer that gives the CSV reader a path is read as
// cancelled here.
DialogReading<std::string> read_usage_pdf_answer(const bj::value& answer) {
  using namespace file_dialogs_detail;
  if (auto path = text_of(answer_member(answer, "filePath"))) return std::move(*path);
  return export_cancelled();
}

Result<DialogReading<std::string>> read_review_report_answer(const bj::value& answer,
                                                             const services::PrivacyLock& lock,
                                                             const core::CancelHandle& scope) {
  using namespace file_dialogs_detail;
  if (auto allowed = recheck_after_dialog(lock, scope); !allowed) return std::unexpected(std::move(allowed.error()));
  if (dialog_canceled(answer)) return export_cancelled();
  auto path = text_of(answer_member(answer, "filePath"));
  // Unlike the usage readers, a missing path without a cancellation is an error here and not a
  // quiet {"cancelled": true}.
  if (!path) return std::unexpected(CoreError::invalid(kNoExportLocationText));
  return std::move(*path);
}

}  // namespace brackmoor::engine::pickers_unit
