// The application's one shared outgoing HTTP client: created by the start sequence, closed by the
// stop sequence. Handlers that need it take a reference for the duration of their request.
#pragma once

#include <memory>

#include "net/http_client.h"

namespace kesto::net {

void open_shared_client();
void close_shared_client();
// The shared client, or nullptr before the start sequence and after the stop sequence.
std::shared_ptr<HttpClient> shared_client();
// The shared client if open, otherwise a fresh one (for code that may run outside a server).
std::shared_ptr<HttpClient> client_or_new();

}  // namespace kesto::net
