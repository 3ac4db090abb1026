// The relocalizer's descriptor hash index on its own: table keys and probe
// masks, queries against a brute-force scan, both removals and the footprint.
#include "slam/tracking/relocalizer_impl.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "vision/random.h"

namespace {

typedef slam::Relocalizer::Impl Impl;
typedef Impl::LshIndex LshIndex;
typedef Impl::Descriptor Descriptor;
typedef Impl::Match Match;

Descriptor zero_descriptor() {
  Descriptor d;
  d.fill(0);
  return d;
}

Descriptor with_bit(int p) {
  Descriptor d = zero_descriptor();
  d[p / 32] |= 1u << (p % 32);
  return d;
}

void flip(Descriptor& d, int p) { d[p / 32] ^= 1u << (p % 32); }

Descriptor random_descriptor(std::mt19937& random) {
  Descriptor d;
  for (auto& word : d) word = static_cast<std::uint32_t>(random());
  return d;
}

// The descriptor with `count` distinct random bits flipped.
Descriptor flipped(Descriptor d, int count, std::mt19937& random) {
  std::vector<int> positions(256);
  for (int i = 0; i < 256; ++i) positions[i] = i;
  std::shuffle(positions.begin(), positions.end(), random);
  for (int i = 0; i < count; ++i) flip(d, positions[i]);
  return d;
}

TEST(LshIndex, DescriptorBytesAreLittleEndianWords) {
  unsigned char bytes[32] = {};
  bytes[0] = 0x01;  // bit 0
  bytes[5] = 0x80;  // bit 47: word 1, bit 15
  const Descriptor d = Impl::descriptor_from_bytes(bytes);
  EXPECT_EQ(d[0], 1u);
  EXPECT_EQ(d[1], 0x8000u);
  EXPECT_EQ(Impl::distance(d, zero_descriptor()), 2u);
  EXPECT_EQ(Impl::distance(d, d), 0u);
}

// Which table reads which descriptor bit, with the Part-independent rule: a
// descriptor with only bit p set has key 2^j in a table whose j-th smallest
// selected position is p, and key 0 in every other table.
std::vector<std::vector<int> > table_positions(const LshIndex& index) {
  std::vector<std::vector<int> > positions(index.num_tables);
  for (int p = 0; p < 256; ++p) {
    for (int t = 0; t < index.num_tables; ++t) {
      const std::uint32_t key = index.key(with_bit(p), t);
      if (key == 0) continue;
      EXPECT_EQ(key & (key - 1), 0u) << "one bit per position";
      positions[t].push_back(p);
    }
  }
  return positions;
}

TEST(LshIndex, TablesAndProbeMasks) {
  struct Case {
    int tables, bits, radius;
    bool fast;
    size_t probes;
    int contiguous;  // tables reading consecutive runs of bits
  };
  const Case cases[] = {
      {16, 16, 1, true, 17, 16},  // the default: chunk i is bits 16i..16i+15
      {20, 12, 1, false, 13, 20},  // 32 % 12 != 0: contiguous runs over bits 0..239
      {30, 10, 1, false, 11, 25},  // 25 runs over bits 0..249, then 5 random tables
      {16, 16, 0, true, 1, 16},    // only the query's own bucket
      {4, 10, 2, false, 1 + 10 + 45, 4},
      {4, 10, 3, false, 1 + 10 + 45 + 120, 4},
      {4, 10, 7, false, 1 + 10 + 45 + 120, 4},  // a radius above 3 acts as 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tables << " tables of " << c.bits << " bits, radius " << c.radius);
    const LshIndex index(c.tables, c.bits, c.radius);
    EXPECT_EQ(index.fast, c.fast);
    ASSERT_EQ(index.probe_masks.size(), c.probes);
    EXPECT_EQ(index.probe_masks[0], 0u);
    if (c.radius >= 1) {
      EXPECT_EQ(index.probe_masks[1], 1u);
      EXPECT_EQ(index.probe_masks[c.bits], 1u << (c.bits - 1));
    }
    if (c.radius >= 2) {
      EXPECT_EQ(index.probe_masks[c.bits + 1], 3u);  // bits 0 and 1 first
    }
    if (c.radius >= 3) {
      EXPECT_EQ(index.probe_masks[1 + c.bits + c.bits * (c.bits - 1) / 2], 7u);
    }
    const std::vector<std::vector<int> > positions = table_positions(index);
    for (int t = 0; t < c.tables; ++t) {
      ASSERT_EQ(static_cast<int>(positions[t].size()), c.bits) << "table " << t;
      if (t < c.contiguous) {
        EXPECT_EQ(positions[t].front(), t * c.bits) << "table " << t;
        EXPECT_EQ(positions[t].back(), t * c.bits + c.bits - 1) << "table " << t;
      }
    }
  }
}

TEST(LshIndex, RefusesKeysItCannotHold) {
  EXPECT_THROW(LshIndex(16, 0, 1), std::invalid_argument);
  EXPECT_THROW(LshIndex(16, 32, 1), std::invalid_argument);
  EXPECT_THROW(LshIndex(0, 16, 1), std::invalid_argument);
  EXPECT_NO_THROW(LshIndex(1, 20, 0));
}

// The k smallest (distance, entry) pairs and the entries within a radius, by
// scanning every entry.
std::vector<Match> brute_knn(const std::vector<Descriptor>& entries, const Descriptor& query, int k) {
  std::vector<Match> all;
  for (size_t e = 0; e < entries.size(); ++e) all.push_back(Match(Impl::distance(query, entries[e]), e));
  std::sort(all.begin(), all.end());
  all.resize(std::min<size_t>(k, all.size()));
  return all;
}

std::vector<Match> brute_radius(const std::vector<Descriptor>& entries, const Descriptor& query, int radius) {
  std::vector<Match> all;
  for (size_t e = 0; e < entries.size(); ++e) {
    const unsigned d = Impl::distance(query, entries[e]);
    if (static_cast<int>(d) <= radius) all.push_back(Match(d, e));
  }
  std::sort(all.begin(), all.end());
  return all;
}

// (distance, id) answers against (distance, entry) truth; the id of entry e is
// 1000 + e, so equal answers name the same entries.
std::vector<Match> as_entries(std::vector<Match> answer) {
  for (Match& m : answer) m.second -= 1000;
  std::sort(answer.begin(), answer.end());
  return answer;
}

// Queries answer exactly what a scan gives when the index is sure to visit the
// entries that matter: with 2-bit keys and radius 2 every bucket is probed; with
// the default 16 chunks of 16 bits, an entry within 15 bits of the query shares
// at least one chunk with it exactly. Entries come in clusters of near
// duplicates, so that they fall into many common buckets (and radius answers
// must still name each once), and with ties in distance.
TEST(LshIndex, QueriesMatchABruteForceScan) {
  struct Case {
    int tables, bits, radius;
    int query_flips;  // how far a query lies from its cluster's centre
    int k;
    int search_radius;
  };
  const Case cases[] = {
      {4, 2, 2, 40, 7, 110},  // exhaustive: any query, any radius
      {16, 16, 1, 2, 5, 15},  // the default: near queries
      {16, 16, 1, 2, 1, 8},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tables << " tables of " << c.bits << " bits");
    LshIndex index(c.tables, c.bits, c.radius);
    std::vector<Descriptor> entries;
    std::vector<Descriptor> centres;
    for (int cluster = 0; cluster < 40; ++cluster) {
      centres.push_back(random_descriptor(random));
      for (int member = 0; member < 12; ++member) {
        // Every fourth member is an exact copy: equal distances, so the tie
        // rule of the k-nearest heap (smaller entries first) is exercised.
        const Descriptor d = member % 4 == 0 ? centres.back() : flipped(centres.back(), member % 4, random);
        index.insert(d, static_cast<std::uint32_t>(1000 + entries.size()));
        entries.push_back(d);
      }
    }
    ASSERT_EQ(index.size(), entries.size());
    for (size_t q = 0; q < centres.size(); ++q) {
      const Descriptor query = flipped(centres[q], c.query_flips, random);
      const std::vector<Match> knn = index.query_knn(query, c.k);
      ASSERT_EQ(static_cast<int>(knn.size()), c.k);
      EXPECT_EQ(as_entries(knn), brute_knn(entries, query, c.k)) << "query " << q;
      // Heap order: the first pair is the largest kept.
      EXPECT_EQ(knn.front().first, std::max_element(knn.begin(), knn.end())->first);

      const std::vector<Match> within = index.query_radius(query, c.search_radius);
      EXPECT_EQ(as_entries(within), brute_radius(entries, query, c.search_radius)) << "query " << q;
    }
    EXPECT_TRUE(index.query_knn(centres[0], 0).empty());
  }
  const LshIndex empty(16, 16, 1);
  EXPECT_TRUE(empty.query_knn(zero_descriptor(), 3).empty());
  EXPECT_TRUE(empty.query_radius(zero_descriptor(), 256).empty());
}

