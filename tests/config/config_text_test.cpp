#include "config/config.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

typedef slam::Config::ValueList ValueList;

// Every entry of a store, for comparing a whole store at once.
std::map<std::string, ValueList> entries(const slam::Config& config) {
  return std::map<std::string, ValueList>(config.begin(), config.end());
}

TEST(ConfigText, Syntax) {
  const struct {
    const char* text;
    std::map<std::string, ValueList> expected;
  } cases[] = {
      {"a=1\nb = 2\na=2", {{"a", {"2"}}, {"b", {"2"}}}},
      {"[slam.tracker]\nssd_threshold = 32768", {{"slam.tracker.ssd_threshold", {"32768"}}}},
      {"[slam.tracker.]\nssd_threshold=1", {{"slam.tracker.ssd_threshold", {"1"}}}},
      {"x = 1 # note", {{"x", {"1"}}}},
      {"x=a#b", {{"x", {"a"}}}},
      {"x=", {{"x", {""}}}},
      {"x=y=z", {{"x", {"y=z"}}}},
      {"  \t# only a comment\n\n\r\n k \t= v w \r\n", {{"k", {"v w"}}}},
      {"[a]\n[b]\nk=1\n[]\nk=2\n  [ ] # spaces inside\nk=3",
       {{"b.k", {"1"}}, {".k", {"2"}}, {" .k", {"3"}}}},
      {"[]\nk=1", {{".k", {"1"}}}},
      {"v = 100,[slam.planar_object_finder]", {{"v", {"100,[slam.planar_object_finder]"}}}},
      {"", {}},
      // A UTF-8 byte-order mark, as some editors write, is no part of the
      // first line.
      {"\xEF\xBB\xBF[slam.tracker]\nk=1", {{"slam.tracker.k", {"1"}}}},
      {"\xEF\xBB\xBF" "a = 1\nb=2", {{"a", {"1"}}, {"b", {"2"}}}},
  };
  for (const auto& c : cases) {
    slam::Config config;
    try {
      config.load_text(c.text, "");
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
      continue;
    }
    EXPECT_EQ(entries(config), c.expected) << c.text;
  }
}

TEST(ConfigText, PrefixGoesBeforeSections) {
  slam::Config config;
  config.load_text("k=1", "p");
  config.load_text("k=2", "");
  config.load_text("[b]\nc=1", "a");
  EXPECT_EQ(entries(config),
            (std::map<std::string, ValueList>{{"p.k", {"1"}}, {"k", {"2"}}, {"a.b.c", {"1"}}}));
}

// A line that is neither a header nor an assignment, or an assignment without
// a key, stops the text there; the assignments before it stay. An assignment
// without a key is refused inside a section too, where the section's prefix
// would otherwise be taken for the key.
TEST(ConfigText, SyntaxErrorKeepsEarlierAssignmentsAndNamesTheLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"a=1\nb=2\n  bare word  # comment\nc=3", "unrecognized line in 'bare word'"},
      {"a=1\nb=2\n= 5\nc=3", "no key before '=' in '= 5'"},
      {"a=1\nb=2\n[s]\n = 5 # five\nc=3", "no key before '=' in '= 5'"},
      {"a=1\nb=2\n[s]\n\t=\nc=3", "no key before '=' in '='"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    slam::Config config;
    try {
      config.load_text(c.text, "");
      ADD_FAILURE() << "no syntax error";
    } catch (const boost::program_options::invalid_config_file_syntax& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"a", {"1"}}, {"b", {"2"}}}));
    std::string problem;
    EXPECT_FALSE(slam::Config::check_text(c.text, problem));
    EXPECT_EQ(problem, c.message);
  }
}

