// Whole-file reading and writing for the files a host names: map files and
// image-target model files. The functions keep no state and may be called from
// any thread.
#ifndef ORBWEAVE_VISION_FILE_IO_H
#define ORBWEAVE_VISION_FILE_IO_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Writes `bytes` to the file at `path`, replacing its content, so that the
// previous file stays whole unless the new content was written completely:
//   - `path` may name a regular file or nothing. Anything else (a folder, a
//     named pipe, a device, a socket) is refused and left alone. A symbolic
//     link is followed, through any chain of links, to the file it names, which
//     is replaced (or created) and the link kept; an existing file that the
//     caller may not write is refused, as opening it for writing would be.
//   - The bytes go first to a temporary file beside the file replaced, named
//     "." + its name + ".orbweave-save" (a name that would exceed the folder's
//     name limit keeps the start of the file's name and a hash of the whole), are
//     flushed to disk and then renamed over it. A save holds a lock on its
//     temporary while it writes: a temporary that nobody holds was left by a
//     save that ended early (the process killed, or left through _exit() or
//     quick_exit()), and the next save to the same file removes it. While
//     another process's save to the same file holds it, the save is refused.
//   - A replaced file keeps its permission bits; a new one gets 0666 less the
//     process's umask.
// Returns false, leaving no temporary file behind and the file as it was, when
// any step fails (the folder is missing or not writable, the disk is full, ...);
// then `*reason`, when given, says why (the system's error text of the failed
// step, or file_error_text's words, config/regular_file.h).
bool save_buffer_to_file(const std::string& path, const std::vector<unsigned char>& bytes,
                         std::string* reason = nullptr);

// The temporary file that a save to `path` writes before it renames it over
// the file (see above): beside the file that `path` names after symbolic links,
// which need not exist.
std::string save_temporary_path(const std::string& path);

// What a reader knows of a file format before it reads a file whole: the
// largest file the format can hold, and a look at the first bytes that tells
// some files that hold nothing of the format at once. With it a huge or foreign
// file costs a look at its size and first bytes, not a read and an allocation
// of its length.
struct FileFormat {
  // Names the format in messages ("map file").
  std::string name;
  // Files larger than this are refused unread.
  std::size_t max_size = 0;
  // How many of the first bytes `start_is_sound` is shown: this many, or the
  // whole file when it is shorter.
  std::size_t start_length = 0;
  // False refuses the file before the rest is read; `*problem` then says why.
  // Empty: any start is read on.
  std::function<bool(const unsigned char* start, std::size_t length, std::string* problem)> start_is_sound;
};

// Why load_file_to_buffer gave no buffer.
struct FileRefusal {
  enum Kind {
    kNone,
    kUnreadable,  // the path names no regular file, or it could not be opened or read
    kTooLarge,    // larger than the format's largest file
    kBadStart,    // the first bytes are none of the format's
  };
  Kind kind = kNone;
  // kUnreadable: the system's error text or file_error_text's words;
  // kTooLarge: "the file is larger than any map file can be (at most N bytes)";
  // kBadStart: what the format's look said.
  std::string reason;
};

// A file's bytes, in memory from operator new[] (so that tests of hostile
// sizes see what is allocated for them).
using FileBytes = std::unique_ptr<unsigned char[]>;

// Reads the whole regular file at `path` into one new buffer after the checks
// of `format`, and stores its length in `*size`. An empty file gives a valid
// buffer of zero bytes. Returns null, leaving `*size` unchanged and `*refusal`
// (when given) saying why, when the path names no regular file or it cannot be
// opened or read completely, or when `format` refuses it. Nothing that is not
// a regular file is waited for (see config/regular_file.h): a named pipe
// without a writer is refused at once.
FileBytes load_file_to_buffer(const std::string& path, const FileFormat& format, std::size_t* size,
                               FileRefusal* refusal = nullptr);

// The same without a format: any regular file an int can count, its buffer
// malloc'ed for the caller to release with free; `*reason` as `refusal.reason`.
unsigned char* load_file_to_buffer(const std::string& path, int* size, std::string* reason = nullptr);

#endif  // ORBWEAVE_VISION_FILE_IO_H
