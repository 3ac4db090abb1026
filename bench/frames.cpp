/*
 * Renders the grey test frames on demand and hands them out by format. A frame is drawn on the
 * first request for its kind and size and then kept for the life of the process, so callers share
 * one image and should ask for it before a timed loop starts.
 */
#include "bench/frames.h"

#include <map>
#include <memory>
#include <tuple>

#include "tools/scene/photo_room.h"
#include "tools/scene/texture.h"

namespace bench {

std::string FrameFormat::name() const {
  return std::string(kind == FrameKind::photo ? "photo/" : "procedural/") + std::to_string(width) + "x" +
         std::to_string(height);
}

const std::vector<FrameFormat>& frame_set() {
  static const std::vector<FrameFormat> formats = {
      {FrameKind::photo, 640, 480},      {FrameKind::photo, 1280, 720},      {FrameKind::photo, 1920, 1080},
      {FrameKind::procedural, 640, 480}, {FrameKind::procedural, 1280, 720}, {FrameKind::procedural, 1920, 1080}};
  return formats;
}

const vision::Image<unsigned char>& frame(const FrameFormat& format) {
  typedef std::tuple<int, int, int> Key;
  static std::map<Key, support::TexturePtr> frames;
  // Indexing inserts a null pointer for a new key, which marks the frame as not yet rendered; the
  // reference lets the assignments below fill the map entry itself.
  support::TexturePtr& frame = frames[Key(static_cast<int>(format.kind), format.width, format.height)];
  if (!frame) {
    if (format.kind == FrameKind::photo) {
      frame = support::render_photo_room(format.width, format.height);
    } else {
      frame = support::make_texture(format.width, format.height, 42);
    }
  }
  return *frame;
}

}  // namespace bench
