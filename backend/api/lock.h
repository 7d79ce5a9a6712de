// The passphrase lock of the local store: whether it is open, and the operations that enable
// encryption, unlock and lock it. Enable, unlock and lock never overlap.
#pragma once

namespace kesto::api {

// True under hosted identity, with the development switch, without encryption, or while the
// encrypted store is open (after unlock or enable; a failed operation leaves it as the store is).
bool is_unlocked();

}  // namespace kesto::api
