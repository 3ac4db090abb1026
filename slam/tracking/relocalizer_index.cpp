// The relocalizer's descriptor hash index (see relocalizer_impl.h).
#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "slam/tracking/relocalizer_impl.h"
#include "vision/random.h"

namespace slam {

// Finds stored 256-bit descriptors close to a query by locality-sensitive hashing. An insert
// appends the descriptor and its id under one entry number and files that number in one bucket per
// table, under a key made of a few descriptor bits. A query computes the same keys, visits buckets
// whose keys differ in up to probe_flips bits, and offers the entries with their exact Hamming
// distance to a collector; entry numbers become ids at the end. Bit choices are fixed at
// construction because stored keys depend on them. A table's occupied bit is set exactly while
// that key's bucket holds entries.
typedef Relocalizer::Impl Impl;

// Byte 0 ends up lowest whatever the host's byte order: 01 02 03 04 gives 0x04030201. The casts
// precede the shifts because a byte of 128 or more shifted by 24 as an int would overflow.
Impl::Descriptor Impl::descriptor_from_bytes(const unsigned char bytes[32]) {
  Descriptor d;
  for (int w = 0; w < 8; ++w) {
    const unsigned char* b = bytes + 4 * w;
    d[w] = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  }
  return d;
}

namespace {

// Set bits of a 64-bit word by the parallel bit-count: without a popcount
// instruction in the target, the builtin becomes a library call per word, a
// tenth of a relocalization (BM_RelocalizeFrame).
inline unsigned bit_count(std::uint64_t x) {
  // Two-bit fields now hold their own counts: 11 becomes 3 - 1 = 2.
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  // Two four-bit counts add up to at most 8, which still fits in four bits, so masking after the
  // addition is enough.
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  // The multiplication sums the eight byte counts into the top byte; the largest total, 64, fits
  // there.
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

}  // namespace

unsigned Impl::distance(const Descriptor& a, const Descriptor& b) {
  unsigned bits = 0;
  for (int w = 0; w < 8; w += 2)
    bits += bit_count((std::uint64_t(a[w + 1] ^ b[w + 1]) << 32) | (a[w] ^ b[w]));
  return bits;
}

// Keeps the k smallest (distance, entry) pairs in a max-heap, so the pair to give way is at the
// front. Ties go to the lower entry number, which makes the kept set independent of the order of
// offers: with (10, 4) and (12, 7) kept for k = 2, (12, 5) replaces (12, 7) while (12, 9) is
// refused.
void Impl::KnnResult::insert(std::uint32_t distance, std::uint32_t entry) {
  if (k <= 0) return;
  // An entry reached through several tables may take one place only. Evicted entries need no
  // record: the front of a full heap never gets larger, so the same pair is refused again.
  for (const Match& m : pairs)
    if (m.second == entry) return;
  const Match offered(distance, entry);
  if (static_cast<int>(pairs.size()) >= k) {
    if (!(offered < pairs.front())) return;
    std::pop_heap(pairs.begin(), pairs.end());
    pairs.pop_back();
  }
  pairs.push_back(offered);
  std::push_heap(pairs.begin(), pairs.end());
}

// The radius is inclusive, and a negative one accepts nothing. Testing it first keeps taken down
// to accepted entries.
void Impl::RadiusResult::insert(std::uint32_t distance, std::uint32_t entry) {
  if (static_cast<int>(distance) > radius) return;
  if (!taken.insert(entry).second) return;
  pairs.push_back(Match(distance, entry));
}

// Needs slot_bits_ above 0, since a 32-bit shift is undefined; callers first check that there are
// slots or grow them.
std::size_t Impl::LshIndex::BucketMap::home(std::uint32_t key) const {
  // Fibonacci hashing: the key's top bits after a multiplication spread
  // neighbouring keys (which probes visit together) over the slots.
  return static_cast<std::uint32_t>(key * 2654435769u) >> (32 - slot_bits_);
}

void Impl::LshIndex::BucketMap::prefetch(std::uint32_t key) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
}

// Linear probing that wraps through the mask, as the slot count is a power of two. The loop ends
// because at least half of the slots stay free. The bucket found may be empty after an erase.
const Impl::LshIndex::BucketMap::Bucket* Impl::LshIndex::BucketMap::find(std::uint32_t key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    if (slots_[i].key == key) return &buckets_[slots_[i].bucket];
    if (slots_[i].key == kFree) return nullptr;
  }
}

