// Loads (or creates) this machine's node keys as the shell does and prints their public halves in base64, or
// the error. Tests run it with an environment of their own.
#include <cstdio>

#include "dormiq-core/keys/system_key_places.h"

int main() {
  auto keys = dormiq::load_or_create_node_keys(dormiq::system_key_places());
  if (!keys) {
    std::fprintf(stderr, "%s\n", keys.error().display().c_str());
    return 1;
  }
  std::printf("box_public=%s sign_public=%s\n", dormiq::encode_base64_padded(keys->box_public).c_str(),
              dormiq::encode_base64_padded(keys->sign_public).c_str());
  return 0;
}
