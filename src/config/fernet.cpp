/*
 * Encrypts a text into an authenticated token and turns it back. Both directions split the key
 * into a signing and an encryption half, and share one byte layout: header, ciphertext, MAC.
 * Sealing encrypts first and then signs header and ciphertext; opening checks the length, version
 * and MAC before it decrypts. Clear text and key halves sit in buffers that wipe themselves, also
 * when an exception leaves the function.
 */
#include "config/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "config/base64url.h"

namespace ostrel::config::fernet {

namespace {

constexpr unsigned char VERSION = 0x80;
constexpr size_t KEY_BYTES = 32;      // signing half, then encryption half
constexpr size_t HALF_KEY_BYTES = 16;
constexpr size_t TIME_BYTES = 8;
constexpr size_t MAC_BYTES = 32;
constexpr size_t BLOCK_BYTES = 16;
// 1 + 8 + 16 = 25 bytes, so the ciphertext starts at offset 25.
constexpr size_t HEADER_BYTES = 1 + TIME_BYTES + IV_BYTES;

// The two halves of a key, wiped when they go out of scope.
struct KeyHalves {
  unsigned char signing[HALF_KEY_BYTES];
  unsigned char encryption[HALF_KEY_BYTES];
  explicit KeyHalves(const Secret& key) {
    Secret raw;
    // The length is checked before the copies below, which read 32 bytes from raw without a check
    // of their own.
    if (!base64url_decode_strict(key.view(), raw) || raw.size() != KEY_BYTES)
      throw ValueError("Fernet key must be 32 url-safe base64-encoded bytes.");
    std::copy_n(raw.data(), HALF_KEY_BYTES, signing);
    std::copy_n(raw.data() + HALF_KEY_BYTES, HALF_KEY_BYTES, encryption);
  }
  ~KeyHalves() {
    OPENSSL_cleanse(signing, sizeof signing);
    OPENSSL_cleanse(encryption, sizeof encryption);
  }
  // Not copyable, so there is no second set of halves to wipe.
  KeyHalves(const KeyHalves&) = delete;
  KeyHalves& operator=(const KeyHalves&) = delete;
};

// A byte buffer wiped on destruction, for plaintexts.
struct WipedBytes {
  std::vector<unsigned char> bytes;
  explicit WipedBytes(size_t n) : bytes(n) {}
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw OpenSSLError("EVP_CIPHER_CTX_new failed");
  return ctx;
}

void mac(const KeyHalves& key, const unsigned char* data, size_t size,
         unsigned char out[MAC_BYTES]) {
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.signing, HALF_KEY_BYTES, data, size, out, &len) || len != MAC_BYTES)
    throw OpenSSLError("HMAC-SHA256 failed");
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string seal(const Secret& key, std::string_view plaintext) {
  Iv iv;
  // Each token needs an unpredictable IV of its own: in CBC mode, a repeated one under the same
  // key would show which texts begin alike.
  if (RAND_bytes(iv.data(), int(iv.size())) != 1)
    throw OpenSSLError("no random bytes for the IV");
  return seal(key, plaintext, iv, static_cast<uint64_t>(std::time(nullptr)));
}

std::string seal(const Secret& key, std::string_view plaintext, const Iv& iv, uint64_t time) {
  KeyHalves halves(key);
  // Sized for the worst case, as PKCS#7 adds 1 to 16 bytes. A text of 10 bytes reserves 25 + 10 +
  // 16 + 32 = 83 bytes; its ciphertext takes 16, so the token is cut to 73 at the end.
  std::vector<unsigned char> token(HEADER_BYTES + plaintext.size() + BLOCK_BYTES + MAC_BYTES);
  token[0] = VERSION;
  // Writes the highest byte first: i = 0 shifts by 56 bits, i = 7 by 0.
  for (size_t i = 0; i < TIME_BYTES; ++i) token[1 + i] = (time >> (8 * (TIME_BYTES - 1 - i))) & 0xff;
  std::copy(iv.begin(), iv.end(), token.begin() + 1 + TIME_BYTES);

  auto ctx = new_context();
  int n1 = 0, n2 = 0;
  unsigned char* cipher = token.data() + HEADER_BYTES;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, halves.encryption, iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n1, bytes_of(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n1, &n2) != 1)
    throw OpenSSLError("AES-128-CBC encryption failed");
  size_t signed_size = HEADER_BYTES + size_t(n1) + size_t(n2);
  // The MAC goes directly behind the bytes it covers, whose length is known only now that the
  // padding has been written.
  mac(halves, token.data(), signed_size, token.data() + signed_size);
  token.resize(signed_size + MAC_BYTES);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
}

Secret open(const Secret& key, std::string_view token) {
  KeyHalves halves(key);
  Secret raw;
  if (!base64url_decode_strict(token, raw)) throw InvalidToken();
  const size_t size = raw.size();
  // The shortest token has 25 + 16 + 32 = 73 bytes, because even an empty text is padded to a full
  // block. Testing the minimum first also keeps the subtraction from wrapping round.
  if (size < HEADER_BYTES + BLOCK_BYTES + MAC_BYTES || (size - HEADER_BYTES - MAC_BYTES) % BLOCK_BYTES)
    throw InvalidToken();
  const auto* data = bytes_of(raw.view());
  if (data[0] != VERSION) throw InvalidToken();

  unsigned char expected[MAC_BYTES];
  mac(halves, data, size - MAC_BYTES, expected);
  // Compared in constant time, so the duration does not tell how many bytes matched, and done
  // before decryption, so altered ciphertext never reaches the padding check.
  if (CRYPTO_memcmp(expected, data + size - MAC_BYTES, MAC_BYTES) != 0) throw InvalidToken();

  const unsigned char* iv = data + 1 + TIME_BYTES;
  const unsigned char* cipher = data + HEADER_BYTES;
  const size_t cipher_size = size - HEADER_BYTES - MAC_BYTES;
  // One block more than the ciphertext, the room EVP_DecryptUpdate may ask for while padding is
  // on.
  WipedBytes plain(cipher_size + BLOCK_BYTES);
  auto ctx = new_context();
  int n1 = 0, n2 = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, halves.encryption, iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n1, cipher, int(cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + n1, &n2) != 1)
    throw InvalidToken();  // bad PKCS#7 padding
  return Secret(std::string_view(reinterpret_cast<const char*>(plain.bytes.data()),
                                 size_t(n1) + size_t(n2)));
}

}  // namespace ostrel::config::fernet