// A directory of scratch files, removed with its content at the end of the test.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("orbweave_config_" + std::to_string(getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }

  static std::string zlib(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
  }

  // Loads a file into a fresh store and returns what reached standard error.
  std::string load(slam::Config& config, const std::string& name,
                   const std::string& prefix = "") const {
    ::testing::internal::CaptureStderr();
    config.load_file(path(name), prefix);
    return ::testing::internal::GetCapturedStderr();
  }

  std::filesystem::path dir_;
};

// A compressed sibling is read in place of the plain file; when both are
// there, one line says which is read.
TEST_F(ConfigFileTest, ConfPathPrefersItsCompressedSibling) {
  write("a.conf", "from=plain\n");
  write("a.hash", zlib("from=compressed\n[s]\nk=1\n"));
  slam::Config config;
  EXPECT_EQ(load(config, "a.conf", "p"), "configuration file '" + path("a.conf") +
                                             "' is not read: its compressed sibling '" + path("a.hash") +
                                             "' is read in its place\n");
  EXPECT_EQ(entries(config),
            (std::map<std::string, ValueList>{{"p.from", {"compressed"}}, {"p.s.k", {"1"}}}));
  // With a caller, the line names it; a folder of the plain file's name is no
  // plain file to mention.
  ::testing::internal::CaptureStderr();
  slam::Config called;
  called.load_file(path("a.conf"), "", "orbweave_load_config_path");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("orbweave_load_config_path: configuration file '", 0), 0u);
  std::filesystem::create_directory(path("b.conf"));
  write("b.hash", zlib("from=compressed\n"));
  slam::Config folder;
  EXPECT_EQ(load(folder, "b.conf"), "");
  EXPECT_EQ(entries(folder), (std::map<std::string, ValueList>{{"from", {"compressed"}}}));

  std::filesystem::remove(path("a.hash"));
  slam::Config plain;
  EXPECT_EQ(load(plain, "a.conf"), "");
  EXPECT_EQ(entries(plain), (std::map<std::string, ValueList>{{"from", {"plain"}}}));

  std::filesystem::remove(path("a.conf"));
  slam::Config none;
  EXPECT_EQ(load(none, "a.conf"), "");
  EXPECT_EQ(entries(none), (std::map<std::string, ValueList>{}));
}

TEST_F(ConfigFileTest, OtherPathsAreAlwaysCompressed) {
  write("settings.z", zlib("k=1"));
  write("plain.txt", "k=2\n");
  slam::Config config;
  EXPECT_EQ(load(config, "settings.z"), "");
  EXPECT_EQ(config.get_values("k"), ValueList{"1"});

  slam::Config plain;
  EXPECT_EQ(load(plain, "plain.txt").rfind("Exception: ", 0), 0u);
  EXPECT_EQ(entries(plain), (std::map<std::string, ValueList>{}));
}

// A damaged compressed file is never applied in part: nothing of it reaches the
// store and one "Exception: " line says why.
TEST_F(ConfigFileTest, DamagedCompressedFileAppliesNothing) {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "key" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
  const std::string good = zlib(text);
  ASSERT_GT(good.size(), 100u);

  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;
  std::string bad_checksum = good;
  bad_checksum[bad_checksum.size() - 1] ^= 0x01;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"flipped", flipped},
               {"bad checksum", bad_checksum},
               {"truncated", good.substr(0, good.size() * 3 / 4)},
               {"no checksum", good.substr(0, good.size() - 4)},
               {"empty", ""},
               {"not zlib", "k=1\n"}};
  for (const auto& c : cases) {
    write("damaged.hash", c.bytes);
    slam::Config config;
    config.set_value("before", "kept");
    const std::string errors = load(config, "damaged.conf");
    EXPECT_EQ(errors.rfind("Exception: ", 0), 0u) << c.name << ": " << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
    EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"before", {"kept"}}})) << c.name;
  }

  write("damaged.hash", good);
  slam::Config config;
  EXPECT_EQ(load(config, "damaged.conf"), "");
  EXPECT_EQ(config.get_values("key399"), ValueList{"2793"});
}

