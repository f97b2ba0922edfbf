// CreateVandrel when the transcoder cannot be allocated: this program's operator new fails
// on request (the library's allocations come here too), and the host must learn it from the
// result, not only from a null object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "vandrel/Vandrel.h"

namespace {
thread_local bool failAllocations = false;

void* Allocate(std::size_t size) {
  if (failAllocations) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

TEST(CreateOutOfMemory, ReturnsFalseAndStoresNull) {
  IVideoTranscoder* transcoder = reinterpret_cast<IVideoTranscoder*>(&failAllocations);
  failAllocations = true;
  const bool created = CreateVandrel(&transcoder);
  failAllocations = false;
  EXPECT_FALSE(created);
  EXPECT_EQ(transcoder, nullptr);
  // Memory back: the next one is made.
  ASSERT_TRUE(CreateVandrel(&transcoder));
  ASSERT_NE(transcoder, nullptr);
  FreeVandrel(transcoder);
}

}  // namespace
