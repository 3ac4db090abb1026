// Whole-file reading and writing for map files. Both functions keep no state and
// may be called from any thread.
#ifndef ORBWEAVE_VISION_FILE_IO_H
#define ORBWEAVE_VISION_FILE_IO_H

#include <string>
#include <vector>

// Writes `bytes` to the file at `path`, replacing its content. The bytes go to a
// new file beside it first, which is flushed to disk and then renamed over `path`,
// so the previous file stays intact unless the whole new content was written.
// Returns false, leaving no temporary file behind, when any step fails (the folder
// is missing or not writable, the disk is full, `path` names a folder, ...); then
// `*reason`, when given, says why (the system's error text of the failed step).
bool save_buffer_to_file(const std::string& path, const std::vector<unsigned char>& bytes,
                         std::string* reason = nullptr);

// Reads the whole regular file at `path` into a new malloc'ed buffer, which the
// caller releases with free, and stores its length in `*size`. An empty file gives
// a valid buffer of zero bytes. Returns null and leaves `*size` unchanged when the
// file cannot be opened or read completely, is not a regular file, or is longer
// than an int can count; then `*reason`, when given, says why (the system's error
// text, or which of these it was). Nothing that is not a regular file is waited
// for (see config/regular_file.h): a named pipe without a writer is refused at
// once.
unsigned char* load_file_to_buffer(const std::string& path, int* size, std::string* reason = nullptr);

#endif  // ORBWEAVE_VISION_FILE_IO_H