// A compressed file may inflate to the limit and no further: a longer text is
// refused while it inflates, like a damaged file, before it is held whole.
TEST_F(ConfigFileTest, InflatedTextIsLimited) {
  // A key, then comment lines up to the wanted size.
  const auto text_of_size = [](std::size_t size) {
    std::string text = "k=1\n";
    const std::string line = "#" + std::string(1022, 'x') + "\n";
    while (text.size() + line.size() <= size) text += line;
    text += "#" + std::string(size - text.size() - 1, 'y');
    return text;
  };
  const std::size_t limit = slam::Config::kMaxInflatedFileBytes;
  write("limit.hash", zlib(text_of_size(limit)));
  slam::Config at_limit;
  EXPECT_EQ(load(at_limit, "limit.conf"), "");
  EXPECT_EQ(at_limit.get_values("k"), ValueList{"1"});

  write("over.hash", zlib(text_of_size(limit + 1)));
  slam::Config over;
  EXPECT_EQ(load(over, "over.conf"),
            "Exception: damaged compressed configuration file '" + path("over.hash") + "': text longer than " +
                std::to_string(limit) + " bytes\n");
  EXPECT_EQ(entries(over), (std::map<std::string, ValueList>{}));
}

// A compressed sibling that changes nothing (damaged, longer than the
// longest file or text, with a wrong line, or not a file) is named in one
// line, which says that the plain file beside it is read in its place, and
// the plain file is read: the good file is never lost to a bad sibling.
TEST_F(ConfigFileTest, ACompressedSiblingThatChangesNothingLeavesThePlainFileToBeRead) {
  const std::size_t limit = slam::Config::kMaxInflatedFileBytes;
  const std::string good = zlib("from=compressed\n");
  std::string bad_checksum = good;
  bad_checksum[bad_checksum.size() - 1] ^= 0x01;
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string problem;  // after the file's path
  } cases[] = {
      {"damaged", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << bad_checksum; },
       "': invalid data or checksum"},
      {"long", [&](const std::string& p) {
         std::ofstream(p, std::ios::binary) << good;
         std::filesystem::resize_file(p, limit + 1);
       },
       "' is longer than " + std::to_string(limit) + " bytes"},
      {"inflated", [&](const std::string& p) {
         std::ofstream(p, std::ios::binary) << zlib("from=compressed\n" + std::string(limit, '#'));
       },
       "': text longer than " + std::to_string(limit) + " bytes"},
      {"wrong line", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << zlib("from=compressed\nbare\n"); },
       "', line 2: unrecognized line in 'bare'; nothing of the file is applied"},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }, "' cannot be read: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("x.hash"));
    c.make(path("x.hash"));
    write("x.conf", "from=plain\n");
    slam::Config config;
    const std::string said = load(config, "x.conf");
    const std::string kind = std::string(c.name) == "damaged" || std::string(c.name) == "inflated"
                                 ? "damaged compressed configuration file '"
                                 : "configuration file '";
    EXPECT_EQ(said, "Exception: " + kind + path("x.hash") + c.problem + "; '" + path("x.conf") +
                        "' is read in its place\n");
    EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"from", {"plain"}}}));
    // Without a plain file, the sibling's line alone.
    std::filesystem::remove(path("x.conf"));
    slam::Config alone;
    EXPECT_EQ(load(alone, "x.conf"), "Exception: " + kind + path("x.hash") + c.problem + "\n");
    EXPECT_EQ(entries(alone), (std::map<std::string, ValueList>{}));
  }
}

// A file that an editor wrote with a UTF-8 byte-order mark: its first key is
// read as written, plain or compressed.
TEST_F(ConfigFileTest, AByteOrderMarkIsNoPartOfTheFirstKey) {
  const std::string text = "\xEF\xBB\xBFslam.tracker.search_delta = 12\n[slam.tracker]\nmax_pvs_size = 400\n";
  write("bom.conf", text);
  write("packed.hash", zlib(text));
  for (const char* name : {"bom.conf", "packed.conf"}) {
    SCOPED_TRACE(name);
    slam::Config config;
    EXPECT_EQ(load(config, name), "");
    EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"slam.tracker.max_pvs_size", {"400"}},
                                                                  {"slam.tracker.search_delta", {"12"}}}));
  }
}

