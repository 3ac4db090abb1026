// Grey images and image views shared by all vision code.
//
// ImageSlice<T> is a non-owning view of `height` rows of `width` pixels whose rows
// start `stride` elements apart; pixel (x, y) is data[y * stride + x]. Image<T>
// owns its buffer. Byte images carry 31 bytes of slack behind the last pixel so
// that vector routines may load and store whole 16- or 32-byte groups past the end
// of the last row.
#ifndef ORBWEAVE_VISION_IMAGE_H
#define ORBWEAVE_VISION_IMAGE_H

#include <cstddef>
#include <stdexcept>

#include <boost/noncopyable.hpp>

namespace vision {

template <typename T>
class ImageSlice {
 public:
  ImageSlice() : width(0), height(0), stride(0), data(nullptr) {}
  ImageSlice(int width_, int height_, int stride_, T* data_)
      : width(width_), height(height_), stride(stride_), data(data_) {}
  virtual ~ImageSlice() {}

  T* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
  T& operator()(int x, int y) const { return row(y)[x]; }

  int width;
  int height;
  int stride;
  T* data;
};

// Slack behind the last pixel of every owning byte image.
constexpr int kImageSlackBytes = 31;

// The longest side of a frame the kit takes: larger sizes are refused as
// corrupt, which also keeps the arithmetic on sides and pixel counts far from
// overflowing.
constexpr int kMaxFrameSide = 1 << 16;

template <typename T>
class Image : public ImageSlice<T>, public boost::noncopyable {
 public:
  Image() {}
  Image(int width, int height) {
    check_size(width, height);
    allocate(width, height);
  }
  ~Image() override {
    delete[] this->data;
    this->data = nullptr;
  }

  // Sets the size (stride = width). The buffer is replaced only when the pixel
  // count changes; new pixels are not initialised. Negative sizes throw
  // std::invalid_argument and leave the image as it was.
  void resize(int width, int height) {
    check_size(width, height);
    const long old_count = static_cast<long>(this->width) * this->height;
    const long new_count = static_cast<long>(width) * height;
    if (new_count != old_count || this->data == nullptr) {
      delete[] this->data;
      this->data = nullptr;
      this->width = this->height = this->stride = 0;
      allocate(width, height);
    } else {
      this->width = width;
      this->height = height;
      this->stride = width;
    }
  }

  // The view of this image (never owns).
  ImageSlice<T> slice() const {
    return ImageSlice<T>(this->width, this->height, this->stride, this->data);
  }

 private:
  static constexpr size_t slack() { return sizeof(T) == 1 ? kImageSlackBytes : 0; }

  static void check_size(int width, int height) {
    if (width < 0 || height < 0) throw std::invalid_argument("vision::Image: negative size");
  }

  void allocate(int width, int height) {
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    this->data = new T[count + slack()];
    this->width = width;
    this->height = height;
    this->stride = width;
  }
};

}  // namespace vision

#endif  // ORBWEAVE_VISION_IMAGE_H
