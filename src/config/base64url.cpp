#include "config/base64url.h"

#include <array>

#include "common/failure.h"

namespace ostrel::config {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int NOT_BASE64 = -1;

// Value of a character in the URL-safe alphabet; `lenient` also takes the
// standard alphabet's "+" and "/".
constexpr std::array<int, 256> make_table(bool lenient) {
  // The table has an entry for every byte value, so a character cast to unsigned char can index it
  // without a range check.
  std::array<int, 256> t{};
  for (auto& v : t) v = NOT_BASE64;
  for (size_t i = 0; i < ALPHABET.size(); ++i) t[static_cast<unsigned char>(ALPHABET[i])] = int(i);
  if (lenient) {
    t['+'] = 62;
    t['/'] = 63;
  }
  return t;
}

constexpr auto STRICT = make_table(false);
constexpr auto LENIENT = make_table(true);

template <typename Out>
void encode_into(std::string_view bytes, Out& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The one or two bytes left take the high end of the 24 bits, with zeros below. For "A",
  // 0x410000 gives the values 16 and 16, hence "QQ==".
  unsigned v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(ALPHABET[(v >> 18) & 63]);
  out.push_back(ALPHABET[(v >> 12) & 63]);
  out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
  out.push_back('=');
}

// Collects 6-bit values into bytes.
template <typename Out>
class Groups {
 public:
  explicit Groups(Out& out) : out_(out) {}
  void add(int v) {
    acc_ = (acc_ << 6) | unsigned(v);
    // The accumulator is cleared after four values, so it never holds more than 24 bits.
    if (++count_ == 4) {
      out_.push_back(char((acc_ >> 16) & 0xff));
      out_.push_back(char((acc_ >> 8) & 0xff));
      out_.push_back(char(acc_ & 0xff));
      acc_ = 0;
      count_ = 0;
    }
  }
  // Ends a group of two or three values with padding.
  void finish_padded() {
    // Two values hold 12 bits, of which the low 4 are filler; three hold 18 with 2 of filler. "QQ"
    // gives 16 * 64 + 16 = 1040, and shifting by 4 leaves 65, the letter A.
    if (count_ == 2) {
      out_.push_back(char((acc_ >> 4) & 0xff));
    } else if (count_ == 3) {
      out_.push_back(char((acc_ >> 10) & 0xff));
      out_.push_back(char((acc_ >> 2) & 0xff));
    }
    acc_ = 0;
    count_ = 0;
  }
  int count() const { return count_; }

 private:
  Out& out_;
  unsigned acc_ = 0;
  int count_ = 0;
};

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_into(bytes, out);
  return out;
}

Secret base64url_encode_secret(std::string_view bytes) {
  Secret out;
  encode_into(bytes, out);
  return out;
}

bool base64url_decode_strict(std::string_view text, Secret& out) {
  // Groups only appends, so what out held before has to go first.
  out.wipe();
  if (text.size() % 4 != 0) return false;
  size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  Groups groups(out);
  for (size_t i = 0; i < text.size() - pads; ++i) {
    int v = STRICT[static_cast<unsigned char>(text[i])];
    if (v == NOT_BASE64) {
      // Bytes decoded before the bad character are wiped, so a failed call leaves out empty.
      out.wipe();
      return false;
    }
    groups.add(v);
  }
  if (pads > 0) {
    if (groups.count() + int(pads) != 4) {
      out.wipe();
      return false;
    }
    groups.finish_padded();
  }
  return true;
}

std::string base64url_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  Groups groups(out);
  int pads = 0;
  for (char c : text) {
    if (c == '=') {
      // Padding counts only after two or three values of a group.
      if (groups.count() >= 2 && groups.count() + ++pads >= 4) {
        groups.finish_padded();
        return out;
      }
      continue;
    }
    int v = LENIENT[static_cast<unsigned char>(c)];
    if (v == NOT_BASE64) continue;
    pads = 0;
    groups.add(v);
  }
  if (groups.count() == 1)
    throw Base64Error("Invalid base64-encoded string: one character more than a multiple of 4");
  if (groups.count() != 0) throw Base64Error("Incorrect padding");
  return out;
}

}  // namespace ostrel::config
