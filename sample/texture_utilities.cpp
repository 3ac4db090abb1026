/*
 * Loads PNG images into OpenGL ES 1.1 textures and draws a texture on a rectangle. An image name
 * is joined to the resource directory, decoded, premultiplied into a new array and uploaded, after
 * which the array is deleted. The directory and the forced non-power-of-two setting are shared by
 * all calls, so they have to be set before the calls that depend on them. Support is looked up
 * afresh for each texture, so a forced value affects the next one created.
 */
#include "texture_utilities.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "require.h"

namespace {

std::string& resource_directory() {
  // A function-local static is built on first use, so the setter works even when called during
  // another file's static initialisation. The default is the working directory.
  static std::string directory = ".";
  return directory;
}

NpotSupport& forced_npot_support() {
  static NpotSupport support = NpotSupport::from_driver;
  return support;
}

// Whether the driver's extension string lists `name` as a whole word.
bool has_extension(const char* name) {
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  // glGetString gives null on an error, which is treated as an extension that is not there.
  if (extensions == nullptr) return false;
  // Splitting into words avoids the false match a substring search would find when one extension's
  // name is the beginning of a longer one.
  std::istringstream words(extensions);
  std::string word;
  while (words >> word)
    if (word == name) return true;
  return false;
}

NpotSupport npot_support() {
  // A forced value wins over the driver. Below, full support is tested before limited, so a driver
  // that lists both extensions counts as full.
  if (forced_npot_support() != NpotSupport::from_driver) return forced_npot_support();
  if (has_extension("GL_OES_texture_npot")) return NpotSupport::full;
  if (has_extension("GL_APPLE_texture_2D_limited_npot")) return NpotSupport::limited;
  return NpotSupport::none;
}

// n & (n - 1) clears the lowest set bit, so only a power of two leaves 0: 64 & 63 is 0, while 96 &
// 95 is 64. The n > 0 test keeps 0 from passing.
bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

void set_resource_directory(const std::string& directory) { resource_directory() = directory; }

void force_npot_support(NpotSupport support) { forced_npot_support() = support; }

// Returns with the new texture still bound to GL_TEXTURE_2D; the caller owns the name and has to
// delete it.
GLuint create_texture(char* data, int width, int height, bool pixel_texture, GLenum texture_format) {
  const NpotSupport support = npot_support();
  const bool full_npot_supported = support == NpotSupport::full;
  const bool limited_npot_supported = support == NpotSupport::limited;
  // Checked before any GL object is made, and for power-of-two sizes as well.
  require(full_npot_supported || limited_npot_supported,
          "full_npot_supported || limited_npot_supported");
  const bool is_pot = is_power_of_two(width) && is_power_of_two(height);
  // With limited support a 640 x 480 image is restricted, while a 512 x 256 one still repeats.
  const bool limit = !is_pot && !full_npot_supported;
  const GLenum internal_format = texture_format == GL_BGRA_EXT ? GL_RGBA : texture_format;

  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), width, height, 0, texture_format,
               GL_UNSIGNED_BYTE, data);
  // GL's default minification filter expects mipmaps, so without this line a texture holding only
  // level 0 would be incomplete and would not be sampled.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, pixel_texture ? GL_NEAREST : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint wrap = limit ? GL_CLAMP_TO_EDGE : GL_REPEAT;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
  glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, !pixel_texture && !limit ? GL_TRUE : GL_FALSE);
  return texture;
}

GLuint read_png_texture(const char* name, bool pixel_texture) {
  char* data = nullptr;
  int width = 0, height = 0;
  if (!read_png_image(name, &data, &width, &height)) return 0;
  const GLuint texture = create_texture(data, width, height, pixel_texture, GL_RGBA);
  // glTexImage2D has already copied the pixels, so the array can go at once.
  delete[] data;
  return texture;
}

void draw_image(GLuint texture_id, double x, double y, double width, double height,
                double texcoord_x1, double texcoord_y1, double texcoord_x2, double texcoord_y2,
                double opacity) {
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glBindTexture(GL_TEXTURE_2D, texture_id);
  // The corners run round the rectangle and the texture coordinates follow the same order, so the
  // fan's two triangles, 0 1 2 and 0 2 3, cover it exactly.
  const GLfloat vertices[] = {
      static_cast<GLfloat>(x),         static_cast<GLfloat>(y),
      static_cast<GLfloat>(x + width), static_cast<GLfloat>(y),
      static_cast<GLfloat>(x + width), static_cast<GLfloat>(y + height),
      static_cast<GLfloat>(x),         static_cast<GLfloat>(y + height)};
  const GLfloat texcoords[] = {
      static_cast<GLfloat>(texcoord_x1), static_cast<GLfloat>(texcoord_y1),
      static_cast<GLfloat>(texcoord_x2), static_cast<GLfloat>(texcoord_y1),
      static_cast<GLfloat>(texcoord_x2), static_cast<GLfloat>(texcoord_y2),
      static_cast<GLfloat>(texcoord_x1), static_cast<GLfloat>(texcoord_y2)};
  glColor4f(1, 1, 1, static_cast<GLfloat>(opacity));
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  // These pointers refer to local arrays, which suffices because glDrawArrays reads them before it
  // returns. No buffer may be bound to GL_ARRAY_BUFFER, or GL would take the pointers as offsets
  // into it.
  glVertexPointer(2, GL_FLOAT, 0, vertices);
  glTexCoordPointer(2, GL_FLOAT, 0, texcoords);
  glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
  glColor4f(1, 1, 1, 1);
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  glDisable(GL_BLEND);
  glDisable(GL_TEXTURE_2D);
}

// The three outputs are written only on success, so a caller must not use or delete *data after
// false.
bool read_png_image(const char* name, char** data, int* width, int* height) {
  const std::string path = resource_directory() + "/" + name;
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fprintf(stderr, "No such image %s\n", name);
    return false;
  }
  PngPixels image;
  std::string error;
  if (!read_png(path, PngLayout::rgba, image, error)) {
    std::fprintf(stderr, "Image %s not loaded: %s\n", name, error.c_str());
    return false;
  }
  *width = image.width;
  *height = image.height;
  *data = getRGBA(image);
  return true;
}

char* getRGBA(const PngPixels& image) {
  // The cast makes the product size_t arithmetic, so a large image does not overflow int.
  // image.bytes must hold at least this many bytes.
  const size_t size = static_cast<size_t>(image.width) * image.height * 4;
  char* data = new char[size];
  for (size_t i = 0; i < size; i += 4) {
    const unsigned alpha = image.bytes[i + 3];
    // Adding 127 before dividing rounds to the nearest value: colour 201 at alpha 128 gives (25728
    // + 127) / 255 = 101, where plain division would give 100.
    for (size_t c = 0; c < 3; ++c)
      data[i + c] = static_cast<char>((image.bytes[i + c] * alpha + 127) / 255);
    data[i + 3] = static_cast<char>(alpha);
  }
  return data;
}
