// The counting global operator new and delete behind support::AllocationWatch.
// Linked only into the test programs that measure allocations.
#include "tests/support/allocation_watch.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

// Every block carries its size in a header that keeps the block's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Counts the bytes callers asked for, without headers, over the whole process and not just during
// a watch. A block taken before a watch and freed inside it can therefore bring the total below
// watch_start.
std::atomic<long long> held_bytes{0};
std::atomic<bool> watching{false};
std::atomic<long long> watch_start{0};
std::atomic<long long> watch_peak{0};
std::atomic<long long> watch_ceiling{0};
std::atomic<long long> watch_count{0};

// A failed exchange reloads `peak` with the stored value, so the loop ends as soon as another
// thread has stored an equal or higher peak.
void raise_peak(long long bytes) {
  long long peak = watch_peak.load();
  while (bytes > peak && !watch_peak.compare_exchange_weak(peak, bytes)) {
  }
}

void* counted_allocate(std::size_t size, bool may_throw) {
  if (watching.load()) {
    // Sizes near SIZE_MAX count as the ceiling plus one: refused either way.
    const long long ceiling = watch_ceiling.load();
    // The comparison is made in size_t before the cast, since a huge size cast to long long could
    // turn negative. With a ceiling of 100, a size of 5000 becomes 101.
    const long long request = size > static_cast<std::size_t>(ceiling) ? ceiling + 1 : static_cast<long long>(size);
    // With 1000 bytes held at the start, 1300 now and a request of 200, `wanted` is 500.
    const long long wanted = held_bytes.load() - watch_start.load() + request;
    // The peak and the count are updated before the refusal below, which is how refused requests
    // get into both.
    raise_peak(wanted);
    ++watch_count;
    if (wanted > ceiling) {
      if (may_throw) throw std::bad_alloc();
      return nullptr;
    }
  }
  // Without this test `size + kHeader` would wrap round to a small number, and malloc would return
  // a block far shorter than requested.
  if (size > static_cast<std::size_t>(-1) - kHeader) {
    if (may_throw) throw std::bad_alloc();
    return nullptr;
  }
  // The memory has to come from malloc, because a new expression here would call this function
  // again without end.
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) {
    if (may_throw) throw std::bad_alloc();
    return nullptr;
  }
  *static_cast<std::size_t*>(block) = size;
  held_bytes += static_cast<long long>(size);
  return static_cast<char*>(block) + kHeader;
}

void counted_free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  // Steps back from the caller's pointer to the start of the malloc block, where the size was
  // stored. This works only for pointers that counted_allocate returned.
  void* block = static_cast<char*>(pointer) - kHeader;
  held_bytes -= static_cast<long long>(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size, true); }
void* operator new[](std::size_t size) { return counted_allocate(size, true); }
// The nothrow forms pass false because an exception leaving a noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocate(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocate(size, false); }
void operator delete(void* pointer) noexcept { counted_free(pointer); }
void operator delete[](void* pointer) noexcept { counted_free(pointer); }
// The size argument is ignored, as the header already holds the size that was added to held_bytes.
void operator delete(void* pointer, std::size_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { counted_free(pointer); }

namespace support {

AllocationWatch::AllocationWatch(std::size_t ceiling) {
  // A constructor that throws runs no destructor, so a rejected second watch leaves the first one
  // running.
  if (watching.load()) throw std::logic_error("support::AllocationWatch: one watch at a time");
  watch_ceiling = static_cast<long long>(ceiling);
  watch_start = held_bytes.load();
  watch_peak = 0;
  watch_count = 0;
  // Switched on last, so that an allocation that sees `watching` set is measured against the new
  // start and ceiling.
  watching = true;
}

AllocationWatch::~AllocationWatch() { watching = false; }

std::size_t AllocationWatch::peak_bytes() const { return static_cast<std::size_t>(watch_peak.load()); }

long long AllocationWatch::allocations() const { return watch_count.load(); }

}  // namespace support
