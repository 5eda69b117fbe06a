#include "common/secret.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// While a marker is armed, every block given back through operator delete is
// scanned for it before it is freed: a secret's text found there is a copy
// that outlived its use. operator new is replaced along with it, so that
// both ends of every allocation are the C library's (sanitizers report a
// block from their own new given to free).
namespace {

std::atomic<const std::string*> armed_marker{nullptr};
std::atomic<int> blocks_with_marker{0};

void scan(void* block) {
  const std::string* marker = armed_marker.load();
  if (!block || !marker) return;
  if (memmem(block, malloc_usable_size(block), marker->data(), marker->size())) ++blocks_with_marker;
}

}  // namespace

void* operator new(size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  scan(block);
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  scan(block);
  std::free(block);
}

namespace ostrel {
namespace {

// A key file read character by character, as the key file reader does: the
// secret outgrows its first buffer several times, and no buffer it gives up
// holds the text; neither does the last one after the secret is gone.
TEST(Secret, GrowingLeavesNoUnwipedCopy) {
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  while (key.size() < 3000) key += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAABlwAAAAdzc2gtcn\n";
  const std::string marker = key.substr(0, 48);
  const std::string twice = key + key;
  blocks_with_marker = 0;
  {
    Secret secret;
    armed_marker = &marker;
    for (char c : key) secret.push_back(c);
    EXPECT_EQ(secret.view(), key);
    Secret copy = secret;
    Secret moved = std::move(copy);
    EXPECT_EQ(moved.view(), key);
    moved.assign(twice);  // a text longer than the buffer
    EXPECT_EQ(moved.view(), twice);
  }
  armed_marker = nullptr;
  EXPECT_EQ(blocks_with_marker.load(), 0) << "blocks freed holding the secret's text";
}

}  // namespace
}  // namespace ostrel
