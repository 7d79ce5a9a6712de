#include "backend_state.h"

#include <utility>

namespace kesto::desktop {

void BackendState::set_child(GObjectPtr<GSubprocess> child) {
  {
    std::lock_guard lock(child_mutex_);
    std::swap(child_, child);
  }
  // `child` now holds the old handle, released here, outside the lock.
}

GObjectPtr<GSubprocess> BackendState::take_child() {
  GObjectPtr<GSubprocess> taken;
  std::lock_guard lock(child_mutex_);
  std::swap(child_, taken);
  return taken;
}

void BackendState::set_port(std::uint16_t port) {
  std::lock_guard lock(port_mutex_);
  port_ = port;
}

std::optional<std::uint16_t> BackendState::port() const {
  std::lock_guard lock(port_mutex_);
  return port_;
}

}  // namespace kesto::desktop
