#pragma once
// A text that holds a password, a passphrase or a key. Its buffer is wiped
// when the object is destroyed or overwritten, so that no copy outlives its
// use.

#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace ostrel {

class Secret {
 public:
  Secret() { s_.reserve(kReserve); }
  explicit Secret(std::string_view text) {
    s_.reserve(std::max(kReserve, text.size()));
    s_.assign(text);
  }
  Secret(const Secret& other) : Secret(other.view()) {}
  Secret(Secret&& other) noexcept : Secret(other.view()) { other.wipe(); }
  Secret& operator=(const Secret& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      assign(other.view());
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

  // Appends without leaving a stale copy behind in a reallocated buffer:
  // a full buffer is copied into one twice its size, which takes its place,
  // and the old one is wiped before it is freed.
  void push_back(char c) {
    if (s_.size() + 1 > s_.capacity()) {
      std::string bigger;
      bigger.reserve(s_.capacity() * 2 + 1);
      bigger.assign(s_);
      s_.swap(bigger);
      OPENSSL_cleanse(bigger.data(), bigger.capacity());
    }
    s_.push_back(c);
  }
  void assign(std::string_view text) {
    wipe();
    if (text.size() > s_.capacity()) {
      std::string fresh;
      fresh.reserve(text.size());
      s_.swap(fresh);
      OPENSSL_cleanse(fresh.data(), fresh.capacity());
    }
    s_.assign(text);
  }
  void wipe() {
    OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
  }

  friend bool operator==(const Secret& a, const Secret& b) { return a.s_ == b.s_; }

 private:
  static constexpr size_t kReserve = 64;
  std::string s_;
};

}  // namespace ostrel
