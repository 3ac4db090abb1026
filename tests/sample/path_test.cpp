/*
 * Checks that getDocumentPath builds on the folder set beforehand and returns a string its caller
 * must free.
 */
#include "sample/path.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Path, DocumentPathIsTheMapFileInTheDocumentsFolder) {
  set_document_directory("/some/documents");
  char* path = getDocumentPath();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), "/some/documents/wv");
  std::free(path);
}

}  // namespace
