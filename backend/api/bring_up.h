// The database half of the start sequence, shared by the start-up and by the passphrase lock.
#pragma once

#include <optional>
#include <string>

#include "api/annotation.h"

namespace kesto::api {

// The database step of the start sequence (App::start): opens the hosted database, or the local
// file when it is not encrypted (or the development switch is on), and runs the post-database
// bring-up. An encrypted local store stays closed until it is unlocked. Throws when the hosted
// database cannot be opened; a local file that cannot be opened is logged and remembered instead
// (see store_start_failure), so that the service still starts and can say what is wrong.
void open_store_at_start(const GeneWork& genes);

// Why the local store could not be opened at start, until a later open succeeds.
std::optional<std::string> store_start_failure();

// Seeds the tag catalogue, then runs the start-up annotation check (which may start a background
// job) and asks for the SNPedia prefetch when a genome is stored; returns at once. Runs after every
// successful open of the store.
void bring_up_after_db(const GeneWork& genes);

}  // namespace kesto::api
