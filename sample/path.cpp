/*
 * Keeps one folder name for the whole process, "." until it is set, and builds the map file's path
 * from it at each request.
 */
#include "path.h"

#include <cstdlib>
#include <cstring>

namespace {

std::string& document_directory() {
  static std::string directory = ".";
  return directory;
}

}  // namespace

void set_document_directory(const std::string& directory) { document_directory() = directory; }

char* getDocumentPath() {
  const std::string path = document_directory() + "/wv";
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy != nullptr) std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}
