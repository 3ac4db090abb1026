// evaluate render OUT_DIR [--seeds N] [--first-seed S] [--sequences a,b,...]
// evaluate offaxis OUT_DIR PHOTO
// evaluate report SEQUENCE_DIR RUN_DIR [--data DIR] [--details]
// evaluate sizes | family
// evaluate describe NAME [SEED]
//
// The tracking evaluation's two halves around the host program
// (tools/evaluate/host): `render` films the evaluation sequences
// (evaluation_sequences.h) through the kit's default camera (or the
// sequence's own) and writes, per sequence and seed, a folder NAME-SEED with
// sequence.txt and frames.raw (evaluation_files.h); `report` (report.h) reads
// those and the host's runs, prints the tables of scripts/evaluate and writes
// each run's data for its plot and for trajectory tools. `offaxis` writes
// the off-axis photographs of a print that scripts/evaluate trains target
// models from (evaluation::offaxis_views(): OUT_DIR/STEM-x10.png and so on,
// STEM the photograph's file name without its extension) and prints their
// paths, one a line. `sizes` and `family` print the size sequences' and the
// surface family's names; `describe` what a surface family's sequence drew
// for the seed (its scene and path, as its sequence.txt's description line
// and the report's family list give it).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <orbweave/orbweave.h>

#include "config/config.h"
#include "tools/evaluate/evaluation_files.h"
#include "tools/evaluate/evaluation_sequences.h"
#include "tools/evaluate/report.h"
#include "sample/png_file.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/parallel.h"
#include "tools/scene/photo.h"
#include "tools/scene/scene.h"

