/*
 * Feeds session texts to the parser and checks the resulting lists and messages. Frames, touches,
 * pauses and resumes land in one event list in the order written, while accelerometer and motion
 * readings go to lists of their own. Malformed input is judged by its status and by a message that
 * starts with the file and line. The last two tests separate missing files by kind: an absent
 * frame image is accepted, an absent session is not.
 */
#include "sample/session.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/sample/sample_fixtures.h"

namespace {

// Parses from memory. The folder serves to resolve frame files and to name session.txt in
// messages; that file itself need not exist.
SessionStatus parse(const std::string& text, const std::string& folder, Session& session,
                    std::string& message) {
  std::istringstream stream(text);
  return parse_session(stream, folder, session, message);
}

TEST(Session, EveryRecordIsReadInOrder) {
  Session session;
  std::string message;
  const std::string text =
      "# a recorded session\n"
      "device iPhone3,1\n"
      "\n"
      "accel 0 0.1 -0.2 -0.97   # first reading\n"
      "frame 0 frames/0001.png\n"
      "motion 0.01 1 2 3 4 5 6 7 8 9\n"
      "touch_started 0.02 100 +400.5\n"
      "frame 0.033 frames/0002.png\n"
      "touch_moved 0.04 1 2\n"
      "touch_ended 0.04 1 2\n"
      "touch_cancelled 0.05 1 2\n"
      "pause 0.06\n"
      "resume 0.07\n"
      "frame 0.07 frames/0003.png\n";
  ASSERT_EQ(parse(text, "/s", session, message), SessionStatus::ok) << message;
  EXPECT_EQ(session.device, "iPhone3,1");
  ASSERT_EQ(session.accelerometer.size(), 1u);
  // Sensor values are stored as floats, so the comparison is with a float literal.
  EXPECT_EQ(session.accelerometer[0].values[2], -0.97f);
  ASSERT_EQ(session.motion.size(), 1u);
  EXPECT_EQ(session.motion[0].time, 0.01);
  EXPECT_EQ(session.motion[0].values[8], 9);

  // The sensor records are missing here because they are not events. Equal times, as at 0.04 and
  // 0.07, are accepted and keep their written order.
  const SessionEventKind kinds[] = {SessionEventKind::frame,         SessionEventKind::touch_started,
                                    SessionEventKind::frame,         SessionEventKind::touch_moved,
                                    SessionEventKind::touch_ended,   SessionEventKind::touch_cancelled,
                                    SessionEventKind::pause,         SessionEventKind::resume,
                                    SessionEventKind::frame};
  ASSERT_EQ(session.events.size(), std::size(kinds));
  for (size_t i = 0; i < session.events.size(); ++i) EXPECT_EQ(session.events[i].kind, kinds[i]) << i;
  EXPECT_EQ(session.events[0].file, "/s/frames/0001.png");
  EXPECT_EQ(session.events[0].line, 5);
  // Frames are numbered from 1 and apart from other events, so the event at index 2 is frame 2.
  EXPECT_EQ(session.events[2].frame_number, 2);
  EXPECT_EQ(session.events[8].frame_number, 3);
  EXPECT_EQ(session.events[1].x, 100);
  EXPECT_EQ(session.events[1].y, 400.5);
}

TEST(Session, MalformedLinesAreNamedByNumber) {
  sample_test::TempFolder folder;
  // A real file is needed because the parser looks up the image size while reading the line.
  sample_test::write_png_file(folder / "huge.png", 4097, 2, 1, std::vector<unsigned char>(4097 * 2));
  // The messages are fragments to search for. 1e999 overflows even a double, while 3e39 fits a
  // double but exceeds the largest float, about 3.4e38, and so gets its own message. Times must
  // not go back even between different kinds of record, as in the accel and pause pair.
  const struct {
    std::string text;
    int line;
    std::string message;
  } cases[] = {
      {"blink 1\n", 1, "unknown record 'blink'"},
      {"frame 1\n", 1, "'frame' takes a time and a file (2 fields), found 1"},
      {"accel 0 1 2\n", 1, "'accel' takes a time and x y z (4 fields), found 3"},
      {"motion 0 1 2 3 4 5 6 7 8\n", 1, "found 9"},
      {"touch_started 0 1 2 3\n", 1, "found 4"},
      {"pause\n", 1, "'pause' takes a time (1 fields), found 0"},
      {"device\n", 1, "'device' takes a name"},
      {"accel 0 1 x 2\n", 1, "'x' is not a number"},
      {"accel 0 1 2.5.1 2\n", 1, "'2.5.1' is not a number"},
      {"touch_moved 1e999 1 2\n", 1, "'1e999' is not a number"},
      {"accel 0 nan 1 2\n", 1, "'nan' is not a finite number"},
      {"motion 0 1 2 3 4 5 6 7 8 -inf\n", 1, "'-inf' is not a finite number"},
      {"accel 0 1 2 3e39\n", 1, "'3e39' is too large for a sensor reading"},
      {"frame 2 a.png\n# fine\nframe 1 b.png\n", 3, "time 1 is before the previous line's"},
      {"accel 2 0 0 1\npause 1.5\n", 2, "time 1.5 is before"},
      {"frame 0 /etc/passwd\n", 1, "is not a relative path inside the session folder"},
      {"frame 0 frames/../../x.png\n", 1, "is not a relative path inside the session folder"},
      {"frame 0 huge.png\n", 1, "'huge.png' is 4097x2 pixels, more than 4096 a side"},
      {"device a\nframe 0 a.png\ndevice b\n", 3, "the device is named twice"},
  };
  for (const auto& c : cases) {
    Session session;
    std::string message;
    EXPECT_EQ(parse(c.text, folder.path(), session, message), SessionStatus::malformed) << c.text;
    const std::string where = folder.path() + "/session.txt:" + std::to_string(c.line) + ": ";
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind(where, 0), 0u) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(Session, UnreadableFrameImagesAreLeftToTheHost) {
  Session session;
  std::string message;
  // An image that cannot be read is no parse error, unlike one that can be read and is too large.
  EXPECT_EQ(parse("frame 0 missing.png\nframe 0 also/missing.png\n", "/nowhere", session, message),
            SessionStatus::ok)
      << message;
  EXPECT_EQ(session.events.size(), 2u);
}

TEST(Session, MissingSessionCannotBeOpened) {
  sample_test::TempFolder folder;
  Session session;
  std::string message;
  EXPECT_EQ(read_session(folder / "absent", session, message), SessionStatus::cannot_open);
  EXPECT_NE(message.find(folder / "absent/session.txt"), std::string::npos) << message;
  // A folder where the file should be.
  std::filesystem::create_directories(folder / "odd/session.txt");
  // On Linux a folder can be opened as a file stream and fails only on reading, so this must not
  // pass for an empty session.
  EXPECT_EQ(read_session(folder / "odd", session, message), SessionStatus::cannot_open);
}

}  // namespace
