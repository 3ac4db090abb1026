// Test helper: measures what the code under test allocates through the global
// operator new, so that tests of hostile sizes and counts can show that nothing
// is allocated for data that is not there.
//
// Only test programs that are built with allocation_watch.cpp (tests/CMakeLists.txt
// names them) replace the global operator new and delete with the counting ones
// this needs; in any other program a watch does not link. Allocations of every
// thread are counted.
#ifndef ORBWEAVE_TESTS_SUPPORT_ALLOCATION_WATCH_H
#define ORBWEAVE_TESTS_SUPPORT_ALLOCATION_WATCH_H

#include <cstddef>

namespace support {

// Measures from construction to destruction; one watch at a time.
class AllocationWatch {
 public:
  // Requests that would take the bytes allocated since the start above
  // `ceiling` are refused with std::bad_alloc (and still counted), so that a
  // hostile count fails the test instead of exhausting the machine.
  explicit AllocationWatch(std::size_t ceiling = std::size_t(256) << 20);
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // The most bytes held at once since the start beyond those held at the start,
  // counting a refused request as if it had been granted.
  std::size_t peak_bytes() const;

  // The number of allocation requests since the start, refused ones included.
  long long allocations() const;
};

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_ALLOCATION_WATCH_H
