#pragma once

#include <string_view>

namespace dormiq {

// Errors of sealing, opening and key conversion, in this order.
enum class SealError { seal_failed, unseal_failed, invalid_key_length };

// "seal failed", "unseal failed", "invalid key length".
std::string_view seal_error_text(SealError error);

}  // namespace dormiq
