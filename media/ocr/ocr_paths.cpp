// The checks made once at start: the private image folder, and the packaged
// program with its English language data. Every path is taken in its
// canonical form, so a link that leads out of the resource root is caught by
// the same containment check as a path that was outside from the start.
#include "common/os/files.h"
#include "media/ocr/ocr_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brackmoor::media {

namespace fs = std::filesystem;
using common::CoreError;
using common::Result;

namespace {

// One fixed text for each refusal. None of them contains the path concerned.
constexpr const char* kRootsNotAbsoluteText = "OCR roots must use absolute paths.";
constexpr const char* kResourcesUnavailableText = "Packaged OCR resources are unavailable.";
constexpr const char* kImageRootUnavailableText = "Normalized OCR image root is unavailable.";
constexpr const char* kRootsIncompleteText = "Packaged OCR roots are incomplete.";
constexpr const char* kExecutableUnavailableText = "Packaged OCR executable is unavailable.";
constexpr const char* kLanguageDataUnavailableText = "Packaged OCR language data is unavailable.";
constexpr const char* kModelUnavailableText = "Packaged English OCR model is unavailable.";
constexpr const char* kResourcesIncompleteText = "Packaged English OCR resources are incomplete.";
constexpr const char* kImageNotAbsoluteText = "OCR image path must be absolute.";
constexpr const char* kImageUnavailableText = "Normalized OCR image is unavailable.";
constexpr const char* kImageOutsideText = "OCR image must be inside the private normalized-image root.";

// Resolves every link and ".." and needs the path to exist. A missing entry, a loop of links or a
// folder that may not be searched all give an empty result instead of an exception.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// An error while asking, such as a missing file, counts as "no", as it does in is_folder.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

/// Whether `path` is `root` or below it, by whole components.
bool is_within(const fs::path& root, const fs::path& path) {
  // Works only on canonical paths, since ".." is compared like any other name. For the root
  // /opt/res, the path /opt/res-old/x differs at the second name and is outside, although a
  // comparison of plain text would find the prefix. A path shorter than the root ends the
  // comparison early and is outside too, while the root itself counts as within.
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

}  // namespace

Result<fs::path> prepare_ocr_image_root(const fs::path& data_root) {
  std::error_code error;
  // The data root must already exist: mkdir below makes a single level.
  const fs::path data = fs::canonical(data_root, error);
  if (error) return std::unexpected(CoreError::storage(common::os::describe_error(error)));
  fs::path images = data / "images";
  // Private from the start: the converted pictures and their records are
  // the user's chat content.
  if (::mkdir(images.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(CoreError::storage(common::os::describe_errno(errno)));
  }
  // mkdir reports EEXIST for anything of that name, a file or a link as well as the folder of an
  // earlier start, so what is there has to be looked at before it is used.
  const auto kind = common::os::entry_kind(images);
  if (!kind) return std::unexpected(CoreError::storage(common::os::describe_error(kind.error())));
  if (*kind != common::os::EntryKind::Directory) {
    return std::unexpected(CoreError::invalid(std::string(kImageStorageNotPrivateText)));
  }
  return images;
}

// Each step builds on the canonical result of the one before, so the order decides which text is
// given when several things are missing. The model, for example, is looked for below the resolved
// "tessdata".
Result<OcrPaths> locate_ocr_resources(const fs::path& resource_root, const fs::path& image_root) {
  const auto refuse = [](const char* text) { return std::unexpected(CoreError::invalid(text)); };
  if (!resource_root.is_absolute() || !image_root.is_absolute()) return refuse(kRootsNotAbsoluteText);
  const auto resources = canonical_or_none(resource_root);
  if (!resources) return refuse(kResourcesUnavailableText);
  const auto images = canonical_or_none(image_root);
  if (!images) return refuse(kImageRootUnavailableText);
  if (!is_folder(*resources) || !is_folder(*images)) return refuse(kRootsIncompleteText);
  const auto executable = canonical_or_none(*resources / "bin" / "tesseract");
  if (!executable) return refuse(kExecutableUnavailableText);
  const auto tessdata = canonical_or_none(*resources / "tessdata");
  if (!tessdata) return refuse(kLanguageDataUnavailableText);
  const auto model = canonical_or_none(*tessdata / "eng.traineddata");
  if (!model) return refuse(kModelUnavailableText);
  // Existence alone is not enough. If "tessdata" were a link to /usr/share/tessdata, every step
  // above could succeed, but the resolved folder is outside the resources and is refused here.
  const bool complete = is_file(*executable) && is_folder(*tessdata) && is_file(*model) &&
                        is_within(*resources, *executable) && is_within(*resources, *tessdata) &&
                        is_within(*resources, *model);
  if (!complete) return refuse(kResourcesIncompleteText);
  // Returns the resolved paths that were checked, not the spellings that were passed in.
  return OcrPaths{.executable = *executable, .tessdata = *tessdata, .image_root = *images};
}

// `image_root` is compared as given and so must be canonical already, like the one in OcrPaths.
// With the root /data/images, the image /data/images/../x.png resolves to /data/x.png and is
// refused. A folder inside the root gets the same refusal.
Result<fs::path> check_ocr_image(const fs::path& image, const fs::path& image_root) {
  if (!image.is_absolute()) return std::unexpected(CoreError::invalid(kImageNotAbsoluteText));
  auto canonical = canonical_or_none(image);
  if (!canonical) return std::unexpected(CoreError::invalid(kImageUnavailableText));
  if (!is_file(*canonical) || !is_within(image_root, *canonical)) {
    return std::unexpected(CoreError::invalid(kImageOutsideText));
  }
  return std::move(*canonical);
}

// The image folder comes first because locate_ocr_resources needs it to exist. It therefore stays
// behind even when the packaged resources are then refused.
Result<OcrPaths> prepare_ocr_paths(const fs::path& resource_root, const fs::path& data_root) {
  auto images = prepare_ocr_image_root(data_root);
  if (!images) return std::unexpected(images.error());
  return locate_ocr_resources(resource_root, *images);
}

}  // namespace brackmoor::media
