#include "server/curl_memory.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::soap {

namespace {

void wiping_free(void* block) {
  if (!block) return;
  OPENSSL_cleanse(block, malloc_usable_size(block));
  std::free(block);
}

// Always a new block: growing in place could not wipe the part given up,
// and a block moved by the system's realloc would be freed unwiped.
void* wiping_realloc(void* block, size_t size) {
  if (!block) return std::malloc(size);
  void* fresh = std::malloc(size == 0 ? 1 : size);
  if (!fresh) return nullptr;
  const size_t old = malloc_usable_size(block);
  std::memcpy(fresh, block, old < size ? old : size);
  wiping_free(block);
  return fresh;
}

char* plain_strdup(const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

bool init_curl_wiping_memory() {
  return curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wiping_free, wiping_realloc, plain_strdup,
                              std::calloc) == CURLE_OK;
}

}  // namespace ostrel::soap
