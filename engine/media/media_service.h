// The media service: the chat image store, the text attachments and the
// text recognition they share, opened once by the media unit.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>

namespace brackmoor::media {
class ImageStore;
class OcrRunner;
class TextAttachmentStore;
}  // namespace brackmoor::media

// The names the media unit's headers use, as the engine's other headers
// give them.
namespace brackmoor::engine::media_unit {
namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;
using common::async::Task;

/// Provided by the media unit, by this type.
struct MediaService {
  std::shared_ptr<media::ImageStore> images;
  std::shared_ptr<media::TextAttachmentStore> attachments;
  std::shared_ptr<media::OcrRunner> ocr;
  /// Whether the app is locked right now.
  std::function<bool()> app_locked;
};

}  // namespace brackmoor::engine::media_unit
