// The relocalizer's state (see relocalizer.h for the contract), with its
// descriptor hash index. Exposed so that tests can reach the index and the
// implementation; other code goes through slam::Relocalizer.
//
// Descriptor hash index (LshIndex). Entries are 256-bit descriptors, each
// tagged with the id of the map point it describes, stored in insertion order
// (entry e = position in `descriptors` and `ids`). Descriptor bit p is bit p % 32
// of word p / 32, the words read little-endian from the descriptor's bytes; the
// distance of two descriptors is the number of differing bits. Each of T tables
// hashes a descriptor to a key of b bits taken from it:
//   - fast mode (T·b ≤ 256 and b divides 32): table i reads the b-bit chunk i,
//     key = (word[i / (32/b)] >> ((i % (32/b))·b)) & (2^b − 1);
//   - otherwise key bit j is the descriptor bit at the j-th smallest position of
//     the table's selection: consecutive b-bit runs while they fit in 256 bits,
//     then b distinct random positions per table (a partial Fisher-Yates shuffle
//     of 0..255 drawn from vision::random_int that continues across tables).
// A query visits, in every table, the bucket of its key xor each probe mask: 0,
// then every mask of one set bit, of two, of three (up to the probe radius, at
// most 3), each group in lexicographic order of its bit positions. An occupancy
// bit set per table (2^b bits) spares lookups of empty buckets.
//
// Threads: the index and the scratch results have no lock; the relocalizer uses
// them only under its index mutex.
#ifndef ORBWEAVE_SLAM_TRACKING_RELOCALIZER_IMPL_H
#define ORBWEAVE_SLAM_TRACKING_RELOCALIZER_IMPL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/dynamic_bitset.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "slam/map/map.h"
#include "slam/tracking/relocalizer.h"
#include "slam/tracking/single_task_worker.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"
#include "vision/surf_descriptor.h"

namespace slam {

struct Relocalizer::Impl {
  // A 256-bit descriptor as eight 32-bit words.
  typedef std::array<std::uint32_t, 8> Descriptor;
  // A growable bit set of 32-bit words.
  typedef boost::dynamic_bitset<std::uint32_t> BitSet;
  // (Hamming distance, entry index) in the scratch results; (distance, id) in
  // query answers.
  typedef std::pair<std::uint32_t, std::uint32_t> Match;

  // The words of a descriptor's 32 bytes (little-endian).
  static Descriptor descriptor_from_bytes(const unsigned char bytes[32]);
  // Number of differing bits.
  static unsigned distance(const Descriptor& a, const Descriptor& b);

  // The k smallest (distance, entry) pairs offered, as a binary max-heap in
  // `pairs` (element 0 the largest kept pair, compared lexicographically); an
  // entry offered twice is kept once.
  struct KnnResult {
    explicit KnnResult(int k_) : k(k_) { pairs.reserve(k_); }
    void insert(std::uint32_t distance, std::uint32_t entry);
    int k;
    std::vector<Match> pairs;
  };

  // Every distinct entry offered with distance ≤ radius, in the order offered.
  struct RadiusResult {
    explicit RadiusResult(int radius_) : radius(radius_) {}
    void insert(std::uint32_t distance, std::uint32_t entry);
    std::set<std::uint32_t> taken;
    int radius;
    std::vector<Match> pairs;
  };

  class LshIndex {
   public:
    // Key reader of one table in fast mode.
    struct Extractor {
      std::uint32_t word;
      std::uint32_t mask;
      std::uint32_t shift;
    };
    // The buckets of one table by key: a growable array of entry indices per
    // key, found through open addressing (linear probing in a power-of-two slot
    // array, at most half full). Queries only look buckets up, never walk them
    // in key order; node-based maps spent most of a relocalization chasing
    // pointers (BM_RelocalizeFrame). A key keeps its slot once filed; erase
    // frees its bucket's storage, and a bucket exists while it holds entries.
    class BucketMap {
     public:
      typedef std::vector<std::uint32_t> Bucket;

      // The key's bucket, or null for a key never filed.
      const Bucket* find(std::uint32_t key) const;
      Bucket* find(std::uint32_t key);
      // The key's bucket, made when missing.
      Bucket& operator[](std::uint32_t key);
      // Asks the cache for the key's home slot ahead of a find.
      void prefetch(std::uint32_t key) const;
      // Empties the key's bucket and frees its storage.
      void erase(std::uint32_t key);
      void clear();
      // Number of buckets holding entries.
      std::size_t size() const;
      // f(bucket) for every bucket holding entries.
      template <class F>
      void for_each(const F& f) const {
        for (const Bucket& bucket : buckets_)
          if (!bucket.empty()) f(bucket);
      }

     private:
      static constexpr std::uint32_t kFree = 0xffffffffu;  // no key: keys are below 2^31
      struct Slot {
        std::uint32_t key;
        std::uint32_t bucket;  // index into buckets_
      };
      std::size_t home(std::uint32_t key) const;
      void grow();

      std::vector<Slot> slots_;
      std::vector<Bucket> buckets_;
      int slot_bits_ = 0;
    };

    // One hash table: occupancy bit k set exactly when bucket k holds entries.
    struct Table {
      BitSet occupied;
      BucketMap buckets;
    };
    // A table's selected bits as (word index, mask of the word's bits), in
    // ascending word order.
    typedef std::vector<std::pair<std::uint32_t, std::uint32_t> > Selection;

    // Bytes counted per bucket besides its entries.
    static constexpr std::size_t kBucketNodeBytes = 16;
    // Widest key the occupancy bit sets and 32-bit keys can hold.
    static constexpr int kMaxKeyBits = 31;