TEST(LshIndex, KnnKeepsTheSmallestEntriesAmongEqualDistances) {
  Impl::KnnResult result(2);
  for (std::uint32_t entry : {5u, 3u, 9u, 1u, 3u}) result.insert(10, entry);
  std::vector<Match> kept = result.pairs;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<Match>{Match(10, 1), Match(10, 3)}));
  EXPECT_EQ(result.pairs.front(), Match(10, 3));
}

// The rebuild keeps the surviving entries in order, renumbered from 0, and
// drops flagged ids and ids the flags do not reach.
TEST(LshIndex, RebuildKeepsTheUnflaggedEntriesInOrder) {
  std::mt19937 random(3);
  LshIndex index(16, 16, 1);
  std::vector<Descriptor> descriptors;
  for (std::uint32_t id = 0; id < 8; ++id) {
    descriptors.push_back(random_descriptor(random));
    index.insert(descriptors.back(), id);
  }
  Impl::BitSet flags(6);  // ids 6 and 7 lie beyond the flags
  flags.set(1);
  flags.set(4);
  index.remove(flags);
  EXPECT_EQ(index.ids, (std::vector<std::uint32_t>{0, 2, 3, 5}));
  ASSERT_EQ(index.descriptors.size(), 4u);
  EXPECT_EQ(index.descriptors[1], descriptors[2]);
  // The buckets hold the new entry numbers.
  const std::vector<Match> found = index.query_knn(descriptors[3], 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], Match(0, 3));
  EXPECT_TRUE(index.query_radius(descriptors[4], 0).empty());
  EXPECT_TRUE(index.query_radius(descriptors[7], 0).empty());
}