// A file with a wrong line anywhere changes nothing, plain or compressed: the
// lines before it are not applied either. One "Exception: " line names the
// file, the line's number and the line, and with a caller the call.
TEST_F(ConfigFileTest, AFileWithAWrongLineAppliesNothing) {
  const struct {
    const char* name;
    const char* text;
    bool compressed;
    const char* caller;
    const char* where;  // the line's number and the reader's message
  } cases[] = {
      {"middle.conf", "a=1\nb=2\n  bare word  # comment\nc=3\n", false, nullptr,
       "line 3: unrecognized line in 'bare word'"},
      {"first.conf", "bare\na=1\n", false, nullptr, "line 1: unrecognized line in 'bare'"},
      {"last.conf", "a=1\n[s]\n\n# note\nb = 2\ntail", false, nullptr, "line 6: unrecognized line in 'tail'"},
      {"packed.conf", "a=1\n[s]\nb=2\nbare\n", true, nullptr, "line 4: unrecognized line in 'bare'"},
      {"called.conf", "a=1\nbare\n", false, "orbweave_load_config_path", "line 2: unrecognized line in 'bare'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string file = c.compressed ? name.substr(0, name.size() - 4) + "hash" : name;
    write(file, c.compressed ? zlib(c.text) : std::string(c.text));
    slam::Config config;
    config.set_value("a", "before");
    ::testing::internal::CaptureStderr();
    config.load_file(path(c.name), "", c.caller);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Exception: " + (c.caller ? std::string(c.caller) + ": " : std::string()) +
                        "configuration file '" + path(file) + "', " + c.where + "; nothing of the file is applied\n");
    EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"a", {"before"}}}));
  }
  // The same text put right applies whole.
  write("middle.conf", "a=1\nb=2\n# bare word\nc=3\n");
  slam::Config config;
  EXPECT_EQ(load(config, "middle.conf"), "");
  EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"a", {"1"}}, {"b", {"2"}}, {"c", {"3"}}}));
}

// Only where there is no file (a missing one, or a path through a file as if
// it were a folder) is a configuration file skipped silently. One that is
// there but cannot be read is named with the reason, and changes nothing; a
// compressed sibling that cannot be read is named too, and the plain file is
// read in its stead.
TEST_F(ConfigFileTest, AFileThatIsThereButCannotBeReadIsNamed) {
  const bool root = geteuid() == 0;  // root reads every file, whatever its mode
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;
    const char* reason;  // empty: silence
  } cases[] = {
      {"missing.conf", [](const std::string&) { return true; }, ""},
      {"plain/inside.conf",
       [](const std::string& p) {
         return static_cast<bool>(std::ofstream(std::filesystem::path(p).parent_path()) << "a file");
       },
       ""},
      {"folder.conf", [](const std::string& p) { return std::filesystem::create_directory(p); }, "Is a directory"},
      {"fifo.conf", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, "not a regular file"},
      {"zero.conf", [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; },
       "not a regular file"},
      {"null.hash", [](const std::string& p) { return symlink("/dev/null", p.c_str()) == 0; },
       "not a regular file"},
      {"locked.conf",
       [](const std::string& p) {
         return static_cast<bool>(std::ofstream(p) << "a=1\n") && chmod(p.c_str(), 0) == 0;
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (root && std::string(c.reason) == "Permission denied") continue;
    ASSERT_TRUE(c.make(path(c.name)));
    slam::Config config;
    config.set_value("a", "before");
    const std::string said = load(config, c.name);
    EXPECT_EQ(said, *c.reason == '\0' ? std::string()
                                      : "Exception: configuration file '" + path(c.name) +
                                            "' cannot be read: " + c.reason + "\n");
    EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"a", {"before"}}}));
  }

  std::filesystem::create_directory(path("sibling.hash"));
  write("sibling.conf", "a=plain\n");
  slam::Config config;
  EXPECT_EQ(load(config, "sibling.conf"), "Exception: configuration file '" + path("sibling.hash") +
                                              "' cannot be read: Is a directory; '" + path("sibling.conf") +
                                              "' is read in its place\n");
  EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"a", {"plain"}}}));
}

