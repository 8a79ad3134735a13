#include "shell/app/scheme_body_stream.h"

#include <gio/gio.h>

#include <algorithm>

namespace brackmoor::shell {

namespace scheme_body_stream_detail {

// A GMemoryInputStream whose reads are capped. The memory stream's
// non-blocking reads, which the web view's asynchronous reads use, go
// through the class's read as well.
struct BodyStream {
  GMemoryInputStream parent;
};
struct BodyStreamClass {
  GMemoryInputStreamClass parent_class;
};

G_DEFINE_TYPE(BodyStream, body_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                        GError** error) {
  return G_INPUT_STREAM_CLASS(body_stream_parent_class)
      ->read_fn(stream, buffer, std::min<gsize>(count, kSchemeBodyReadBytes), cancellable, error);
}

void body_stream_class_init(BodyStreamClass* type) { G_INPUT_STREAM_CLASS(type)->read_fn = body_stream_read; }

void body_stream_init(BodyStream*) {}

}  // namespace scheme_body_stream_detail

GInputStream* new_scheme_body_stream(GBytes* bytes) {
  using namespace scheme_body_stream_detail;
  auto* stream = static_cast<GInputStream*>(g_object_new(body_stream_get_type(), nullptr));
  g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
  return stream;
}

}  // namespace brackmoor::shell
