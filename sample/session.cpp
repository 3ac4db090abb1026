/*
 * Turns the text of a session into time-ordered lists and stops at the first malformed line.
 * read_session checks the file and passes its stream to parse_session, which feeds every line to a
 * single Parser. Sensor readings go to their own two lists and the other timed records to
 * `events`. The helpers report a bad field by throwing LineError, which parse_session catches and
 * completes with the file and line number.
 */
#include "session.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "png_file.h"

namespace {

struct RecordType {
  const char* keyword;
  int fields;  // after the keyword
  const char* fields_text;
};

// The counts include the time: a motion line has 1 + 9 = 10 fields. parse_line relies on them for
// its indexing, and SensorReading::values has room for nine values, so a longer sensor record
// needs a larger array.
const RecordType kRecordTypes[] = {
    {"device", 1, "a name"},
    {"frame", 2, "a time and a file"},
    {"accel", 4, "a time and x y z"},
    {"motion", 10, "a time and nine values"},
    {"touch_started", 3, "a time and x y"},
    {"touch_moved", 3, "a time and x y"},
    {"touch_ended", 3, "a time and x y"},
    {"touch_cancelled", 3, "a time and x y"},
    {"pause", 1, "a time"},
    {"resume", 1, "a time"},
};

// One line's parse; throws the message (without the line's position).
class LineError {
 public:
  explicit LineError(std::string message) : message(std::move(message)) {}
  std::string message;
};

double parse_number(const std::string& field) {
  const char* begin = field.c_str();
  // std::from_chars accepts no leading plus sign, so it is skipped here. The whole field must be
  // used up: "1.5x" stops at the x and is refused.
  if (*begin == '+') ++begin;
  double value = 0;
  const char* end = field.c_str() + field.size();
  const auto result = std::from_chars(begin, end, value);
  if (result.ec != std::errc() || result.ptr != end) throw LineError("'" + field + "' is not a number");
  // std::from_chars also reads "inf" and "nan", which would defeat the time comparison and the
  // range check.
  if (!std::isfinite(value)) throw LineError("'" + field + "' is not a finite number");
  return value;
}

float parse_reading(const std::string& field) {
  const double value = parse_number(field);
  // Converting a double beyond float's range is undefined, so 1e39 is refused before the cast.
  if (std::fabs(value) > std::numeric_limits<float>::max())
    throw LineError("'" + field + "' is too large for a sensor reading");
  return static_cast<float>(value);
}

// A frame's file stays inside the session folder: relative, no ".." step.
void check_frame_file(const std::string& file) {
  // Whole steps are compared: "a..b/1.png" passes, while "a/../1.png" is refused even though it
  // would lead back inside.
  bool inside = !file.empty() && file[0] != '/';
  std::istringstream steps(file);
  std::string step;
  while (inside && std::getline(steps, step, '/'))
    if (step == "..") inside = false;
  if (!inside) throw LineError("frame file '" + file + "' is not a relative path inside the session folder");
}

void check_frame_size(const std::string& path, const std::string& file) {
  int width = 0, height = 0;
  std::string unreadable;
  // An unreadable image is a bad frame at play time, not a malformed session.
  if (!read_png_size(path, width, height, unreadable)) return;
  if (width > kMaxPngSide || height > kMaxPngSide)
    throw LineError("frame image '" + file + "' is " + std::to_string(width) + "x" +
                    std::to_string(height) + " pixels, more than " + std::to_string(kMaxPngSide) +
                    " a side");
}

// The last case is not tested: parse_line must have dealt with the other keywords before it calls
// this.
SessionEventKind touch_kind(const std::string& keyword) {
  if (keyword == "touch_started") return SessionEventKind::touch_started;
  if (keyword == "touch_moved") return SessionEventKind::touch_moved;
  if (keyword == "touch_ended") return SessionEventKind::touch_ended;
  return SessionEventKind::touch_cancelled;
}

// Carries the last time and the frame count from line to line, so one session needs one Parser. It
// keeps references, so folder and session must outlive it.
class Parser {
 public:
  Parser(const std::string& folder, Session& session) : folder_(folder), session_(session) {}

