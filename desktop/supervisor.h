// The backend supervisor: starts kesto-sidecar as the shell's child, learns its port from its
// standard output, and asks it to stop when the shell exits. GIO only (no GTK).
//
// Process contract with the backend:
//   executable   "kesto-sidecar" in the folder of the shell's own executable, no arguments, the
//                shell's working directory
//   environment  the shell's own plus KESTO_PARENT_PID (the shell's pid, decimal) and, when the
//                resource folder has "lib/ollama", KESTO_OLLAMA_LIB (that path)
//   stdin        a pipe that is never written; closed when the shell lets go of the child
//   stdout       read line by line for the child's whole life; only the announcement is used
//   stderr       read and discarded for the child's whole life, so the child never blocks on it
//   stop         SIGTERM at the shell's exit; no waiting, no forced kill, no restart
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend_state.h"

namespace kesto::desktop {

inline constexpr const char* SIDECAR_NAME = "kesto-sidecar";
inline constexpr const char* OLLAMA_LIB_SUBPATH = "lib/ollama";

struct SidecarPaths {
  std::filesystem::path executable_dir;  // where the shell's own executable lives
  std::filesystem::path resource_dir;    // the installation's resource folder (may not exist)
};

// The folders of a shell whose executable is named by the symbolic link `self_link`: the
// executable's folder and the resource folder "<executable folder>/../lib/kestodesk". When the
// link cannot be read the result is empty and `error` says why: the backend is looked for only
// beside the shell, never in whatever folder the shell was started from.
std::optional<SidecarPaths> sidecar_paths_of(const std::filesystem::path& self_link,
                                             std::string& error);
// The same for the running shell (/proc/self/exe).
std::optional<SidecarPaths> current_sidecar_paths(std::string& error);

// Spawns the backend and starts the two output readers; returns at once, without waiting for the
// announcement. On success the handle is in `state` and the result is empty; otherwise the result
// is the error's text (executable missing or not runnable) and `state` is unchanged.
// Main thread. The readers keep `state` alive for as long as they run.
std::optional<std::string> start_sidecar(const std::shared_ptr<BackendState>& state,
                                         const SidecarPaths& paths);

// Takes the handle out of `state`, sends SIGTERM to the child if it still runs, closes the
// child's standard input and releases the handle. Does nothing when there is no handle (never
// started, or already stopped). Leaves the port as it is. Main thread.
//
// The signal is sent through a pidfd opened while the child is still unreaped, so it has been
// delivered when this returns and can never reach another process that was given the same pid
// after the backend ended on its own. Without pidfd support it goes through
// g_subprocess_send_signal(), which hands the kill() to GLib's worker thread (the thread that
// reaps the child) and skips it once the child has been reaped.
void stop_sidecar(BackendState& state);

}  // namespace kesto::desktop
