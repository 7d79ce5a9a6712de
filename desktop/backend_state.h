// BackendState: what the shell knows about its backend. One instance for the application's whole
// life, shared (std::shared_ptr) with the output readers, which may outlive the stop.
//
// Two fields, each behind its own lock. The locks are independent, never held together, and held
// only for a copy, a set or a swap, never while waiting for anything.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "gobject_ptr.h"

namespace kesto::desktop {

class BackendState {
 public:
  // Stores the running child's handle. A handle already stored is released (after the lock).
  void set_child(GObjectPtr<GSubprocess> child);
  // Takes the handle out and leaves none: the second call gets an empty pointer.
  GObjectPtr<GSubprocess> take_child();

  // Records an announced port; a later announcement replaces an earlier one. Never cleared.
  void set_port(std::uint16_t port);
  // The announced port, or nothing before the first valid announcement. Any thread.
  std::optional<std::uint16_t> port() const;

 private:
  std::mutex child_mutex_;
  GObjectPtr<GSubprocess> child_;  // guarded by child_mutex_
  mutable std::mutex port_mutex_;
  std::optional<std::uint16_t> port_;  // guarded by port_mutex_
};

}  // namespace kesto::desktop
