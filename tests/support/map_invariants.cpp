/*
 * Cross-checks the parts of a map that store the same facts twice and returns one line of text per
 * disagreement, or an empty string if there are none. Three passes read the map and write to one
 * shared Report: first the id tables and owner pointers, then the links between points and
 * measurements, then the neighbour counts. A pass does not stop at its first finding, so one
 * damaged entry can show up in several lines.
 */
#include "tests/support/map_invariants.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace support {
namespace {

// Keeps the output readable when one mistake breaks thousands of entries. A report of exactly 40
// lines may stand for more violations than it shows.
const int kMaxReported = 40;

// Collects the pieces of one violation in `line_` and moves them to `out_` when end() is called.
// Text streamed without a closing end() never reaches the result.
class Report {
 public:
  template <typename T>
  Report& operator<<(const T& value) {
    if (count_ <= kMaxReported) line_ << value;
    return *this;
  }
  // Ends one violation.
  void end() {
    if (count_ < kMaxReported) out_ << line_.str() << "\n";
    line_.str("");
    // Counts dropped violations too, which lets the output operator skip formatting once the limit
    // is passed.
    ++count_;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream line_;
  int count_ = 0;
};

void check_tables(const slam::Map& map, Report& report) {
  for (size_t i = 0; i < map.points.size(); ++i) {
    const slam::Point& p = map.points[i];
    if (p.owner != &map) (report << "point " << i << ": wrong owner").end();
    // The range tests come first because they guard the table lookup. This also finds duplicate
    // ids: if the points at 2 and 4 both have id 7, the table can name only one of them, and the
    // other is reported.
    if (p.id < 0 || p.id >= static_cast<int>(map.point_id_to_index.size()) ||
        map.point_id_to_index[p.id] != static_cast<int>(i))
      (report << "point " << i << " (id " << p.id << "): id table does not name it").end();
  }
  // The opposite direction finds stale entries, such as one left behind for a removed point, which
  // the loop over the points cannot see.
  for (size_t id = 0; id < map.point_id_to_index.size(); ++id) {
    const int index = map.point_id_to_index[id];
    // -1 marks an id that no point uses, which is allowed; other negative values are reported
    // below.
    if (index == -1) continue;
    if (index < 0 || index >= static_cast<int>(map.points.size()) ||
        map.points[index].id != static_cast<int>(id))
      (report << "point id " << id << ": table entry " << index << " names another point").end();
  }
  for (size_t i = 0; i < map.cameras.size(); ++i) {
    const slam::Camera& c = map.cameras[i];
    if (c.owner != &map) (report << "camera " << i << ": wrong owner").end();
    if (c.index != static_cast<int>(i))
      (report << "camera " << i << ": index field " << c.index).end();
    if (c.id < 0 || c.id >= static_cast<int>(map.camera_id_to_index.size()) ||
        map.camera_id_to_index[c.id] != static_cast<int>(i))
      (report << "camera " << i << " (id " << c.id << "): id table does not name it").end();
  }
  for (size_t id = 0; id < map.camera_id_to_index.size(); ++id) {
    const int index = map.camera_id_to_index[id];
    if (index == -1) continue;
    if (index < 0 || index >= static_cast<int>(map.cameras.size()) ||
        map.cameras[index].id != static_cast<int>(id))
      (report << "camera id " << id << ": table entry " << index << " names another camera").end();
  }
}

// Checks the links from both ends: an observation must lead to a measurement of the same point,
// and a measurement must be listed by its point. Either loop alone would miss links that exist on
// one side only.
void check_observations(const slam::Map& map, Report& report) {
  for (size_t i = 0; i < map.points.size(); ++i) {
    const slam::Point& p = map.points[i];
    for (const slam::MeasurementRef& ref : p.observations) {
      if (ref.camera_index >= map.cameras.size() ||
          ref.measurement_index >= map.cameras[ref.camera_index].measurements.size()) {
        (report << "point id " << p.id << ": observation (" << ref.camera_index << ", "
                << ref.measurement_index << ") names no measurement")
            .end();
        // The reference leads nowhere, so following it below would read outside the vectors.
        continue;
      }
      const slam::Measurement& m = map.measurement(ref);
      if (m.point_id != p.id || m.camera_index() != ref.camera_index)
        (report << "point id " << p.id << ": observation (" << ref.camera_index << ", "
                << ref.measurement_index << ") names a measurement of point " << m.point_id
                << " in camera index " << m.camera_index())
            .end();
    }
  }
  for (size_t c = 0; c < map.cameras.size(); ++c) {
    const std::vector<slam::Measurement>& ms = map.cameras[c].measurements;
    for (size_t j = 0; j < ms.size(); ++j) {
      // A measurement stores its camera's index itself, so it goes wrong if cameras are moved
      // within the vector and the measurements are not updated.
      if (ms[j].camera_index() != static_cast<int>(c))
        (report << "camera " << c << " measurement " << j << ": camera index bits "
                << ms[j].camera_index())
            .end();
      const int index = map.point_index(ms[j].point_id);
      if (index < 0) {
        (report << "camera " << c << " measurement " << j << ": point id " << ms[j].point_id
                << " is not in the map")
            .end();
        continue;
      }
      const std::vector<slam::MeasurementRef>& obs = map.points[index].observations;
      // Both indices have to match, since a point may be observed by several cameras under the
      // same measurement number.
      const bool listed = std::any_of(obs.begin(), obs.end(), [&](const slam::MeasurementRef& r) {
        return r.camera_index == c && r.measurement_index == j;
      });
      if (!listed)
        (report << "camera " << c << " measurement " << j << ": point id " << ms[j].point_id
                << " does not list it")
            .end();
    }
  }
}

void check_neighbours(const slam::Map& map, Report& report) {
  // Recount: every pair of observations of a point is one shared point for the
  // two keyframes, in both directions.
  std::vector<std::map<int, int> > recount(map.cameras.size());
  for (const slam::Point& p : map.points) {
    const std::vector<slam::MeasurementRef>& obs = p.observations;
    for (size_t a = 0; a < obs.size(); ++a) {
      // Starting at a + 1 visits each pair once: a point with three observations gives three
      // pairs.
      for (size_t b = a + 1; b < obs.size(); ++b) {
        // Such observations are already reported by check_observations; here they would index
        // outside `recount`.
        if (obs[a].camera_index >= map.cameras.size() || obs[b].camera_index >= map.cameras.size())
          continue;
        // The outer position is a camera index but the inner key is a camera id. If cameras 0 and
        // 2 have ids 4 and 9, a shared point raises recount[0][9] and recount[2][4].
        ++recount[obs[a].camera_index][map.cameras[obs[b].camera_index].id];
        ++recount[obs[b].camera_index][map.cameras[obs[a].camera_index].id];
      }
    }
  }
  for (size_t c = 0; c < map.cameras.size(); ++c) {
    const slam::Camera& camera = map.cameras[c];
    // Compares whole tables, so an entry left at a count of zero is a violation as well: the
    // recount holds no zeros.
    if (camera.neighbours != recount[c]) {
      report << "camera " << c << " (id " << camera.id << "): neighbours {";
      for (const auto& e : camera.neighbours) report << " " << e.first << ":" << e.second;
      report << " } but a recount gives {";
      for (const auto& e : recount[c]) report << " " << e.first << ":" << e.second;
      (report << " }").end();
    }
    // The cached list is compared only while it is marked valid; an outdated list without the mark
    // is no violation.
    if (camera.neighbour_list_valid) {
      std::vector<std::pair<int, int> > listed = camera.neighbour_list_cache;
      // Sorted because only the contents matter here, while the map beside it iterates in
      // ascending id order.
      std::sort(listed.begin(), listed.end());
      const std::vector<std::pair<int, int> > table(camera.neighbours.begin(),
                                                    camera.neighbours.end());
      if (listed != table)
        (report << "camera " << c << ": neighbour list marked valid but stale").end();
    }
  }
}

}  // namespace

// Takes no lock, so the caller must keep other threads from changing the map during the check.
std::string map_invariant_violations(const slam::Map& map) {
  Report report;
  check_tables(map, report);
  check_observations(map, report);
  check_neighbours(map, report);
  return report.str();
}

}  // namespace support