// A file's value outside its key's range is refused with one line naming the
// file; the key keeps its value and the rest of the file applies. Keys without
// a range (the host application's own) are stored quietly.
TEST_F(ConfigFileTest, ValuesOutsideTheirRangeAreRefused) {
  const std::string text =
      "[slam.tracker]\nsearch_delta = 100000\nmax_pvs_size = 500\n"
      "[vision.fast]\nthreshold_measure = harris\nranking_measure = best\n"
      "[host]\nanything = 1e999\n";
  for (const char* name : {"plain.conf", "packed.conf"}) {
    SCOPED_TRACE(name);
    const bool packed = std::string(name) == "packed.conf";
    if (packed) {
      write("packed.hash", zlib(text));
    } else {
      write(name, text);
    }
    const std::string source = packed ? path("packed.hash") : path(name);
    slam::Config config;
    config.set_value("slam.tracker.search_delta", "10");
    EXPECT_EQ(load(config, name),
              source +
                  ": slam.tracker.search_delta = \"100000\" refused (outside the range; valid: an integer in 0..64); "
                  "the key keeps \"10\"\n" +
                  source +
                  ": vision.fast.ranking_measure = \"best\" refused (not one of the choices; valid: one of: "
                  "shi-tomasi harris); the key keeps its default\n");
    EXPECT_EQ(entries(config), (std::map<std::string, ValueList>{{"host.anything", {"1e999"}},
                                                                  {"slam.tracker.max_pvs_size", {"500"}},
                                                                  {"slam.tracker.search_delta", {"10"}},
                                                                  {"vision.fast.threshold_measure", {"harris"}}}));
  }
}

TEST_F(ConfigFileTest, ConstructorsLoadAFile) {
  write("c.conf", "[x]\ny=1\n");
  EXPECT_EQ(slam::Config(path("c.conf")).get_values("x.y"), ValueList{"1"});
  EXPECT_EQ(slam::Config(path("c.conf").c_str()).get_values("x.y"), ValueList{"1"});
  EXPECT_EQ(entries(slam::Config(static_cast<const char*>(nullptr))),
            (std::map<std::string, ValueList>{}));
}

TEST(ConfigCommandLine, PositionalValuesAppendOthersReplace) {
  slam::Config config;
  config.set_value("cfg.input", "earlier");
  config.set_value("cfg.depth", "1");
  const char* argv[] = {"program", "first", "--depth=3", "second", nullptr};
  config.parse(4, argv, "input", "cfg");
  EXPECT_EQ(config.get_values("cfg.input"), (ValueList{"earlier", "first", "second"}));
  EXPECT_EQ(config.get_values("cfg.depth"), ValueList{"3"});

  slam::Config unprefixed;
  config.parse(2, argv, "input", "");
  unprefixed.parse(4, argv, "input", "");
  EXPECT_EQ(unprefixed.get_values("input"), (ValueList{"first", "second"}));
  EXPECT_EQ(unprefixed.get_values("depth"), ValueList{"3"});

  // Nothing to parse without arguments; a NULL vector is no arguments.
  slam::Config empty;
  empty.parse(1, argv, "input", "");
  empty.parse(0, nullptr, "input", "");
  empty.parse(5, nullptr, "input", "");
  EXPECT_EQ(entries(empty), (std::map<std::string, ValueList>{}));
}

}  // namespace
