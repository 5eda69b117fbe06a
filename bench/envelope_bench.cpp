// One envelope opening next to the key derivation alone in OpenSSL: the
// opening must cost the 100000 PBKDF2 iterations and nothing more. The
// Fernet part alone is measured as well. Read the "_median" rows.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "config/base64url.h"
#include "config/envelope.h"
#include "config/fernet.h"

namespace {

using namespace ostrel;

const Secret PASSPHRASE("correct horse battery staple");
const Secret PASSWORD("s3cret-server-password");
constexpr int REPETITIONS = 9;

void BM_OpenEnvelope(benchmark::State& state) {
  const std::string envelope = config::seal_envelope(PASSWORD, PASSPHRASE);
  for (auto _ : state) benchmark::DoNotOptimize(config::open_envelope(envelope, PASSPHRASE));
}
BENCHMARK(BM_OpenEnvelope)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);

void BM_Pbkdf2InOpenSslAlone(benchmark::State& state) {
  const unsigned char salt[config::SALT_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  unsigned char key[config::DERIVED_KEY_BYTES];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(PASSPHRASE.data(), int(PASSPHRASE.size()), salt, sizeof salt,
                      config::PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2InOpenSslAlone)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);

// Everything an opening does besides the derivation: decoding and the token.
void BM_OpenTokenWithDerivedKey(benchmark::State& state) {
  const std::string salt(config::SALT_BYTES, '\x05');
  const Secret key = config::derive_key(PASSPHRASE, salt);
  const std::string envelope = config::base64url_encode(salt + config::fernet::seal(key, PASSWORD.view()));
  for (auto _ : state) {
    std::string bytes = config::base64url_decode_lenient(envelope);
    benchmark::DoNotOptimize(config::fernet::open(key, std::string_view(bytes).substr(salt.size())));
  }
}
BENCHMARK(BM_OpenTokenWithDerivedKey)->Unit(benchmark::kMicrosecond)->Repetitions(REPETITIONS);

}  // namespace

BENCHMARK_MAIN();
