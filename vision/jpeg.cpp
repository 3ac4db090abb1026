#include "vision/jpeg.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>

#include <jerror.h>

namespace vision {
namespace {

// Most scans decoded from one progressive JPEG (TurboJPEG's limit for untrusted
// images).
constexpr int kMaxScans = 500;

// The standard error manager with its fatal-error handler replaced: after printing
// the library's message it jumps back to the calling function instead of exit().
// With `fail_on_warning`, the first warning ends decoding the same way.
struct JpegErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  void (*standard_emit_message)(j_common_ptr, int);
};

void jpeg_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings have level -1; higher levels are trace messages.
void jpeg_emit_message_failing_on_warning(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*errors->standard_emit_message)(cinfo, level);
  if (level < 0) std::longjmp(errors->jump, 1);
}

jpeg_error_mgr* install_error_manager(JpegErrorManager& errors, bool fail_on_warning = false) {
  jpeg_error_mgr* manager = jpeg_std_error(&errors.manager);
  manager->error_exit = jpeg_error_exit;
  errors.standard_emit_message = manager->emit_message;
  if (fail_on_warning) manager->emit_message = jpeg_emit_message_failing_on_warning;
  return manager;
}

// The progress monitor of every decompressor, called by the library between rows
// and, for progressive JPEGs, while it reads the scans.
void jpeg_limit_scans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    std::fputs("JPEG has more scans than any real image\n", stderr);
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
  }
}

// Bytes per pixel of the library's input colour spaces 1..11; 0 for any other code.
int components_of_colour_space(int code) {
  switch (code) {
    case JCS_GRAYSCALE: return 1;
    case JCS_RGB: case JCS_YCbCr: case JCS_EXT_RGB: case JCS_EXT_BGR: return 3;
    case JCS_CMYK: case JCS_YCCK: case JCS_EXT_RGBX: case JCS_EXT_BGRX: case JCS_EXT_XBGR:
    case JCS_EXT_XRGB: return 4;
    default: return 0;
  }
}

bool valid_dimension(long size) { return size >= 1 && size <= JPEG_MAX_DIMENSION; }

// State of one compression. It lives in the caller's frame, not in the frame of
// the function that calls setjmp, so its values are well defined after a fatal
// error's longjmp.
struct EncodeJob {
  jpeg_compress_struct cinfo;
  JpegErrorManager errors;
  JpegMemoryDestination destination;
};

struct DecodeJob {
  jpeg_decompress_struct cinfo;
  JpegErrorManager errors;
  jpeg_progress_mgr scan_limit;
  unsigned char* image;
};

// Creates the decompressor of `job` on the data, with the scan limit. Must be
// called after the caller's setjmp.
void start_decode_job(DecodeJob& job, const unsigned char* data, std::size_t length) {
  jpeg_create_decompress(&job.cinfo);
  job.scan_limit.progress_monitor = jpeg_limit_scans;
  job.cinfo.progress = &job.scan_limit;
  jpeg_memory_source(&job.cinfo, data, length);
}

// Runs every library call that may fail. A fatal error longjmps back to the
// setjmp below, skipping only this frame and the library's; none of them holds
// anything that needs destroying (all resources hang off the job).
bool run_encode(EncodeJob& job, int width, unsigned int height, const unsigned char* pixels,
                int quality, int code, int components, int flip) {
  job.cinfo.err = install_error_manager(job.errors);
  if (setjmp(job.errors.jump)) return false;
  jpeg_create_compress(&job.cinfo);
  jpeg_memory_destination(&job.cinfo, job.destination);
  job.cinfo.image_width = static_cast<JDIMENSION>(width);
  job.cinfo.image_height = height;
  job.cinfo.input_components = components;
  job.cinfo.in_color_space = static_cast<J_COLOR_SPACE>(code);
  jpeg_set_defaults(&job.cinfo);
  jpeg_set_quality(&job.cinfo, quality, TRUE);
  jpeg_start_compress(&job.cinfo, TRUE);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * components;
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    const std::size_t r = job.cinfo.next_scanline;
    const std::size_t source_row = flip ? height - 1 - r : r;
    // The library takes non-const rows but only reads them.
    JSAMPROW row = const_cast<JSAMPLE*>(pixels + row_bytes * source_row);
    jpeg_write_scanlines(&job.cinfo, &row, 1);
  }
  jpeg_finish_compress(&job.cinfo);
  return true;
}

bool run_decode(DecodeJob& job, int width, int height, const unsigned char* data, std::size_t length,
                JpegDamage damage) {
  job.cinfo.err = install_error_manager(job.errors, damage == JpegDamage::kFail);
  if (setjmp(job.errors.jump)) return false;
  start_decode_job(job, data, length);
  jpeg_read_header(&job.cinfo, TRUE);
  // Check the size and the grey format before anything is allocated or written.
  if (job.cinfo.image_width != static_cast<JDIMENSION>(width) ||
      job.cinfo.image_height != static_cast<JDIMENSION>(height) || job.cinfo.num_components != 1) {
    return false;
  }
  jpeg_start_decompress(&job.cinfo);
  if (job.cinfo.output_width != static_cast<JDIMENSION>(width) ||
      job.cinfo.output_height != static_cast<JDIMENSION>(height) || job.cinfo.output_components != 1) {
    return false;
  }
  job.image = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(width) * height));
  if (job.image == nullptr) return false;
  // One grey byte per pixel, so rows go straight into the image.
  while (job.cinfo.output_scanline < job.cinfo.output_height) {
    JSAMPROW row = job.image + static_cast<std::size_t>(job.cinfo.output_scanline) * width;
    if (jpeg_read_scanlines(&job.cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&job.cinfo);
  return true;
}

bool run_read_header(DecodeJob& job, const unsigned char* data, std::size_t length) {
  job.cinfo.err = install_error_manager(job.errors, true);
  if (setjmp(job.errors.jump)) return false;
  start_decode_job(job, data, length);
  return jpeg_read_header(&job.cinfo, TRUE) == JPEG_HEADER_OK;
}

}  // namespace

