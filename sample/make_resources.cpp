// orbweave_sample_resources FOLDER: draws the sample's images into FOLDER, so
// that no binary file needs to live in the repository: the logo, the two point
// sprites and the "Hello World" label, lettered with a few hand-made glyphs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "png_file.h"
#include "resource_names.h"

namespace {

// Channels run from 0 to 255, unlike alpha, which is passed separately and runs from 0 to 1.
struct Colour {
  double r, g, b;
};

// Straight-alpha RGBA canvas; painting composites "over" what is there.
class Canvas {
 public:
  // All bytes start at 0, so the canvas begins fully transparent.
  Canvas(int width, int height) : width_(width), height_(height), pixels_(width * height * 4, 0) {}

  // Pixels outside the canvas are skipped, so shapes may overlap its edges. Leaving early at alpha
  // 0 also keeps `out` above 0 for the division. The old colour is weighted by its own alpha:
  // painting at 0.5 on a transparent pixel stores the new colour unchanged with alpha 128, and no
  // black from the empty canvas bleeds in.
  void paint(int x, int y, Colour colour, double alpha) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || alpha <= 0) return;
    unsigned char* p = &pixels_[(y * width_ + x) * 4];
    const double below = p[3] / 255.0;
    const double out = alpha + below * (1 - alpha);
    const double source[3] = {colour.r, colour.g, colour.b};
    for (int c = 0; c < 3; ++c) {
      const double value = (source[c] * alpha + p[c] * below * (1 - alpha)) / out;
      p[c] = static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 255.0)));
    }
    p[3] = static_cast<unsigned char>(std::lround(255 * out));
  }

  // A rounded rectangle with a one-pixel soft edge.
  void rounded_rectangle(double x0, double y0, double x1, double y1, double radius, Colour colour,
                         double alpha) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        // Distances are measured from pixel centres, hence the 0.5. dx and dy are 0 inside the
        // core left after shrinking the rectangle by the radius, so `outside` is negative inside
        // the shape and positive beyond it. With x0 = 1 and radius 10, halfway down the left edge,
        // the centre at 1.5 gives -0.5 and full cover, while the one at 0.5 gives 0.5 and none.
        const double px = x + 0.5, py = y + 0.5;
        const double dx = std::max({x0 + radius - px, 0.0, px - (x1 - radius)});
        const double dy = std::max({y0 + radius - py, 0.0, py - (y1 - radius)});
        const double outside = std::hypot(dx, dy) - radius;
        paint(x, y, colour, alpha * std::clamp(0.5 - outside, 0.0, 1.0));
      }
    }
  }

  // A disc, opaque up to `solid` and fading to nothing at `radius`.
  void soft_disc(double cx, double cy, double solid, double radius, Colour colour) {
    // `solid` must be smaller than `radius`, or the division breaks down. With 14 and 30, a pixel
    // 22 from the centre gets (30 - 22) / 16 = 0.5.
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        paint(x, y, colour, std::clamp((radius - r) / (radius - solid), 0.0, 1.0));
      }
    }
  }

  // A ring of the given width, anti-aliased.
  void ring(double cx, double cy, double radius, double width, Colour colour, double alpha) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        // The distance is taken to the circle's centre line, so the width spreads evenly to both
        // sides. A width of 2.5 is opaque up to 0.75 from that line and gone at 1.75.
        const double distance = std::fabs(std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius);
        paint(x, y, colour, alpha * std::clamp(width / 2 + 0.5 - distance, 0.0, 1.0));
      }
    }
  }

  // A straight line of the given width, anti-aliased.
  void line(double x0, double y0, double x1, double y1, double width, Colour colour, double alpha) {
    // The end points must differ, because this squared length is a divisor below.
    const double length2 = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        // t is the nearest point's position along the line, 0 at the start and 1 at the end.
        // Clamping it makes pixels beyond an end measure their distance to that end point, which
        // rounds the caps.
        const double t = std::clamp(((px - x0) * (x1 - x0) + (py - y0) * (y1 - y0)) / length2, 0.0, 1.0);
        const double distance = std::hypot(px - (x0 + t * (x1 - x0)), py - (y0 + t * (y1 - y0)));
        paint(x, y, colour, alpha * std::clamp(width / 2 + 0.5 - distance, 0.0, 1.0));
      }
    }
  }

  bool save(const std::string& path) const {
    std::string error;
    if (write_png(path, width_, height_, pixels_.data(), error)) return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }

 private:
  int width_;
  int height_;
  std::vector<unsigned char> pixels_;
};