    // Throws std::invalid_argument for num_tables < 1 or key_bits outside
    // 1..kMaxKeyBits (the relocalizer checks its configuration before). A probe
    // radius above 3 acts as 3, below 0 as 0.
    LshIndex(int num_tables, int key_bits, int probe_radius);

    // Appends an entry and files it in every table.
    void insert(const Descriptor& descriptor, std::uint32_t id);
    // Rebuild: keeps, in order and renumbered from 0, only the entries whose id
    // is below flags.size() with its flag clear.
    void remove(const BitSet& flags);
    // Takes the entries whose id is flagged out of the buckets probed for the
    // descriptor only (the entry arrays keep their length). Ids at or beyond
    // flags.size() are kept: they belong to points newer than the map that
    // flagged the others.
    void remove(const Descriptor& descriptor, const BitSet& flags);

    // At most k (distance, id) pairs: the k smallest (distance, entry) pairs met
    // in the probed buckets, in the heap order of KnnResult (not sorted).
    std::vector<Match> query_knn(const Descriptor& descriptor, int k) const;
    // (distance, id) of every distinct entry within the radius met in the probed
    // buckets, in the order met.
    std::vector<Match> query_radius(const Descriptor& descriptor, int radius) const;

    // Bytes: the reserved capacities of the descriptor, id and probe-mask
    // arrays, of the outer selection list and every table's selection, and of
    // the table array; per table the words of its occupancy bit set, and per
    // bucket its reserved capacity plus kBucketNodeBytes. (The fast-mode
    // extractors are not counted.)
    std::size_t memory_usage() const;

    // The bucket walks behind the queries.
    void probe_knn(const Descriptor& descriptor, KnnResult& result) const;
    void probe_radius(const Descriptor& descriptor, RadiusResult& result) const;

    // Key of a descriptor in table t.
    std::uint32_t key(const Descriptor& descriptor, int t) const;

    std::size_t size() const { return ids.size(); }

    std::vector<Extractor> extractors;
    std::vector<Table> tables;
    std::vector<Descriptor> descriptors;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> probe_masks;
    std::vector<Selection> bit_selections;
    int num_tables;
    int key_bits;
    int probe_flips;  // the probe radius: most key bits a probe flips (0..3)
    bool fast;

   private:
    void make_probes();
    void choose_table_bits();
    static Selection make_table(std::vector<int> positions);
    template <class Result>
    void walk(const Descriptor& descriptor, Result& result) const;
    // Takes the flagged entries out of one bucket (last element into the gap).
    void remove_from_bucket(Table& table, std::uint32_t key, const BitSet& flags);
  };

  // What relocalization reads of a map, copied on the calling thread for a task
  // of the worker, so that the task holds no part of the map itself.
  struct MapSnapshot {
    explicit MapSnapshot(const Map& map);
    std::vector<int> point_id_to_index;
    std::vector<TooN::Vector<3> > point_positions;  // by point index
    TooN::Vector<3> up_direction;
    bool uses_gravity;
  };

  // Defaults of the configuration keys read at construction.
  static constexpr int kDefaultNumTables = 16;
  static constexpr int kDefaultKeyBits = 16;
  static constexpr int kDefaultProbeRadius = 1;
  static constexpr int kMaxNumTables = 64;
  // A wider key costs 2^b bits of occupancy per table in every map.
  static constexpr int kMaxConfiguredKeyBits = 24;
  // Index footprint below which add_keyframe never culls.
  static constexpr std::size_t kCullingFloor = 1048576;

  // Index from the slam.relocalizer.lsh.* keys; starts the worker.
  Impl();
  // Stops and joins the worker before anything it reads is destroyed: a
  // waiting task never runs, a running one finishes first.
  ~Impl();

  std::size_t memory_usage();
  boost::optional<TooN::SE3<double> > relocalize(const Map& map, SIFT::Pyramid& pyramid,
                                                 const TooN::Vector<3>& gravity, const vision::CameraModel& camera);
  boost::optional<TooN::SE3<double> > relocalize(const MapSnapshot& map, SIFT::Pyramid& pyramid,
                                                 const TooN::Vector<3>& gravity, const vision::CameraModel& camera);
  void relocalize_async(const boost::shared_ptr<const Map>& map, const boost::shared_ptr<SIFT::Pyramid>& pyramid,
                        const TooN::Vector<3>& gravity, const vision::CameraModel& camera);
  bool try_get_result(boost::optional<TooN::SE3<double> >& out) { return worker.try_get_result(out); }
  void cancel() { worker.cancel(); }
  void add_keyframe(Map& map, int keyframe_id, bool skip_culling);
  void add_map(Map& map);

  // Whether add_keyframe culls at this footprint: the debug request, or above
  // kCullingFloor bytes and above `factor` times the culling mark.
  bool should_cull(std::size_t footprint, double factor) const;

  boost::mutex index_mutex;
  LshIndex index;
  // Index footprint right after the last culling or whole-map load (0: never).
  std::uint32_t culling_mark;
  vision::SURF::Computer<32> keyframe_computer;
  // Scratch: one bit per point id, set for removed points.
  BitSet deleted_points;
  SingleTaskWorker<boost::optional<TooN::SE3<double> > > worker;

 private:
  // The matching and pose estimation, over a point-id table and positions read
  // through position_of(point index).
  template <class PositionOf>
  boost::optional<TooN::SE3<double> > relocalize_with(const std::vector<int>& point_id_to_index,
                                                      const PositionOf& position_of,
                                                      const TooN::Vector<3>& up_direction, bool uses_gravity,
                                                      SIFT::Pyramid& pyramid, const TooN::Vector<3>& gravity,
                                                      const vision::CameraModel& camera);
  // deleted_points from a point-id table (bit set where the table holds −1).
  void mark_deleted_points(const std::vector<int>& point_id_to_index);
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_RELOCALIZER_IMPL_H
