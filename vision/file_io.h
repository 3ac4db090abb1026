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
//     caller may not write is refused (the check is the process's real user's,
//     as access() makes it on every C library).
//   - The bytes go first to a temporary file beside the file replaced, named
//     "." + its name + ".orbweave-save" (a name that would exceed the folder's
//     name limit keeps the start of the file's name and a hash of the whole),
//     are flushed to disk and then renamed over it. The temporary is created
//     afresh (never opened where something of its name is), with no more
//     access than the file it becomes: beside an existing file with owner-only
//     access, then given that file's permission bits before anything is
//     written; beside no file, with the bits a new file gets (0666 less the
//     process's umask). A replaced file thus keeps its permission bits.
//   - A save holds a lock on its temporary while it writes: a temporary that
//     nobody holds was left by a save that ended early (the process killed, or
//     left through _exit() or quick_exit()), and the next save to the same file
//     removes it. While another process's save to the same file holds it, the
//     save is refused. Where the file system has no locks (flock fails with
//     ENOLCK, ENOSYS or EOPNOTSUPP), the temporary's exclusive creation alone
//     keeps saves apart: a save goes on unlocked, and a temporary already there
//     refuses the save, since nothing tells a save under way from one that
//     ended early; the reason names the temporary, for the user to remove.
//   - Something of the temporary's name that is not a temporary a save could
//     have left (a folder, a link, anything but a regular file), or one that
//     cannot be replaced (another user's, in a folder where only its owner
//     may remove it), refuses the save with a reason that names it.
// Returns false, leaving the file as it was and no temporary that this call
// made, when any step fails (the folder is missing or not writable, the disk is
// full, ...); then `*reason`, when given, says why (the system's error text of
// the failed step, or file_error_text's words, config/regular_file.h, with the
// temporary's path where the temporary is in the way).
bool save_buffer_to_file(const std::string& path, const std::vector<unsigned char>& bytes,
                         std::string* reason = nullptr);

// A file's bytes at any offset, read as they are asked for: what a format's
// measure (below) sees of a file that has not been read whole.
class FileWindow {
 public:
  FileWindow(int fd, std::size_t size) : fd_(fd), size_(size) {}
  std::size_t size() const { return size_; }
  // Copies `length` bytes from `offset` into `data`; false when they cannot
  // all be read (beyond the size, a read error, the file cut shorter meanwhile).
  bool read(std::size_t offset, unsigned char* data, std::size_t length) const;

 private:
  int fd_;
  std::size_t size_;
};

// What a reader knows of a file format before it reads a file whole: the
// largest file the format can hold, a look at the first bytes that tells some
// files that hold nothing of the format at once, and for a format whose fields
// announce their lengths a walk through those fields that bounds each one and
// finds where the content ends. With it a huge or foreign file costs a look at
// its size, its first bytes and its structure, not a read and an allocation of
// its length.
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
  // After the start: walks the file through `file` (reading only what it
  // needs) and stores in `*length` how many bytes from the start hold the
  // content, no more than the file's size; only those are then read, into a
  // buffer of that size. False refuses the file before that; `*problem` then
  // says why. Empty: the whole file is the content.
  std::function<bool(const FileWindow& file, std::size_t* length, std::string* problem)> measure;
};

// Why load_file_to_buffer gave no buffer.
struct FileRefusal {
  enum Kind {
    kNone,
    kUnreadable,  // the path names no regular file, or it could not be opened or read
    kTooLarge,    // larger than the format's largest file
    kBadStart,    // the first bytes are none of the format's
    kBadContent,  // the format's walk through the file refused it
  };
  Kind kind = kNone;
  // kUnreadable: the system's error text or file_error_text's words;
  // kTooLarge: "the file is larger than any map file can be (at most N bytes)";
  // kBadStart, kBadContent: what the format's look or walk said.
  std::string reason;
};

// A file's bytes, in memory from operator new[] (so that tests of hostile
// sizes see what is allocated for them).
using FileBytes = std::unique_ptr<unsigned char[]>;

// Reads the whole regular file at `path` (or, with a measure, the content
// that the measure finds at its start) into one new buffer after the checks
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
