// Test helper: a fresh folder under the system's temporary folder (TMPDIR or
// /tmp), removed with everything in it when the object goes. Header-only, so
// that test programs that do not link the support library (the sample's) can
// use it too.
#ifndef ORBWEAVE_TESTS_SUPPORT_TEMP_FOLDER_H
#define ORBWEAVE_TESTS_SUPPORT_TEMP_FOLDER_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace support {

class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orbweave_test_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_TEMP_FOLDER_H