// Removal near a descriptor clears only the buckets that descriptor probes: a
// flagged entry stays reachable through a table whose key the descriptor does
// not share. Ids beyond the flags stay everywhere: they belong to points newer
// than the map the flags were taken from.
TEST(LshIndex, RemovalNearADescriptorClearsOnlyItsBuckets) {
  std::mt19937 random(11);
  LshIndex index(16, 16, 1);
  const Descriptor a = random_descriptor(random);
  Descriptor newer = a;
  flip(newer, 200);
  index.insert(a, 3);      // flagged
  index.insert(newer, 9);  // beyond the flags
  Impl::BitSet flags(5);
  flags.set(3);

  // q shares chunks 1..15 with a, but chunk 0 differs in every bit.
  Descriptor q = a;
  q[0] ^= 0xffffu;
  index.remove(q, flags);
  EXPECT_EQ(index.ids.size(), 2u);
  EXPECT_EQ(index.descriptors.size(), 2u);
  for (const Match& m : index.query_knn(q, 5)) EXPECT_NE(m.second, 3u);
  const std::vector<Match> near_q = index.query_radius(q, 256);
  ASSERT_EQ(near_q.size(), 1u);
  EXPECT_EQ(near_q[0].second, 9u);

  // r shares only chunk 0 with a (and with newer): table 0 still files a.
  Descriptor r = random_descriptor(random);
  r[0] = (r[0] & 0xffff0000u) | (a[0] & 0xffffu);
  std::vector<std::uint32_t> ids;
  for (const Match& m : index.query_radius(r, 256)) ids.push_back(m.second);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 9}));
  // Table 12 (where a and newer differ) lost a's bucket with its occupancy bit.
  EXPECT_EQ(index.tables[12].buckets.size(), 1u);
  EXPECT_FALSE(index.tables[12].occupied.test(index.key(a, 12)));
  EXPECT_TRUE(index.tables[12].occupied.test(index.key(newer, 12)));
}

// The footprint counts capacities, 16 bytes per bucket and the occupancy words
// (2^16 bits = 8 KiB per default table), not the containers' real node sizes.
TEST(LshIndex, MemoryUsageFollowsItsFormula) {
  LshIndex index(16, 16, 1);
  const size_t fixed = index.probe_masks.capacity() * 4 + index.tables.capacity() * sizeof(LshIndex::Table);
  EXPECT_TRUE(index.bit_selections.empty());  // fast mode reads chunks directly
  const size_t empty = index.memory_usage();
  EXPECT_EQ(empty, fixed + 16 * 8192);

  std::mt19937 random(5);
  const Descriptor d = random_descriptor(random);
  index.insert(d, 1);  // 32 + 4 bytes of entry, 16 buckets of (4 + 16)
  EXPECT_EQ(index.memory_usage(), empty + 356);
  index.insert(d, 2);  // the arrays and the 16 buckets grow to capacity 2
  EXPECT_EQ(index.memory_usage(), empty + 356 + 32 + 4 + 16 * 4);
  Descriptor far = d;
  for (auto& word : far) word = ~word;
  index.insert(far, 3);  // arrays to capacity 4, 16 new buckets
  EXPECT_EQ(index.memory_usage(), empty + 456 + 64 + 8 + 16 * 20);

  // Without fast mode the selections count too: 20 tables of 12 bits span one
  // or two words each.
  const LshIndex slow(20, 12, 1);
  size_t selection_pairs = 0;
  for (const auto& selection : slow.bit_selections) selection_pairs += selection.capacity();
  EXPECT_EQ(slow.memory_usage(), slow.probe_masks.capacity() * 4 + slow.tables.capacity() * sizeof(LshIndex::Table) +
                                     slow.bit_selections.capacity() * sizeof(LshIndex::Selection) +
                                     selection_pairs * 8 + 20 * 512);
}

}  // namespace
