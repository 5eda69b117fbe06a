// Placeholders for the configuration operations until they are written.
#include "common/failure.h"
#include "ostrel.h"

namespace ostrel {
Secret Ostrel::generate_key_from_password(const Secret&, std::string_view) {
  throw Failure("NotImplementedError", "generate_key_from_password");
}
std::string Ostrel::_encrypt_pass(const Secret&, bool, std::optional<Secret>) {
  throw Failure("NotImplementedError", "_encrypt_pass");
}
Secret Ostrel::_decrypt_pass(bool) { throw Failure("NotImplementedError", "_decrypt_pass"); }
void Ostrel::_load_config() { throw Failure("NotImplementedError", "_load_config"); }
void Ostrel::_console(bool) { throw Failure("NotImplementedError", "_console"); }
}  // namespace ostrel