void jpeg_memory_destination(j_compress_ptr cinfo, JpegMemoryDestination& destination) {
  destination.manager.init_destination = jpeg_memory_destination_init;
  destination.manager.empty_output_buffer = jpeg_memory_destination_empty;
  destination.manager.term_destination = jpeg_memory_destination_term;
  destination.manager.next_output_byte = destination.buffer;
  destination.manager.free_in_buffer = destination.capacity;
  cinfo->dest = &destination.manager;
}

void jpeg_memory_destination_init(j_compress_ptr) {}

boolean jpeg_memory_destination_empty(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<JpegMemoryDestination*>(cinfo->dest);
  // The library calls this only when the whole buffer is full.
  const std::size_t used = destination->capacity;
  if (used > SIZE_MAX / 2) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  const std::size_t capacity = std::max<std::size_t>(2 * used, 1024);
  auto* grown = static_cast<unsigned char*>(std::realloc(destination->buffer, capacity));
  if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  destination->buffer = grown;
  destination->capacity = capacity;
  destination->manager.next_output_byte = grown + used;
  destination->manager.free_in_buffer = capacity - used;
  return TRUE;
}

void jpeg_memory_destination_term(j_compress_ptr) {}

std::size_t jpeg_memory_destination_size(const JpegMemoryDestination& destination) {
  return destination.capacity - destination.manager.free_in_buffer;
}

void jpeg_memory_source(j_decompress_ptr cinfo, const unsigned char* data, std::size_t length) {
  if (cinfo->src == nullptr) {
    cinfo->src = static_cast<jpeg_source_mgr*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
  }
  jpeg_source_mgr* source = cinfo->src;
  source->init_source = jpeg_memory_source_init;
  source->fill_input_buffer = jpeg_memory_source_fill;
  source->skip_input_data = jpeg_memory_source_skip;
  source->resync_to_restart = jpeg_resync_to_restart;
  source->term_source = jpeg_memory_source_term;
  source->next_input_byte = data;
  source->bytes_in_buffer = data == nullptr ? 0 : length;
}

void jpeg_memory_source_init(j_decompress_ptr) {}

boolean jpeg_memory_source_fill(j_decompress_ptr cinfo) {
  static const JOCTET end_of_image[2] = {0xFF, JPEG_EOI};
  WARNMS(cinfo, JWRN_JPEG_EOF);
  cinfo->src->next_input_byte = end_of_image;
  cinfo->src->bytes_in_buffer = sizeof(end_of_image);
  return TRUE;
}

void jpeg_memory_source_skip(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  const std::size_t skip = std::min(static_cast<std::size_t>(num_bytes), source->bytes_in_buffer);
  source->next_input_byte += skip;
  source->bytes_in_buffer -= skip;
}

void jpeg_memory_source_term(j_decompress_ptr) {}

unsigned char* encode_jpeg_to_memory(int width, unsigned int height, const unsigned char* pixels,
                                     int* length, int quality, int code, int flip) {
  const int components = components_of_colour_space(code);
  if (pixels == nullptr || length == nullptr || components == 0 || !valid_dimension(width) ||
      !valid_dimension(height)) {
    return nullptr;
  }
  EncodeJob job{};
  // A JPEG is usually far smaller than this; the destination grows when it is not.
  job.destination.capacity = static_cast<std::size_t>(width) * height;
  job.destination.buffer = static_cast<unsigned char*>(std::malloc(job.destination.capacity));
  if (job.destination.buffer == nullptr) return nullptr;
  const bool ok = run_encode(job, width, height, pixels, quality, code, components, flip);
  jpeg_destroy_compress(&job.cinfo);
  const std::size_t size = jpeg_memory_destination_size(job.destination);
  if (!ok || size > static_cast<std::size_t>(INT_MAX)) {
    std::free(job.destination.buffer);
    return nullptr;
  }
  *length = static_cast<int>(size);
  return job.destination.buffer;
}

unsigned char* decode_jpeg_from_memory(int width, int height, const unsigned char* data, int length,
                                       JpegDamage damage) {
  if (width < 1 || height < 1 || length < 0 || (data == nullptr && length != 0)) return nullptr;
  DecodeJob job{};
  const bool ok = run_decode(job, width, height, data, static_cast<std::size_t>(length), damage);
  jpeg_destroy_decompress(&job.cinfo);
  if (!ok) {
    std::free(job.image);
    return nullptr;
  }
  return job.image;
}

bool read_jpeg_header(const unsigned char* data, int length, int* width, int* height, int* components) {
  if (width == nullptr || height == nullptr || components == nullptr || length < 0 ||
      (data == nullptr && length != 0)) {
    return false;
  }
  DecodeJob job{};
  const bool ok = run_read_header(job, data, static_cast<std::size_t>(length));
  if (ok) {
    *width = static_cast<int>(job.cinfo.image_width);
    *height = static_cast<int>(job.cinfo.image_height);
    *components = job.cinfo.num_components;
  }
  jpeg_destroy_decompress(&job.cinfo);
  return ok;
}

}  // namespace vision
