// The file icon helper: the file's icon as GIO names it, looked up in an
// icon theme of our own at 32 pixels and returned as a PNG. Helper modes
// run without a display, so the theme is built without a screen.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <boost/json/value.hpp>

#include <cstdlib>

#include "common/image/png_encoder.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "shell/helpers/helper_frame.h"

namespace brackmoor::shell {

namespace file_icon_detail {

constexpr std::size_t kFileIconRequestLimit = 16'000;
// Chosen so that the reply fits the bound below: base64 turns 3 bytes into 4 characters, so
// 2,999,904 bytes become 3,999,872, and the {"data":""} around them adds 11, giving 3,999,883.
// Raising one bound means checking the other.
constexpr std::uint64_t kMaxIconPngBytes = 2'999'904;
constexpr std::size_t kMaxIconReplyBytes = 3'999'999;
constexpr int kIconPixels = 32;
constexpr const char* kIconThemeName = "Adwaita";

constexpr const char* kInvalidIconRequestText = "Invalid icon request";
constexpr const char* kMissingIconPathText = "Missing icon path";
constexpr const char* kNoIconText = "No icon";
constexpr const char* kIconRenderingFailedText = "Icon rendering failed";
constexpr const char* kNoIconPixelsText = "Icon rendering produced no pixels";
constexpr const char* kIconTooLargeText = "Icon too large";

/// Drops a GObject reference at the end of a scope.
template <class T>
struct GRef {
  // Takes over one reference, or null for none. Keep it as a local and do not copy it: each copy
  // would drop the same reference again.
  T* object = nullptr;
  ~GRef() {
    if (object != nullptr) g_object_unref(object);
  }
};

/// The usable "path" of the request, or the message.
std::expected<std::string, std::string> icon_path(std::string_view request) {
  auto parsed = common::json::parse(request);
  if (!parsed) return std::unexpected(kInvalidIconRequestText);
  // Each step passes a null on, so a request that is not an object, has no "path" or has one that
  // is not a string ends in the same message as an empty path.
  const auto* object = parsed->if_object();
  const auto* path = object != nullptr ? object->if_contains("path") : nullptr;
  const auto* text = path != nullptr ? path->if_string() : nullptr;
  if (text == nullptr || text->empty() || std::string_view(*text).find('\0') != std::string_view::npos) {
    return std::unexpected(kMissingIconPathText);
  }
  return std::string(*text);
}

/// The icon's 32 × 32 straight-alpha RGBA pixels.
std::expected<std::vector<std::uint8_t>, std::string> render_file_icon(const std::string& path) {
  GRef<GFile> file{g_file_new_for_path(path.c_str())};
  GRef<GFileInfo> info{g_file_query_info(file.object, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE,
                                         nullptr, nullptr)};
  // The icon is borrowed from the file information, so that must stay alive until the theme lookup
  // is done. A failed query leaves it null and is answered like a file without an icon.
  GIcon* icon = info.object != nullptr ? g_file_info_get_icon(info.object) : nullptr;
  if (icon == nullptr) return std::unexpected(kNoIconText);

  GRef<GtkIconTheme> theme{gtk_icon_theme_new()};
  gtk_icon_theme_set_custom_theme(theme.object, kIconThemeName);
  GRef<GtkIconInfo> found{gtk_icon_theme_lookup_by_gicon(theme.object, icon, kIconPixels,
                                                         GTK_ICON_LOOKUP_FORCE_SIZE)};
  if (found.object == nullptr) return std::unexpected(kNoIconText);
  GRef<GdkPixbuf> loaded{gtk_icon_info_load_icon(found.object, nullptr)};
  if (loaded.object == nullptr) return std::unexpected(kIconRenderingFailedText);
  GRef<GdkPixbuf> sized;
  // Borrows from whichever of the two holders has the final image; both outlive the copy loop.
  GdkPixbuf* pixbuf = loaded.object;
  // The size is checked although the lookup forces it, because the loop below reads exactly 32
  // rows of 32 pixels.
  if (gdk_pixbuf_get_width(pixbuf) != kIconPixels || gdk_pixbuf_get_height(pixbuf) != kIconPixels) {
    sized.object = gdk_pixbuf_scale_simple(pixbuf, kIconPixels, kIconPixels, GDK_INTERP_BILINEAR);
    if (sized.object == nullptr) return std::unexpected(kIconRenderingFailedText);
    pixbuf = sized.object;
  }
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    return std::unexpected(kIconRenderingFailedText);
  }
  // GdkPixbuf keeps straight alpha: the pixels go out as they are.
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* source = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> pixels(std::size_t{kIconPixels} * kIconPixels * 4);
  for (int y = 0; y < kIconPixels; ++y) {
    for (int x = 0; x < kIconPixels; ++x) {
      // Rows are found by stride, since they may be padded, and pixels by channel count. With 3
      // channels and a stride of 96, x = 2, y = 1 reads from byte 96 + 6 = 102 and writes to byte
      // (32 + 2) * 4 = 136.
      const guint8* p = source + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
      std::uint8_t* out = pixels.data() + (static_cast<std::size_t>(y) * kIconPixels + x) * 4;
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out[3] = alpha ? p[3] : 255;
    }
  }
  return pixels;
}

}  // namespace file_icon_detail

// Standard output is touched only by the last step, so each earlier failure leaves it empty and
// gives one line on standard error with status 1. The variable is set before the first GIO call
// because GIO picks its file system implementation once, on first use.
int run_file_icon_helper() {
  using namespace file_icon_detail;
  // Local files only: no virtual file system daemons over D-Bus.
  ::setenv("GIO_USE_VFS", "local", 1);
  auto request = read_limited_stdin(kFileIconRequestLimit);
  if (!request) return fail(request.error());
  auto path = icon_path(*request);
  if (!path) return fail(path.error());
  auto pixels = render_file_icon(*path);
  if (!pixels) return fail(pixels.error());
  bool visible = false;
  // Looks at the alpha bytes alone, 3, 7, 11 and so on, and stops at the first that is not zero; a
  // fully transparent icon is reported as a failure.
  for (std::size_t i = 3; i < pixels->size() && !visible; i += 4) visible = (*pixels)[i] != 0;
  if (!visible) return fail(kNoIconPixelsText);
  auto png = common::image::encode_png_limited(*pixels, kIconPixels, kIconPixels, kMaxIconPngBytes);
  if (!png) return fail(png.error());
  boost::json::object reply;
  reply["data"] = common::text::base64_encode(std::span<const std::uint8_t>(*png));
  const std::string text = common::json::to_string(reply);
  if (text.size() > kMaxIconReplyBytes) return fail(kIconTooLargeText);
  if (auto written = write_reply(text); !written) return fail(written.error());
  return 0;
}

}  // namespace brackmoor::shell
