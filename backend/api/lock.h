// The passphrase lock of the local store: whether it is open, and the operations that enable
// encryption, unlock and lock it. Enable, unlock and lock never overlap.
#pragma once

#include <exception>
#include <optional>

#include "http/types.h"

namespace kesto::api {

// True under hosted identity, with the development switch, without encryption, or while the
// encrypted store is open (after unlock or enable; a failed operation leaves it as the store is).
bool is_unlocked();

// The answer for a request that reached a closed store: 423 with a sentence while the encrypted
// store is locked, 503 when it is closed for another reason; nullopt for any other failure.
std::optional<http::HttpError> store_closed_error(const std::exception& e);

}  // namespace kesto::api