  void parse_line(const std::string& text, int line) {
    // Without a '#', find returns npos and substr keeps the whole line. A '#' cuts even inside a
    // word, and fields split at white space, so a frame's file name can contain neither.
    std::istringstream words(text.substr(0, text.find('#')));
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) fields.push_back(word);
    if (fields.empty()) return;
    const RecordType* type = nullptr;
    for (const RecordType& candidate : kRecordTypes)
      if (fields[0] == candidate.keyword) type = &candidate;
    if (type == nullptr) throw LineError("unknown record '" + fields[0] + "'");
    if (static_cast<int>(fields.size()) - 1 != type->fields)
      throw LineError("'" + fields[0] + "' takes " + type->fields_text + " (" +
                      std::to_string(type->fields) + " fields), found " +
                      std::to_string(fields.size() - 1));
    const std::string& keyword = fields[0];
    if (keyword == "device") {
      // A parsed field is never empty, so an empty device means that none has been named yet.
      if (!session_.device.empty()) throw LineError("the device is named twice");
      session_.device = fields[1];
      return;
    }
    const double time = parse_number(fields[1]);
    // One clock covers all record types, which keeps each list in time order. Equal times pass:
    // 1.0, 1.0 is accepted, and 0.9 after that is refused.
    if (has_time_ && time < last_time_)
      throw LineError("time " + fields[1] + " is before the previous line's");
    has_time_ = true;
    last_time_ = time;

    SessionEvent event;
    event.time = time;
    event.line = line;
    if (keyword == "accel" || keyword == "motion") {
      SensorReading reading;
      reading.time = time;
      // Field 0 is the keyword and field 1 the time, so fields[2] lands in values[0]; an accel
      // line leaves values[3] to values[8] at zero.
      for (size_t i = 2; i < fields.size(); ++i) reading.values[i - 2] = parse_reading(fields[i]);
      (keyword == "accel" ? session_.accelerometer : session_.motion).push_back(reading);
      return;
    }
    if (keyword == "frame") {
      check_frame_file(fields[2]);
      event.kind = SessionEventKind::frame;
      // Frames whose image cannot be read are counted too, so the number matches the frame line's
      // place in the file.
      event.frame_number = ++frames_;
      event.file = folder_ + "/" + fields[2];
      check_frame_size(event.file, fields[2]);
    } else if (keyword == "pause" || keyword == "resume") {
      event.kind = keyword == "pause" ? SessionEventKind::pause : SessionEventKind::resume;
    } else {
      event.kind = touch_kind(keyword);
      event.x = parse_number(fields[2]);
      event.y = parse_number(fields[3]);
    }
    session_.events.push_back(event);
  }

 private:
  const std::string& folder_;
  Session& session_;
  bool has_time_ = false;
  double last_time_ = 0;
  int frames_ = 0;
};

}  // namespace

SessionStatus parse_session(std::istream& text, const std::string& folder, Session& session,
                            std::string& message) {
  session = Session();
  session.folder = folder;
  Parser parser(folder, session);
  std::string line;
  // Blank and comment lines count as well, so the number is the one an editor shows. After a
  // malformed line the session still holds the records before it.
  for (int number = 1; std::getline(text, line); ++number) {
    try {
      parser.parse_line(line, number);
    } catch (const LineError& error) {
      message = folder + "/session.txt:" + std::to_string(number) + ": " + error.message;
      return SessionStatus::malformed;
    }
  }
  return SessionStatus::ok;
}

SessionStatus read_session(const std::string& folder, Session& session, std::string& message) {
  const std::string path = folder + "/session.txt";
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    message = "Cannot open the session " + path + ": " + std::strerror(errno);
    return SessionStatus::cannot_open;
  }
  std::ifstream file(path);
  // stat succeeds for a folder too, so the file type is checked as well as the stream.
  if (!S_ISREG(status.st_mode) || !file) {
    message = "Cannot open the session " + path + ": not a readable file";
    return SessionStatus::cannot_open;
  }
  return parse_session(file, folder, session, message);
}

std::string machine_name() {
  utsname name;
  // A failed call gives an empty name.
  if (uname(&name) != 0) return "";
  return name.machine;
}
