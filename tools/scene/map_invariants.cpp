/*
 * Compares the redundant links inside a map with one another and writes the disagreements as lines
 * of text. One report goes through three passes: id tables, then the links between observations
 * and measurements in both directions, then the neighbour tables. A pass reports damage without
 * stopping the run, so the later passes test the indices held in observations before following
 * them.
 */
#include "tools/scene/map_invariants.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace support {
namespace {

const int kMaxReported = 40;

// Builds one violation at a time: << adds to a pending line and end() closes it. Without end(),
// the text would run into the next violation.
class Report {
 public:
  template <typename T>
  Report& operator<<(const T& value) {
    if (count_ <= kMaxReported) line_ << value;
    return *this;
  }
  // Ends one violation.
  void end() {
    // Violations 0 to 39 are written out; later ones are only counted, so a badly broken map gives
    // a bounded text.
    if (count_ < kMaxReported) out_ << line_.str() << "\n";
    line_.str("");
    ++count_;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream line_;
  int count_ = 0;
};

// Owner and id table of every record of one kind, and every live table entry
// naming a record of that id.
template <class Record>
void check_id_table(const slam::Map& map, const std::vector<Record>& records,
                    const std::vector<int>& id_to_index, const char* kind, Report& report) {
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.owner != &map) (report << kind << " " << i << ": wrong owner").end();
    // The range test comes first because r.id is used as a subscript. If records 2 and 5 both
    // carry id 7 and the table says 5, record 2 is reported here, so duplicate ids are found too.
    if (r.id < 0 || r.id >= static_cast<int>(id_to_index.size()) ||
        id_to_index[r.id] != static_cast<int>(i))
      (report << kind << " " << i << " (id " << r.id << "): id table does not name it").end();
  }
  for (size_t id = 0; id < id_to_index.size(); ++id) {
    const int index = id_to_index[id];
    // An entry of -1 means that no record has this id. A record that still carries it was already
    // reported by the first loop.
    if (index == -1) continue;
    if (index < 0 || index >= static_cast<int>(records.size()) ||
        records[index].id != static_cast<int>(id))
      (report << kind << " id " << id << ": table entry " << index << " names another " << kind).end();
  }
}

void check_tables(const slam::Map& map, Report& report) {
  check_id_table(map, map.points, map.point_id_to_index, "point", report);
  check_id_table(map, map.cameras, map.camera_id_to_index, "camera", report);
  // A keyframe also stores its own position in the vector, so code that erases or reorders
  // keyframes must renew this field as well as the id table.
  for (size_t i = 0; i < map.cameras.size(); ++i) {
    if (map.cameras[i].index != static_cast<int>(i))
      (report << "camera " << i << ": index field " << map.cameras[i].index).end();
  }
}

void check_observations(const slam::Map& map, Report& report) {
  for (size_t i = 0; i < map.points.size(); ++i) {
    const slam::Point& p = map.points[i];
    for (const slam::MeasurementRef& ref : p.observations) {
      if (ref.camera_index >= map.cameras.size() ||
          ref.measurement_index >= map.cameras[ref.camera_index].measurements.size()) {
        (report << "point id " << p.id << ": observation (" << ref.camera_index << ", "
                << ref.measurement_index << ") names no measurement")
            .end();
        // Looking up the measurement with these indices would read past the end of a vector.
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
  // The way back, from measurement to point. It finds measurements that no point lists, which the
  // loop above cannot reach because it starts from the observations.
  for (size_t c = 0; c < map.cameras.size(); ++c) {
    const std::vector<slam::Measurement>& ms = map.cameras[c].measurements;
    for (size_t j = 0; j < ms.size(); ++j) {
      if (ms[j].camera_index() != static_cast<int>(c))
        (report << "camera " << c << " measurement " << j << ": camera index bits "
                << ms[j].camera_index())
            .end();
      const int index = map.point_index(ms[j].point_id);
      if (index < 0) {
        (report << "camera " << c << " measurement " << j << ": point id " << ms[j].point_id
                << " is not in the map")
            .end();
        // Without a point there is no observation list to search.
        continue;
      }
      const std::vector<slam::MeasurementRef>& obs = map.points[index].observations;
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

// Compares the stored neighbour counts, and the cached list where it is marked valid, with counts
// made afresh from the observations. A point seen by keyframes 0, 1 and 2 has three pairs, which
// add one to each keyframe's count for each of the other two.
void check_neighbours(const slam::Map& map, Report& report) {
  // Recount: every pair of observations of a point is one shared point for the
  // two keyframes, in both directions.
  std::vector<std::map<int, int> > recount(map.cameras.size());
  for (const slam::Point& p : map.points) {
    const std::vector<slam::MeasurementRef>& obs = p.observations;
    for (size_t a = 0; a < obs.size(); ++a) {
      for (size_t b = a + 1; b < obs.size(); ++b) {
        // check_observations has already reported such an index; here it is only kept from being
        // used as a subscript.
        if (obs[a].camera_index >= map.cameras.size() || obs[b].camera_index >= map.cameras.size())
          continue;
        // The outer subscript is a position in map.cameras, but the inner key is a keyframe id, as
        // in the neighbours table. The two must not be mixed up, since ids and positions can
        // differ.
        ++recount[obs[a].camera_index][map.cameras[obs[b].camera_index].id];
        ++recount[obs[b].camera_index][map.cameras[obs[a].camera_index].id];
      }
    }
  }
  for (size_t c = 0; c < map.cameras.size(); ++c) {
    const slam::Camera& camera = map.cameras[c];
    // The comparison covers keys as well as counts, so a leftover entry with count 0 is a
    // violation: the recount never creates one.
    if (camera.neighbours != recount[c]) {
      report << "camera " << c << " (id " << camera.id << "): neighbours {";
      for (const auto& e : camera.neighbours) report << " " << e.first << ":" << e.second;
      report << " } but a recount gives {";
      for (const auto& e : recount[c]) report << " " << e.first << ":" << e.second;
      (report << " }").end();
    }
    if (camera.neighbour_list_valid) {
      std::vector<std::pair<int, int> > listed = camera.neighbour_list_cache;
      // The order of the cached list is not checked. Sorting a copy by id matches the order in
      // which the table is iterated, so only the contents count.
      std::sort(listed.begin(), listed.end());
      const std::vector<std::pair<int, int> > table(camera.neighbours.begin(),
                                                    camera.neighbours.end());
      if (listed != table)
        (report << "camera " << c << ": neighbour list marked valid but stale").end();
    }
  }
}

}  // namespace

// The three passes share one line limit, so many table errors can crowd out the neighbour errors.
std::string map_invariant_violations(const slam::Map& map) {
  Report report;
  check_tables(map, report);
  check_observations(map, report);
  check_neighbours(map, report);
  return report.str();
}

}  // namespace support
