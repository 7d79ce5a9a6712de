/*
 * One mutex guards the pointer and callers get their own reference, so a client closed here stays
 * allocated until its last holder lets go.
 */
#include "net/shared_client.h"

#include <mutex>

namespace kesto::net {
namespace {
std::mutex g_mutex;
std::shared_ptr<HttpClient> g_client;
}  // namespace

void open_shared_client() {
  std::lock_guard lock(g_mutex);
  // A repeated open keeps the existing client.
  if (!g_client) g_client = std::make_shared<HttpClient>();
}

void close_shared_client() {
  std::lock_guard lock(g_mutex);
  if (g_client) g_client->close();
  g_client.reset();
}

std::shared_ptr<HttpClient> shared_client() {
  std::lock_guard lock(g_mutex);
  return g_client;
}

std::shared_ptr<HttpClient> client_or_new() {
  if (auto c = shared_client()) return c;
  return std::make_shared<HttpClient>();
}

}  // namespace kesto::net
