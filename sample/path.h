// Where the sample keeps the user's map file: "wv" in the documents folder,
// which the host names once at start-up (on a phone it is the application's
// documents directory).
#ifndef ORBWEAVE_SAMPLE_PATH_H
#define ORBWEAVE_SAMPLE_PATH_H

#include <string>

// Sets the documents folder; called by the host before anything asks for it.
void set_document_directory(const std::string& directory);

// The documents folder followed by "/wv", as a newly allocated C string; the
// caller releases it with free().
char* getDocumentPath();

#endif  // ORBWEAVE_SAMPLE_PATH_H
