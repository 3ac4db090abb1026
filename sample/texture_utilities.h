// Textures from PNG images and a textured rectangle, for OpenGL ES 1.1.
//
// Images are looked up by name in the resource folder (the application's
// bundle on a phone), which the host names once at start-up. Every function
// here needs a current GL context and runs on its thread.
#ifndef ORBWEAVE_SAMPLE_TEXTURE_UTILITIES_H
#define ORBWEAVE_SAMPLE_TEXTURE_UTILITIES_H

#include <GLES/gl.h>
#include <GLES/glext.h>

#include <string>

#include "png_file.h"

// Sets the folder in which read_png_image looks images up.
void set_resource_directory(const std::string& directory);

// A 2-D texture of width x height pixels from `data` (NULL only allocates) in
// `texture_format` (GL_RGBA, or GL_BGRA_EXT stored as RGBA). Pixel textures
// (video frames) are sampled NEAREST when minified and never mipmapped; other
// textures LINEAR with automatically generated mipmaps. Where the driver has
// only limited non-power-of-two support, a non-power-of-two texture clamps to
// its edge and gets no mipmaps. A driver without any non-power-of-two support
// stops the program.
GLuint create_texture(char* data, int width, int height, bool pixel_texture, GLenum texture_format);

// The resource image `name` as an RGBA texture; 0 (after a line on standard
// error) when it is missing or cannot be decoded.
GLuint read_png_texture(const char* name, bool pixel_texture);

// Draws texture_id on the rectangle (x, y, width, height) of the current
// projection with texture coordinates (tx1, ty1) to (tx2, ty2), blended at
// `opacity`. Leaves the colour at (1, 1, 1, 1) and blending, texturing and the
// two client arrays off.
void draw_image(GLuint texture_id, double x, double y, double width, double height,
                double texcoord_x1, double texcoord_y1, double texcoord_x2, double texcoord_y2,
                double opacity);

// The resource image `name` as premultiplied RGBA pixels in a new[] array that
// the caller deletes; its pixel size serves as both its size and its buffer
// size. False, after "No such image <name>" (missing) or a decoding message on
// standard error, when there is none.
bool read_png_image(const char* name, char** data, int* width, int* height);

// The image's pixels, premultiplied (each colour c becomes c*a/255, rounded), in
// a new[] array of width * height * 4 bytes that the caller deletes.
char* getRGBA(const PngPixels& image);

// Non-power-of-two support as reported by the driver, or forced by tests to
// see how textures behave on drivers unlike the one at hand.
enum class NpotSupport { from_driver, full, limited, none };
void force_npot_support(NpotSupport support);

#endif  // ORBWEAVE_SAMPLE_TEXTURE_UTILITIES_H