// 5 x 7 glyphs, one string per row, '#' set.
const std::map<char, std::vector<std::string>>& glyphs() {
  // `letter` indexes the rows without checking them, so a new glyph needs exactly 7 rows of 5
  // characters.
  static const std::map<char, std::vector<std::string>> table = {
      {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
      {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
      {'b', {"#....", "#....", "#.##.", "##..#", "#...#", "##..#", "#.##."}},
      {'d', {"....#", "....#", ".##.#", "#..##", "#...#", "#..##", ".##.#"}},
      {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
      {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
      {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
      {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
      {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
      {'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."}},
      {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
  };
  return table;
}

// Width in pixels of `text` lettered at `scale` pixels per glyph cell with `gap` between letters.
int text_width(const std::string& text, int scale, int gap) {
  // The last letter has no gap after it, hence the subtraction. "orbweave" at scale 4 and gap 3
  // takes 8 * 23 - 3 = 181 pixels.
  return static_cast<int>(text.size()) * (5 * scale + gap) - gap;
}

// x and y are the top left corner of the first letter. A character missing from the table makes
// at() throw, so add its glyph before using it in a text.
void letter(Canvas& canvas, const std::string& text, int x, int y, int scale, int gap, Colour colour) {
  for (char c : text) {
    const std::vector<std::string>& rows = glyphs().at(c);
    for (int row = 0; row < 7; ++row)
      for (int column = 0; column < 5; ++column)
        if (rows[row][column] == '#')
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx)
              canvas.paint(x + column * scale + dx, y + row * scale + dy, colour, 1);
    x += 5 * scale + gap;
  }
}

const Colour kWhite = {255, 255, 255};
const Colour kInk = {20, 24, 32};
const Colour kNight = {28, 36, 52};
const Colour kSignal = {240, 64, 48};

// The logo as drawn at full size: 262 x 54, a web-like mark and the name.
bool draw_logo(const std::string& folder) {
  Canvas canvas(262, 54);
  canvas.rounded_rectangle(1, 1, 261, 53, 10, kNight, 0.85);
  canvas.ring(30, 27, 17, 2.5, kSignal, 1);
  canvas.ring(30, 27, 9, 2, kSignal, 1);
  // Six spokes, 60 degrees apart. Their length of 19 takes them just past the outer ring, which
  // has radius 17.
  for (int spoke = 0; spoke < 6; ++spoke) {
    const double angle = spoke * M_PI / 3;
    canvas.line(30, 27, 30 + 19 * std::cos(angle), 27 + 19 * std::sin(angle), 2, kSignal, 1);
  }
  const int scale = 4, gap = 3;
  // The name is centred in the 196 pixels starting at x = 60: (196 - 181) / 2 gives 7 in whole
  // pixels, so it starts at 67. The letters are 28 high, and 13 centres them in the height of 54.
  letter(canvas, "orbweave", 60 + (196 - text_width("orbweave", scale, gap)) / 2, 13, scale, gap, kWhite);
  return canvas.save(folder + "/orbweave-logo.png");
}

// Beyond 30 pixels from the centre the image stays transparent, which leaves a small margin inside
// the 64 x 64 square.
bool draw_sprite(const std::string& folder, const char* name, Colour colour) {
  Canvas canvas(64, 64);
  canvas.soft_disc(32, 32, 14, 30, colour);
  return canvas.save(folder + "/" + name);
}

// The label: 100 x 30 points, drawn at 2 pixels per point.
bool draw_label(const std::string& folder) {
  Canvas canvas(200, 60);
  canvas.rounded_rectangle(1, 1, 199, 59, 12, kWhite, 0.9);
  const int scale = 3, gap = 2;
  const std::string text = "Hello World";
  // The text is 11 * 17 - 2 = 185 pixels wide and 21 high, so it starts at (7, 19). The canvas
  // keeps the 100 to 30 proportion at which the controller draws the label; changing one without
  // the other would stretch the text.
  letter(canvas, text, (200 - text_width(text, scale, gap)) / 2, (60 - 7 * scale) / 2, scale, gap, kInk);
  // The name comes from the shared constant with which the controller loads the label, so both
  // sides change together.
  return canvas.save(folder + "/" + kLabelImage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orbweave_sample_resources FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  // The chain stops at the first image that cannot be saved; those already written stay in the
  // folder, and the exit code is 1.
  const bool ok = draw_logo(folder) && draw_sprite(folder, "trackpoint.png", {80, 230, 120}) &&
                  draw_sprite(folder, "trackpoint_red.png", {235, 30, 30}) && draw_label(folder);
  return ok ? 0 : 1;
}