Impl::LshIndex::BucketMap::Bucket* Impl::LshIndex::BucketMap::find(std::uint32_t key) {
  return const_cast<Bucket*>(static_cast<const BucketMap&>(*this).find(key));
}

Impl::LshIndex::BucketMap::Bucket& Impl::LshIndex::BucketMap::operator[](std::uint32_t key) {
  if (Bucket* bucket = find(key)) return *bucket;
  // Growing comes before the search for a free slot because it moves the keys. With 16 slots, the
  // ninth new key gives 2 * 9 > 16 and doubles them.
  if (2 * (buckets_.size() + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(key);
  while (slots_[i].key != kFree) i = (i + 1) & mask;
  slots_[i] = Slot{key, static_cast<std::uint32_t>(buckets_.size())};
  buckets_.emplace_back();
  return buckets_.back();
}

// Rehashes the slots alone: they refer to buckets by index, so the buckets stay where they are.
// The first growth makes 16 slots.
void Impl::LshIndex::BucketMap::grow() {
  const std::vector<Slot> old = slots_;
  slot_bits_ = std::max(slot_bits_ + 1, 4);
  slots_.assign(std::size_t(1) << slot_bits_, Slot{kFree, 0});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == kFree) continue;
    std::size_t i = home(slot.key);
    while (slots_[i].key != kFree) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

// Releases the bucket's memory but keeps its slot. Freeing the slot would cut the probe chain of
// keys placed beyond it, and find would stop too early.
void Impl::LshIndex::BucketMap::erase(std::uint32_t key) {
  if (Bucket* bucket = find(key)) Bucket().swap(*bucket);
}

void Impl::LshIndex::BucketMap::clear() {
  slots_.clear();
  buckets_.clear();
  slot_bits_ = 0;
}

std::size_t Impl::LshIndex::BucketMap::size() const {
  std::size_t filled = 0;
  for_each([&filled](const Bucket&) { ++filled; });
  return filled;
}

Impl::LshIndex::LshIndex(int num_tables_, int key_bits_, int probe_radius_)
    : num_tables(num_tables_), key_bits(key_bits_), probe_flips(std::max(0, std::min(probe_radius_, 3))) {
  if (num_tables < 1) throw std::invalid_argument("LshIndex: at least one table is needed");
  if (key_bits < 1 || key_bits > kMaxKeyBits) throw std::invalid_argument("LshIndex: key width outside 1..31");
  tables.resize(num_tables);
  // One bit per possible key lets a probe skip an empty bucket without a hash lookup; 16-bit keys
  // cost 65536 bits, or 8 KiB, per table.
  for (Table& table : tables) table.occupied.resize(std::size_t(1) << key_bits);
  // The fast layout needs keys that do not straddle words and tables that fit side by side in 256
  // bits. 16 tables of 16 bits just qualify; 20-bit keys do not, as 32 % 20 is 12.
  fast = num_tables * key_bits <= 256 && 32 % key_bits == 0;
  make_probes();
  choose_table_bits();
}

// Masks are ordered by the number of flipped bits, with 0 first for the query's own bucket. For
// 16-bit keys a radius of 2 gives 1 + 16 + 120 = 137 masks, and 3 adds another 560.
void Impl::LshIndex::make_probes() {
  const int b = key_bits;
  probe_masks.push_back(0);
  if (probe_flips >= 1)
    for (int i = 0; i < b; ++i) probe_masks.push_back(1u << i);
  if (probe_flips >= 2)
    for (int i = 0; i < b; ++i)
      for (int j = i + 1; j < b; ++j) probe_masks.push_back(1u << i | 1u << j);
  if (probe_flips >= 3)
    for (int i = 0; i < b; ++i)
      for (int j = i + 1; j < b; ++j)
        for (int l = j + 1; l < b; ++l) probe_masks.push_back(1u << i | 1u << j | 1u << l);
}

void Impl::LshIndex::choose_table_bits() {
  const int b = key_bits;
  if (fast) {
    const int per_word = 32 / b;
    const std::uint32_t mask = b == 32 ? 0xffffffffu : (1u << b) - 1;
    // With 8-bit keys, table 5 reads word 1 from bit 8.
    for (int i = 0; i < num_tables; ++i)
      extractors.push_back(Extractor{std::uint32_t(i / per_word), mask, std::uint32_t((i % per_word) * b)});
    return;
  }
  std::vector<int> positions(b);
  int sum = 0;
  // Disjoint runs of consecutive positions are used while a whole run fits. With 20-bit keys they
  // start at 0, 20 and so on up to 220, which makes 12 tables.
  while (static_cast<int>(bit_selections.size()) < num_tables && sum <= 256 - b) {
    std::iota(positions.begin(), positions.end(), sum);
    bit_selections.push_back(make_table(positions));
    sum += b;
  }
  std::vector<int> scratch(256);
  std::iota(scratch.begin(), scratch.end(), 0);
  while (static_cast<int>(bit_selections.size()) < num_tables) {
    // A partial shuffle: the swaps keep scratch a permutation of 0..255, so positions within a
    // table are distinct, though tables may share some.
    for (int d = 0; d < b; ++d) std::swap(scratch[d], scratch[d + vision::random_int() % (256 - d)]);
    bit_selections.push_back(make_table(std::vector<int>(scratch.begin(), scratch.begin() + b)));
  }
}

// Sorting brings positions of the same word together, so comparing with the last part suffices to
// merge them. Positions 3, 5 and 40 become word 0 with bits 3 and 5, and word 1 with bit 8.
Impl::LshIndex::Selection Impl::LshIndex::make_table(std::vector<int> positions) {
  std::sort(positions.begin(), positions.end());
  Selection selection;
  for (int p : positions) {
    const std::uint32_t word = std::uint32_t(p / 32), bit = 1u << (p % 32);
    if (!selection.empty() && selection.back().first == word)
      selection.back().second |= bit;
    else
      selection.push_back(std::make_pair(word, bit));
  }
  return selection;
}

std::uint32_t Impl::LshIndex::key(const Descriptor& descriptor, int t) const {
  if (fast) {
    const Extractor& x = extractors[t];
    return (descriptor[x.word] >> x.shift) & x.mask;
  }
  std::uint32_t key = 0, next = 1;
  for (const auto& part : bit_selections[t]) {
    const std::uint32_t word = descriptor[part.first];
    // Takes the selected bits from the lowest up. next advances for unset bits too, so a position
    // keeps its place in the key: with 3, 5 and 40 selected and the last two set, the key is 2 | 4
    // = 6.
    for (std::uint32_t bits = part.second; bits; bits &= bits - 1) {
      const std::uint32_t lowest = bits & (~bits + 1);
      if (word & lowest) key |= next;
      next <<= 1;
    }
  }
  return key;
}

void Impl::LshIndex::insert(const Descriptor& descriptor, std::uint32_t id) {
  // Taken before the appends, so it indexes both new elements. An id inserted twice gets two
  // entries.
  const std::uint32_t entry = static_cast<std::uint32_t>(ids.size());
  descriptors.push_back(descriptor);
  ids.push_back(id);
  for (int t = 0; t < num_tables; ++t) {
    const std::uint32_t k = key(descriptor, t);
    tables[t].occupied.set(k);
    tables[t].buckets[k].push_back(entry);
  }
}

// An entry can be offered once per table, so the result's insert has to drop repeats.
template <class Result>
void Impl::LshIndex::walk(const Descriptor& descriptor, Result& result) const {
  // The probes of a table are taken in blocks whose lookups go in stages, each
  // stage prefetching what the next one reads (slot, bucket, entries,
  // descriptors), so that their cache misses overlap instead of queueing up
  // (BM_RelocalizeFrame). The entries are offered in the plain walk's order.
  constexpr std::size_t kBlock = 32;
  std::uint32_t keys[kBlock];
  const BucketMap::Bucket* buckets[kBlock];
  for (int t = 0; t < num_tables; ++t) {
    const Table& table = tables[t];
    const std::uint32_t own = key(descriptor, t);
    for (std::size_t first = 0; first < probe_masks.size(); first += kBlock) {
      const std::size_t last = std::min(probe_masks.size(), first + kBlock);
      std::size_t hits = 0;
      for (std::size_t m = first; m < last; ++m) {
        const std::uint32_t k = own ^ probe_masks[m];
        // Keys that pass have a non-empty bucket, which is why the result of find is used below
        // without a null check.
        if (!table.occupied.test(k)) continue;
        table.buckets.prefetch(k);
        keys[hits++] = k;
      }
      for (std::size_t h = 0; h < hits; ++h) {
        buckets[h] = table.buckets.find(keys[h]);
        __builtin_prefetch(buckets[h]);
      }
      for (std::size_t h = 0; h < hits; ++h) __builtin_prefetch(buckets[h]->data());
      for (std::size_t h = 0; h < hits; ++h)
        for (std::uint32_t entry : *buckets[h]) __builtin_prefetch(&descriptors[entry]);
      for (std::size_t h = 0; h < hits; ++h)
        for (std::uint32_t entry : *buckets[h]) result.insert(distance(descriptor, descriptors[entry]), entry);
    }
  }
}

void Impl::LshIndex::probe_knn(const Descriptor& descriptor, KnnResult& result) const { walk(descriptor, result); }

void Impl::LshIndex::probe_radius(const Descriptor& descriptor, RadiusResult& result) const {
  walk(descriptor, result);
}

// The answer is in heap order, not sorted by distance, and is shorter than k when the probes reach
// fewer entries.
std::vector<Impl::Match> Impl::LshIndex::query_knn(const Descriptor& descriptor, int k) const {
  std::vector<Match> answer;
  if (k < 1) return answer;
  KnnResult result(k);
  probe_knn(descriptor, result);
  answer.reserve(result.pairs.size());
  for (const Match& m : result.pairs) answer.push_back(Match(m.first, ids[m.second]));
  return answer;
}

std::vector<Impl::Match> Impl::LshIndex::query_radius(const Descriptor& descriptor, int radius) const {
  RadiusResult result(radius);
  probe_radius(descriptor, result);
  std::vector<Match> answer;
  answer.reserve(result.pairs.size());
  for (const Match& m : result.pairs) answer.push_back(Match(m.first, ids[m.second]));
  return answer;
}

// Rebuilds the index, because entry numbers are positions and dropping one shifts those behind it.
// The old vectors are swapped out first since insert appends to the members.
void Impl::LshIndex::remove(const BitSet& flags) {
  for (Table& table : tables) {
    table.occupied.reset();
    table.buckets.clear();
  }
  std::vector<Descriptor> old_descriptors;
  std::vector<std::uint32_t> old_ids;
  old_descriptors.swap(descriptors);
  old_ids.swap(ids);
  for (std::size_t e = 0; e < old_ids.size(); ++e)
    if (old_ids[e] < flags.size() && !flags.test(old_ids[e])) insert(old_descriptors[e], old_ids[e]);
}

// Requires k's occupied bit to be set, so that find returns a bucket.
void Impl::LshIndex::remove_from_bucket(Table& table, std::uint32_t k, const BitSet& flags) {
  BucketMap::Bucket& bucket = *table.buckets.find(k);
  for (std::size_t i = 0; i < bucket.size();) {
    const std::uint32_t id = ids[bucket[i]];
    if (id < flags.size() && flags.test(id)) {
      // The last entry fills the gap, and i stays put so that it is tested as well.
      bucket[i] = bucket.back();
      bucket.pop_back();
    } else {
      ++i;
    }
  }
  if (bucket.empty()) {
    table.buckets.erase(k);
    table.occupied.reset(k);
  }
}

// Visits the buckets a query for this descriptor would probe; flagged entries filed under other
// keys stay there. descriptors and ids are not shortened, so the remaining entry numbers stay
// valid.
void Impl::LshIndex::remove(const Descriptor& descriptor, const BitSet& flags) {
  for (int t = 0; t < num_tables; ++t) {
    Table& table = tables[t];
    const std::uint32_t own = key(descriptor, t);
    for (std::uint32_t mask : probe_masks) {
      const std::uint32_t k = own ^ mask;
      if (table.occupied.test(k)) remove_from_bucket(table, k, flags);
    }
  }
}

// An estimate based on capacities rather than sizes, as reserved memory is held too.
std::size_t Impl::LshIndex::memory_usage() const {
  std::size_t bytes = descriptors.capacity() * sizeof(Descriptor) + ids.capacity() * sizeof(std::uint32_t) +
                      probe_masks.capacity() * sizeof(std::uint32_t);
  bytes += bit_selections.capacity() * sizeof(Selection);
  for (const Selection& selection : bit_selections) bytes += selection.capacity() * sizeof(Selection::value_type);
  bytes += tables.capacity() * sizeof(Table);
  for (const Table& table : tables) {
    bytes += table.occupied.num_blocks() * sizeof(BitSet::block_type);
    table.buckets.for_each([&bytes](const BucketMap::Bucket& bucket) {
      bytes += bucket.capacity() * sizeof(std::uint32_t) + kBucketNodeBytes;
    });
  }
  return bytes;
}

}  // namespace slam