namespace {

namespace fs = std::filesystem;

// The camera of the sequences: the kit's own default phone camera (its
// "vision.camera_parameters" on a machine without a device section), so that
// the host hands the kit exactly the camera that filmed the frames.
struct FilmCamera {
  std::string parameters;
  vision::CameraModel model;
};

FilmCamera film_camera() {
  orbweave_init_config("x86_64");
  FilmCamera camera;
  camera.parameters = slam::global_config.get_string("vision.camera_parameters", "");
  camera.model = vision::CameraModelFactory(evaluation::kVideoWidth, evaluation::kVideoHeight).get_model(0);
  return camera;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// A frame that shows the same view as the one before it (a camera on a
// stand) is that frame's picture again, before the noise.
bool repeats_previous(const evaluation::EvaluationSequence& sequence, int k) {
  return k > 0 && !sequence.blank[k] && !sequence.blank[k - 1] &&
         support::pose_distance(sequence.poses[k], sequence.poses[k - 1]) == 0;
}

void write_sequence(const evaluation::EvaluationSequence& sequence, const FilmCamera& film, const fs::path& folder) {
  // A sequence of one photograph has the photograph's size.
  const int width = sequence.picture ? sequence.picture->width : evaluation::kVideoWidth;
  const int height = sequence.picture ? sequence.picture->height : evaluation::kVideoHeight;
  // A sequence of its own camera films with that camera.
  FilmCamera own;
  if (!sequence.camera_parameters.empty()) {
    own.parameters = sequence.camera_parameters;
    own.model = evaluation::camera_from_parameters(own.parameters, width, height);
  }
  const FilmCamera& filming = sequence.camera_parameters.empty() ? film : own;
  const vision::CameraModel& camera = filming.model;
  fs::create_directories(folder);
  const std::size_t frame_bytes = std::size_t(width) * height;
  const int count = static_cast<int>(sequence.poses.size());
  const unsigned char background = support::Scene::kBackground;
  std::vector<unsigned char> frames(frame_bytes * count, background);
  const support::Scene scene = evaluation::evaluation_scene(sequence);
  support::for_each_in_parallel(count, [&](int k) {
    unsigned char* pixels = &frames[frame_bytes * k];
    if (sequence.blank[k]) {
      std::memset(pixels, 90, frame_bytes);
    } else if (sequence.picture) {
      for (int y = 0; y < height; ++y) std::memcpy(pixels + y * width, sequence.picture->row(y), width);
    } else if (!repeats_previous(sequence, k)) {
      vision::ImageSlice<unsigned char> image(width, height, width, pixels);
      scene.render(sequence.poses[k], camera, image);
    }
  });
  for (int k = 1; k < count; ++k)
    if (repeats_previous(sequence, k))
      std::memcpy(&frames[frame_bytes * k], &frames[frame_bytes * (k - 1)], frame_bytes);
  if (sequence.noise > 0) {
    support::for_each_in_parallel(count, [&](int k) {
      if (sequence.blank[k]) return;
      std::mt19937 random(sequence.seed * 100003u + static_cast<unsigned>(k));
      std::uniform_int_distribution<int> offset(-sequence.noise, sequence.noise);
      unsigned char* pixels = &frames[frame_bytes * k];
      for (std::size_t i = 0; i < frame_bytes; ++i)
        pixels[i] = static_cast<unsigned char>(std::clamp(pixels[i] + offset(random), 0, 255));
    });
  }

  std::ofstream raw(folder / "frames.raw", std::ios::binary);
  raw.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
  if (!raw) throw std::runtime_error("cannot write " + (folder / "frames.raw").string());

  // sequence.txt last, so that a folder holding one is whole.
  std::ofstream text(folder / "sequence.txt.part");
  text << std::setprecision(10);
  text << "# orbweave evaluation sequence " << sequence.name << "\n";
  text << "size " << width << " " << height << "\n";
  text << "camera_parameters " << filming.parameters << "\n";
  text << "start " << sequence.start_frame << "\n";
  if (!sequence.description.empty()) text << "description " << sequence.description << "\n";
  if (sequence.slam_started_before) text << "slam_started_before 1\n";
  if (sequence.blackout_begin >= 0) text << "blackout " << sequence.blackout_begin << " " << sequence.blackout_end << "\n";
  if (!sequence.has_target)
    text << "goals " << sequence.first_pose_goal << " " << sequence.largest_error_goal_mm << "\n";
  if (sequence.has_target) {
    const evaluation::EvaluationTarget& target = sequence.target;
    const TooN::Vector<3>& o = target.centre;
    const TooN::Vector<3>& x = target.x_axis;
    const TooN::Vector<3>& n = target.normal;
    text << "target " << target.name << " " << target.width << " " << target.height << "\n";
    // One model per photograph and width, shared by the sequences beside this one.
    text << "target_model ../target_models/" << fs::path(target.photo).stem().string() << "-" << target.model_pixels
         << ".model " << support::photo_path(target.photo) << " " << target.model_pixels << "\n";
    if (target.placed) {
      text << "target_pose " << o[0] << " " << o[1] << " " << o[2] << " " << x[0] << " " << x[1] << " " << x[2]
           << " " << n[0] << " " << n[1] << " " << n[2] << "\n";
    } else {
      text << "target_corners";
      for (const TooN::Vector<2>& corner : target.corners) text << " " << corner[0] << " " << corner[1];
      text << "\n";
    }
  }
  if (sequence.surface.known) {
    const TooN::Vector<3>& n = sequence.surface.normal;
    text << "surface_normal " << n[0] << " " << n[1] << " " << n[2] << "\n";
    const TooN::Vector<3>& p = sequence.surface.point;
    if (sequence.surface.placed) text << "surface_point " << p[0] << " " << p[1] << " " << p[2] << "\n";
  }
  for (const evaluation::EvaluationSurfaceOption& option : sequence.surface_options) {
    const TooN::Vector<3>& n = option.normal;
    const TooN::Vector<3>& p = option.point;
    text << "surface_option " << option.name << " " << n[0] << " " << n[1] << " " << n[2] << " " << p[0] << " "
         << p[1] << " " << p[2] << "\n";
  }
  for (int k = 0; k < count; ++k) {
    const TooN::SE3<double>& pose = sequence.poses[k];
    const TooN::Vector<3> gravity = support::gravity_in_camera(pose);
    // The rotation rate that carries frame k − 1 onto frame k in the kit's
    // motion model, pose_k = exp(v·dt)·pose_{k−1} (frame 0 repeats frame 1's).
    const int from = k == 0 ? 0 : k - 1, to = k == 0 ? 1 : k;
    const TooN::Vector<3> rate =
        (sequence.poses[to] * sequence.poses[from].inverse()).ln().slice<3, 3>() * evaluation::kFrameRate;
    // The camera centre's acceleration by second differences (those of the
    // nearest inner frame at the ends), in g.
    const auto centre = [&](int i) { return sequence.poses[i].inverse().get_translation(); };
    const int middle = std::clamp(k, 1, count - 2);
    const TooN::Vector<3> acceleration = (centre(middle + 1) - 2 * centre(middle) + centre(middle - 1)) *
                                         (evaluation::kFrameRate * evaluation::kFrameRate) / 9.81;
    const TooN::Vector<3> user = -(pose.get_rotation() * acceleration);
    const evaluation::TumPose truth = evaluation::tum_pose(k / evaluation::kFrameRate, pose.inverse());
    const TooN::Vector<3>& c = truth.centre;
    const double* q = truth.quaternion;
    text << "frame " << k << " " << k / evaluation::kFrameRate << " " << (sequence.blank[k] ? 1 : 0) << " "
         << gravity[0] << " " << gravity[1] << " " << gravity[2] << " " << user[0] << " " << user[1] << " " << user[2]
         << " " << rate[0] << " " << rate[1] << " "
         << rate[2] << " " << c[0] << " " << c[1] << " " << c[2] << " " << q[0] << " " << q[1] << " " << q[2]
         << " " << q[3] << "\n";
  }
  text.close();
  if (!text) throw std::runtime_error("cannot write " + (folder / "sequence.txt.part").string());
  fs::rename(folder / "sequence.txt.part", folder / "sequence.txt");
}

int offaxis(int argc, char** argv) {
  if (argc != 2) throw std::invalid_argument("offaxis needs an output folder and a photograph");
  const fs::path out = argv[0];
  const std::string photo_name = argv[1];
  const support::TexturePtr photo = support::load_photo(photo_name);
  fs::create_directories(out);
  for (const evaluation::OffAxisView& view : evaluation::offaxis_views()) {
    const support::TexturePtr picture = support::offaxis_photograph(photo, view.axis, view.degrees);
    const fs::path file = out / (fs::path(photo_name).stem().string() + "-" + view.name + ".png");
    std::string error;
    if (!write_grey_png(file.string(), picture->width, picture->height, picture->data, picture->stride, error))
      throw std::runtime_error(error);
    std::cout << file.string() << "\n";
  }
  return 0;
}

int render(int argc, char** argv) {
  if (argc < 1) throw std::invalid_argument("render needs an output folder");
  const fs::path out = argv[0];
  int seeds = 5, first_seed = 1;
  std::vector<std::string> names = evaluation::evaluation_sequence_names();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--seeds" && i + 1 < argc) {
      seeds = std::stoi(argv[++i]);
    } else if (option == "--first-seed" && i + 1 < argc) {
      first_seed = std::stoi(argv[++i]);
      if (first_seed < 1) throw std::invalid_argument("the first seed is 1 or more");
    } else if (option == "--sequences" && i + 1 < argc) {
      names = split(argv[++i], ',');
    } else {
      throw std::invalid_argument("unknown render option " + option);
    }
  }
  const FilmCamera camera = film_camera();
  for (const std::string& name : names) {
    for (int seed = first_seed; seed < first_seed + seeds; ++seed) {
      const fs::path folder = out / (name + "-" + std::to_string(seed));
      if (fs::exists(folder / "sequence.txt")) continue;
      std::cout << "rendering " << folder.string() << std::endl;
      write_sequence(evaluation::evaluation_sequence(name, static_cast<unsigned>(seed)), camera, folder);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "render") return render(argc - 2, argv + 2);
    if (command == "offaxis") return offaxis(argc - 2, argv + 2);
    if (command == "report") return evaluation::report(argc - 2, argv + 2);
    if (command == "sizes" && argc == 2) {
      // The size sequences' names, comma-separated, for scripts/evaluate --sizes.
      const std::vector<std::string>& names = evaluation::size_sequence_names();
      for (std::size_t i = 0; i < names.size(); ++i) std::cout << (i ? "," : "") << names[i];
      std::cout << "\n";
      return 0;
    }
    if (command == "family" && argc == 2) {
      // The surface family's names, comma-separated, for scripts/evaluate --family.
      const std::vector<std::string>& names = evaluation::surface_family_names();
      for (std::size_t i = 0; i < names.size(); ++i) std::cout << (i ? "," : "") << names[i];
      std::cout << "\n";
      return 0;
    }
    if (command == "describe" && (argc == 3 || argc == 4)) {
      // What a sequence of the surface family drew for a seed (1 unless given).
      const unsigned seed = argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 1u;
      const evaluation::EvaluationSequence sequence = evaluation::evaluation_sequence(argv[2], seed);
      std::cout << sequence.name << "-" << seed << ": "
                << (sequence.description.empty() ? "(no drawn parameters)" : sequence.description) << "\n";
      return 0;
    }
    std::cerr << "usage: evaluate render OUT_DIR [--seeds N] [--first-seed S] [--sequences a,b]\n"
                 "       evaluate sizes\n"
                 "       evaluate family\n"
                 "       evaluate describe NAME [SEED]\n"
                 "       evaluate offaxis OUT_DIR PHOTO\n"
                 "       evaluate report SEQUENCE_DIR RUN_DIR [--data DIR] [--details]\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "evaluate: " << error.what() << std::endl;
    return 1;
  }
}
