// One corner of one pyramid level.
//
// A plain value of four 32-bit fields, copied freely; vectors of it are the
// working lists of every corner stage. x and y are in the pixel grid of the
// corner's own level (whole numbers when they come from the detector).
#ifndef ORBWEAVE_VISION_DETECTED_CORNER_H
#define ORBWEAVE_VISION_DETECTED_CORNER_H

namespace SIFT {

struct DetectedCorner {
  DetectedCorner() : x(0), y(0), level(0), score(0) {}
  DetectedCorner(float x_, float y_, int level_, float score_) : x(x_), y(y_), level(level_), score(score_) {}

  float x;
  float y;
  int level;
  // 0 as proposed by the segment test, the FAST score after suppression, the
  // ranking measure after the pyramid's structure-tensor filter.
  float score;
};

// Orders corners by descending score (ties in no particular order): the order of
// the pyramid's ranked lists. A function object, so that the sorts inline it.
struct DescendingScore {
  bool operator()(const DetectedCorner& a, const DetectedCorner& b) const { return a.score > b.score; }
};

}  // namespace SIFT

#endif  // ORBWEAVE_VISION_DETECTED_CORNER_H
