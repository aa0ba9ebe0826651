#pragma once

// Allocation failures on demand, for the tests of what the network layer does without memory. The test
// program replaces the global operator new (alloc_faults.cpp): disarmed, it is plain malloc. Only C++
// allocations fail; libcurl and OpenSSL allocate with malloc and go on as before.

#include <cstddef>

namespace wevra::test::alloc_faults {

// The next allocation of at least `bytes`, on whichever thread makes it, fails; from then on every allocation on
// that thread fails too, until Disarm().
void FailFromAllocationOf(size_t bytes);
// Every allocation on the calling thread fails until EndOnThisThread() or Disarm().
void FailOnThisThread();
void EndOnThisThread();
// Ends every failure; allocations succeed again on all threads.
void Disarm();
// Allocations refused since the program started.
size_t Failures();

// While one lives, the calling thread allocates as usual (an executor taking a runnable, which by its
// contract needs no memory of the caller).
class Exempt {
 public:
  Exempt();
  ~Exempt();
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;
};

}  // namespace wevra::test::alloc_faults
