// The sample's drawing surface: an offscreen OpenGL ES 1.1 context on Mesa's
// surfaceless EGL platform (no window system, so the sample runs headless), with
// a framebuffer object whose colour renderbuffer has the view's size in points
// times its scale. Every redraw goes to the delegate; a redraw "presents" by
// writing the framebuffer to a PNG file when a screenshot has been asked for.
//
// One view per thread, used only on the thread that created it (its context is
// current there). Views may follow one another; they share one EGL display,
// which stays initialised until the process ends.
#ifndef ORBWEAVE_SAMPLE_GL_VIEW_H
#define ORBWEAVE_SAMPLE_GL_VIEW_H

#include <EGL/egl.h>
#include <GLES/gl.h>
#include <GLES/glext.h>

#include <memory>
#include <string>
#include <vector>

class GLView;

// What the view's owner draws. setupView runs after every successful
// framebuffer rebuild, drawView once per redraw with the framebuffer bound.
class GLViewDelegate {
 public:
  virtual ~GLViewDelegate() = default;
  virtual void drawView(GLView& view) = 0;
  virtual void setupView(GLView& view) = 0;
};

class GLView {
 public:
  // A view of width x height points at `scale` pixels per point, with its ES 1
  // context current and no framebuffer yet (layoutSubviews builds it). Null,
  // after one line on standard error, when no such context can be made current.
  static std::unique_ptr<GLView> create(int width, int height, double scale);
  ~GLView();
  GLView(const GLView&) = delete;
  GLView& operator=(const GLView&) = delete;

  // Binds the framebuffer, lets the delegate draw, and presents: writes the
  // screenshot asked for by request_screenshot, if any.
  void drawView();
  // Makes the context current, rebuilds the framebuffer and redraws.
  void layoutSubviews();
  // Colour (RGBA8, the view's pixel size) and 16-bit depth renderbuffers on a
  // new framebuffer. Complete: setupView of the delegate, true. Otherwise logs
  // "OpenGL framebuffer incomplete: <status in hex>" and returns false.
  bool createFramebuffer();
  void destroyFramebuffer();

  // The delegate is not owned and must outlive the view's redraws.
  void set_delegate(GLViewDelegate* delegate) { delegate_ = delegate; }
  void make_current();

  int width() const { return width_; }  // points
  int height() const { return height_; }
  double scale() const { return scale_; }
  // The colour renderbuffer's size in pixels (0 before a framebuffer exists).
  int pixel_width() const { return pixel_width_; }
  int pixel_height() const { return pixel_height_; }

  // The next drawView presents by writing its framebuffer to `path`.
  void request_screenshot(const std::string& path) { screenshot_path_ = path; }
  // Writes the framebuffer's current contents to a PNG file, top row first;
  // false after one line on standard error when the file cannot be written.
  bool write_screenshot(const std::string& path);
  // How many screenshots could not be written.
  int screenshot_failures() const { return screenshot_failures_; }
  // The framebuffer's pixels as RGBA, top row first.
  std::vector<unsigned char> read_pixels();

  // The label position written by the host every frame (viewport points).
  float ms_x = -1;
  float ms_y = -1;

 private:
  GLView(int width, int height, double scale);
  bool initialize();

  int width_;
  int height_;
  double scale_;
  int pixel_width_ = 0;
  int pixel_height_ = 0;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  GLuint framebuffer_ = 0;
  GLuint renderbuffer_ = 0;
  GLuint depthbuffer_ = 0;
  GLViewDelegate* delegate_ = nullptr;
  std::string screenshot_path_;
  int screenshot_failures_ = 0;

  // The framebuffer-object calls of GL_OES_framebuffer_object: the ES 1 library
  // exports only the core calls, so they come from eglGetProcAddress.
  PFNGLGENFRAMEBUFFERSOESPROC glGenFramebuffersOES_ = nullptr;
  PFNGLDELETEFRAMEBUFFERSOESPROC glDeleteFramebuffersOES_ = nullptr;
  PFNGLBINDFRAMEBUFFEROESPROC glBindFramebufferOES_ = nullptr;
  PFNGLGENRENDERBUFFERSOESPROC glGenRenderbuffersOES_ = nullptr;
  PFNGLDELETERENDERBUFFERSOESPROC glDeleteRenderbuffersOES_ = nullptr;
  PFNGLBINDRENDERBUFFEROESPROC glBindRenderbufferOES_ = nullptr;
  PFNGLRENDERBUFFERSTORAGEOESPROC glRenderbufferStorageOES_ = nullptr;
  PFNGLGETRENDERBUFFERPARAMETERIVOESPROC glGetRenderbufferParameterivOES_ = nullptr;
  PFNGLFRAMEBUFFERRENDERBUFFEROESPROC glFramebufferRenderbufferOES_ = nullptr;
  PFNGLCHECKFRAMEBUFFERSTATUSOESPROC glCheckFramebufferStatusOES_ = nullptr;
};

#endif  // ORBWEAVE_SAMPLE_GL_VIEW_H
