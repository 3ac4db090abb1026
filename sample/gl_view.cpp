/*
 * Renders into an offscreen framebuffer on an EGL context that has no surface, and turns the
 * result into PNG files. GLView::create builds the context and fetches the framebuffer entry
 * points; layoutSubviews then has to run before there is anything to draw into. From there
 * drawView binds the framebuffer, hands over to the delegate and serves a pending screenshot
 * through write_screenshot and read_pixels. The GL names and pixel size held in the view tie these
 * steps together: zero means that no framebuffer exists. The views share one display, which
 * outlives them.
 */
#include "gl_view.h"

#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>

#include "png_file.h"

namespace {

// eglGetError returns the calling thread's latest EGL status and resets it, so call this straight
// after the failing step; another EGL call in between would replace the code that gets printed.
void log_egl_failure(const char* step) {
  std::fprintf(stderr, "Cannot create the OpenGL ES 1.1 view: %s (EGL error 0x%x)\n", step,
               static_cast<unsigned>(eglGetError()));
}

// The surfaceless display, initialised by the first view and kept for the rest
// of the process: views may follow one another, and eglTerminate would unload
// the GL driver while memory it keeps for the process is still in use.
EGLDisplay surfaceless_display() {
  static EGLDisplay display = EGL_NO_DISPLAY;
  if (display != EGL_NO_DISPLAY) return display;
  // This is a client extension function, so it can be looked up before a display exists.
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) {
    log_egl_failure("no eglGetPlatformDisplayEXT");
    return EGL_NO_DISPLAY;
  }
  EGLDisplay candidate =
      get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (candidate == EGL_NO_DISPLAY) {
    log_egl_failure("no surfaceless display");
    return EGL_NO_DISPLAY;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(candidate, &major, &minor)) {
    log_egl_failure("eglInitialize");
    return EGL_NO_DISPLAY;
  }
  // Stored only once eglInitialize has succeeded; after a failure the static stays empty and the
  // next view tries again.
  display = candidate;
  return display;
}

// Function is deduced from the pointer passed in, so the cast takes the type of the member being
// filled. On failure the member is left null.
template <typename Function>
bool load(Function& function, const char* name) {
  function = reinterpret_cast<Function>(eglGetProcAddress(name));
  return function != nullptr;
}

}  // namespace

// A negative size becomes 0. No EGL work happens here, since a constructor could not report its
// failure as a null view.
GLView::GLView(int width, int height, double scale)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0), scale_(scale) {}

// When initialize fails, the unique_ptr runs the destructor, which releases whatever had been set
// up by then.
std::unique_ptr<GLView> GLView::create(int width, int height, double scale) {
  std::unique_ptr<GLView> view(new GLView(width, height, scale));
  if (!view->initialize()) return nullptr;
  return view;
}

bool GLView::initialize() {
  display_ = surfaceless_display();
  if (display_ == EGL_NO_DISPLAY) return false;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    log_egl_failure("eglBindAPI");
    return false;
  }
  // The surface type has to be named: its EGL default asks for window support, which a display
  // without a window system does not offer.
  const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT, EGL_SURFACE_TYPE,
                                      EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // eglChooseConfig also succeeds when nothing matches, hence the separate test of the count.
  if (!eglChooseConfig(display_, config_attributes, &config, 1, &configs) || configs == 0) {
    log_egl_failure("no ES 1 configuration");
    return false;
  }
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
  context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attributes);
  if (context_ == EGL_NO_CONTEXT) {
    log_egl_failure("eglCreateContext");
    return false;
  }
  if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    log_egl_failure("eglMakeCurrent without a surface");
    return false;
  }
  // The chain stops at the first missing entry point and leaves the later ones null; initialize
  // then fails and create discards the view.
  const bool loaded = load(glGenFramebuffersOES_, "glGenFramebuffersOES") &&
                      load(glDeleteFramebuffersOES_, "glDeleteFramebuffersOES") &&
                      load(glBindFramebufferOES_, "glBindFramebufferOES") &&
                      load(glGenRenderbuffersOES_, "glGenRenderbuffersOES") &&
                      load(glDeleteRenderbuffersOES_, "glDeleteRenderbuffersOES") &&
                      load(glBindRenderbufferOES_, "glBindRenderbufferOES") &&
                      load(glRenderbufferStorageOES_, "glRenderbufferStorageOES") &&
                      load(glGetRenderbufferParameterivOES_, "glGetRenderbufferParameterivOES") &&
                      load(glFramebufferRenderbufferOES_, "glFramebufferRenderbufferOES") &&
                      load(glCheckFramebufferStatusOES_, "glCheckFramebufferStatusOES");
  if (!loaded) {
    log_egl_failure("no GL_OES_framebuffer_object");
    return false;
  }
  return true;
}

// Deleting the framebuffer needs this view's context to be current; if it is not, the GL objects
// go with the context. The context is released before it is destroyed because EGL defers the
// destruction of a current one.
GLView::~GLView() {
  if (display_ == EGL_NO_DISPLAY) return;
  if (context_ != EGL_NO_CONTEXT) {
    if (eglGetCurrentContext() == context_) {
      destroyFramebuffer();
      eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display_, context_);
  }
}

