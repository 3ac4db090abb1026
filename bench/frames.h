// The benchmark frame set: grey camera frames at the three sizes that phones
// deliver, of two kinds. Photo frames show the room papered with natural
// photographs (tools/scene/photo_room.h) and give the candidate counts of real
// scenes; procedural frames are the procedural texture of tools/scene/texture.h
// filling the whole frame, which gives about a third of those candidates.
//
// Frames are rendered once per process and kept.
#ifndef ORBWEAVE_BENCH_FRAMES_H
#define ORBWEAVE_BENCH_FRAMES_H

#include <string>
#include <vector>

#include "vision/image.h"

namespace bench {

enum class FrameKind { photo, procedural };

struct FrameFormat {
  FrameKind kind;
  int width, height;
  // "photo/640x480", "procedural/1920x1080": the suffix of benchmark names.
  std::string name() const;
};

// 640x480, 1280x720 and 1920x1080 photo frames, then the same sizes procedural.
const std::vector<FrameFormat>& frame_set();

const vision::Image<unsigned char>& frame(const FrameFormat& format);

}  // namespace bench

#endif  // ORBWEAVE_BENCH_FRAMES_H
