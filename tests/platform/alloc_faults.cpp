/*
 * Routes the program's global new and delete through malloc and free, refusing chosen allocations
 * on the way. Each replaced new asks ShouldFail, which checks the calling thread's exemption, then
 * its failure mark, then the size threshold. Threshold and generation are shared atomics, while
 * mark and exemption depth are per thread, so one thread can fail while others allocate normally.
 */
#include "tests/platform/alloc_faults.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace wevra::test::alloc_faults {
namespace {

// A thread fails while its mark equals the current generation; Disarm starts a new one.
std::atomic<uint64_t> generation{1};
std::atomic<size_t> threshold{SIZE_MAX};
std::atomic<size_t> failures{0};
// Zero never matches, because generation starts at 1 and only grows.
thread_local uint64_t failing_generation = 0;
thread_local int exempt_depth = 0;

bool ShouldFail(size_t size) {
  // Checked first, so an exempt allocation neither counts as a failure nor uses up the threshold.
  if (exempt_depth > 0) {
    return false;
  }
  const uint64_t current = generation.load(std::memory_order_acquire);
  if (failing_generation == current) {
    failures.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  size_t limit = threshold.load(std::memory_order_acquire);
  // The exchange lets one thread alone take the trigger: at threshold 4096, a 5000-byte request
  // fails and marks its thread, and the next one elsewhere succeeds.
  if (size >= limit && threshold.compare_exchange_strong(limit, SIZE_MAX)) {
    failing_generation = current;
    failures.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void* Allocate(size_t size) {
  if (ShouldFail(size)) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion here.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* AllocateNoThrow(size_t size) noexcept {
  if (ShouldFail(size)) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void FailFromAllocationOf(size_t bytes) { threshold.store(bytes, std::memory_order_release); }
void FailOnThisThread() { failing_generation = generation.load(std::memory_order_acquire); }
// Clears only the mark; an armed threshold stays armed.
void EndOnThisThread() { failing_generation = 0; }
void Disarm() {
  threshold.store(SIZE_MAX, std::memory_order_release);
  // Other threads' marks are out of reach, so moving from 1 to 2 makes every mark of 1 stale.
  generation.fetch_add(1, std::memory_order_acq_rel);
}
size_t Failures() { return failures.load(std::memory_order_relaxed); }

Exempt::Exempt() { ++exempt_depth; }
Exempt::~Exempt() { --exempt_depth; }

}  // namespace wevra::test::alloc_faults

// The replacements every C++ allocation of the test program goes through; aligned forms keep their defaults.
void* operator new(size_t size) { return wevra::test::alloc_faults::Allocate(size); }
void* operator new[](size_t size) { return wevra::test::alloc_faults::Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return wevra::test::alloc_faults::AllocateNoThrow(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return wevra::test::alloc_faults::AllocateNoThrow(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