void GLView::make_current() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_); }

// The old framebuffer must go first: createFramebuffer overwrites the three names, and the old
// objects could no longer be deleted.
void GLView::layoutSubviews() {
  make_current();
  destroyFramebuffer();
  createFramebuffer();
  drawView();
}

bool GLView::createFramebuffer() {
  glGenFramebuffersOES_(1, &framebuffer_);
  glGenRenderbuffersOES_(1, &renderbuffer_);
  glGenRenderbuffersOES_(1, &depthbuffer_);
  glBindFramebufferOES_(GL_FRAMEBUFFER_OES, framebuffer_);
  glBindRenderbufferOES_(GL_RENDERBUFFER_OES, renderbuffer_);
  // What the platform layer's drawable would provide: colour storage of the
  // view's size in pixels.
  glRenderbufferStorageOES_(GL_RENDERBUFFER_OES, GL_RGBA8_OES, static_cast<GLsizei>(width_ * scale_),
                            static_cast<GLsizei>(height_ * scale_));
  glFramebufferRenderbufferOES_(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES, GL_RENDERBUFFER_OES,
                                renderbuffer_);
  // The size is read back from GL and reused for the depth buffer, as the attachments must agree
  // in size. Fractions are cut off when the storage is requested: 375 points at scale 1.5 ask for
  // 562 pixels.
  GLint pixel_width = 0, pixel_height = 0;
  glGetRenderbufferParameterivOES_(GL_RENDERBUFFER_OES, GL_RENDERBUFFER_WIDTH_OES, &pixel_width);
  glGetRenderbufferParameterivOES_(GL_RENDERBUFFER_OES, GL_RENDERBUFFER_HEIGHT_OES, &pixel_height);
  pixel_width_ = pixel_width;
  pixel_height_ = pixel_height;
  glBindRenderbufferOES_(GL_RENDERBUFFER_OES, depthbuffer_);
  glRenderbufferStorageOES_(GL_RENDERBUFFER_OES, GL_DEPTH_COMPONENT16_OES, pixel_width, pixel_height);
  glFramebufferRenderbufferOES_(GL_FRAMEBUFFER_OES, GL_DEPTH_ATTACHMENT_OES, GL_RENDERBUFFER_OES,
                                depthbuffer_);
  const GLenum status = glCheckFramebufferStatusOES_(GL_FRAMEBUFFER_OES);
  if (status != GL_FRAMEBUFFER_COMPLETE_OES) {
    std::fprintf(stderr, "OpenGL framebuffer incomplete: %x\n", static_cast<unsigned>(status));
    return false;
  }
  if (delegate_ != nullptr) delegate_->setupView(*this);
  return true;
}

// Zeroing the names makes a second call do nothing. The tests also keep the destructor from
// calling entry points that were not loaded.
void GLView::destroyFramebuffer() {
  if (framebuffer_ != 0) glDeleteFramebuffersOES_(1, &framebuffer_);
  if (renderbuffer_ != 0) glDeleteRenderbuffersOES_(1, &renderbuffer_);
  if (depthbuffer_ != 0) glDeleteRenderbuffersOES_(1, &depthbuffer_);
  framebuffer_ = renderbuffer_ = depthbuffer_ = 0;
  pixel_width_ = pixel_height_ = 0;
}

void GLView::drawView() {
  glBindFramebufferOES_(GL_FRAMEBUFFER_OES, framebuffer_);
  if (delegate_ != nullptr) delegate_->drawView(*this);
  glBindRenderbufferOES_(GL_RENDERBUFFER_OES, renderbuffer_);
  if (!screenshot_path_.empty()) {
    // The request is cleared before writing, so it is served once even if the write fails.
    const std::string path = screenshot_path_;
    screenshot_path_.clear();
    write_screenshot(path);
  }
}

std::vector<unsigned char> GLView::read_pixels() {
  const size_t row = static_cast<size_t>(pixel_width_) * 4;
  std::vector<unsigned char> bottom_up(row * pixel_height_);
  std::vector<unsigned char> top_down(bottom_up.size());
  if (bottom_up.empty()) return top_down;
  glBindFramebufferOES_(GL_FRAMEBUFFER_OES, framebuffer_);
  // Rows must be packed without padding to fit the buffer. With an alignment of 8, a row of 3
  // pixels would take 16 bytes instead of 12.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, pixel_width_, pixel_height_, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  // GL's first row is the bottom one; images start at the top.
  for (int y = 0; y < pixel_height_; ++y)
    std::memcpy(&top_down[y * row], &bottom_up[(pixel_height_ - 1 - y) * row], row);
  return top_down;
}

// Failures are counted as well as returned, because drawView ignores the result; the owner can
// check the count at the end.
bool GLView::write_screenshot(const std::string& path) {
  const std::vector<unsigned char> pixels = read_pixels();
  std::string error;
  if (pixels.empty()) {
    error = "no framebuffer to read for " + path;
  } else if (write_png(path, pixel_width_, pixel_height_, pixels.data(), error)) {
    return true;
  }
  std::fprintf(stderr, "Screenshot not written: %s\n", error.c_str());
  ++screenshot_failures_;
  return false;
}
