// A recorded session: what a phone's camera, motion sensors and touch screen
// delivered, played back by the host in place of the live devices.
//
// A session is a folder holding "session.txt" and the frame images. Each line
// of session.txt is one record; '#' starts a comment; times are in seconds and
// never decrease from one line to the next:
//   device NAME                         the phone's machine name (optional)
//   frame T FILE                        a camera frame: a PNG (grey, RGB or RGBA)
//                                       relative to the folder
//   accel T X Y Z                       accelerometer, in g, device axes
//   motion T UX UY UZ RX RY RZ GX GY GZ user acceleration (g), rotation rate
//                                       (rad/s) and gravity (g), device axes
//   touch_started T X Y                 a touch in viewport points (y down);
//   touch_moved, touch_ended, touch_cancelled   likewise
//   pause T, resume T                   the application becomes inactive, active
// Device axes and signs are those of an Android phone whose back camera has
// SENSOR_ORIENTATION 90 (x right, y up, z out of the screen in portrait; the
// accelerometer and gravity give the force that holds the phone up, here in g;
// rotation rates right-handed): the host swaps x and y, after which they follow
// the kit's camera-frame convention (gravity towards the ground). An iPhone's
// accelerometer and gravity readings are the negatives of these (see "Sensor
// axes" in api/orbweave.h).
#ifndef ORBWEAVE_SAMPLE_SESSION_H
#define ORBWEAVE_SAMPLE_SESSION_H

#include <istream>
#include <string>
#include <vector>

enum class SessionEventKind {
  frame,
  touch_started,
  touch_moved,
  touch_ended,
  touch_cancelled,
  pause,
  resume
};

// A line the host acts on at its time, in file order.
struct SessionEvent {
  SessionEventKind kind = SessionEventKind::frame;
  double time = 0;
  int line = 0;          // in session.txt
  int frame_number = 0;  // frames: 1 for the session's first frame line, 2, ...
  std::string file;      // frames: the image's path (the folder joined)
  double x = 0;          // touches: viewport points
  double y = 0;
};

// An accelerometer reading uses values[0..2]; a device-motion reading all nine
// (user acceleration, rotation rate, gravity), as recorded.
struct SensorReading {
  double time = 0;
  float values[9] = {};
};

struct Session {
  std::string folder;
  std::string device;  // empty when the session names none
  std::vector<SessionEvent> events;
  std::vector<SensorReading> accelerometer;  // in time order
  std::vector<SensorReading> motion;         // in time order
};

// The name this machine reports (uname's machine field, e.g. "x86_64"): the
// device of a session that names none.
std::string machine_name();

enum class SessionStatus { ok, cannot_open, malformed };

// Reads folder/session.txt. cannot_open when the file cannot be opened;
// malformed when a line is not one of the records above, has the wrong number
// of fields, a field that is no finite number, a time before the previous
// line's, a frame file outside the folder, or a frame image over 4096 pixels a
// side; the message then names the file and the line. Frame images that cannot
// be read are not errors here: the host skips them as bad frames.
SessionStatus read_session(const std::string& folder, Session& session, std::string& message);

// The same on session.txt's text, for a session in `folder`.
SessionStatus parse_session(std::istream& text, const std::string& folder, Session& session,
                            std::string& message);

#endif  // ORBWEAVE_SAMPLE_SESSION_H
