#include "supervisor.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "announcement.h"

namespace kesto::desktop {
namespace {

// Reads `stream` line by line until end of file, handing each line (without its "\n") to
// `on_line`. Runs on its own thread; owns its reference to the stream.
void read_lines(GObjectPtr<GInputStream> stream, std::function<void(std::string_view)> on_line) {
  try {
    auto data = GObjectPtr<GDataInputStream>::adopt(g_data_input_stream_new(stream.get()));
    g_data_input_stream_set_newline_type(data.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
    for (;;) {
      gsize length = 0;
      GError* error = nullptr;
      char* line = g_data_input_stream_read_line(data.get(), &length, nullptr, &error);
      if (line == nullptr) {
        // End of file (the child has ended and the pipe is drained), or a failed read. A pipe
        // does not recover from a failed read (GIO already retries interrupted ones), so both end
        // the reader.
        g_clear_error(&error);
        return;
      }
      try {
        on_line(std::string_view(line, length));
      } catch (...) {
        // A line that cannot be handled is ignored like any other line.
      }
      g_free(line);
    }
  } catch (...) {
    // Nothing may escape a thread; the stream is released by its owner.
  }
}

// Sends `signal` to the child and returns once the kernel has taken it, or returns false when that
// cannot be done here (no pidfd support), leaving the signal to the caller. A child that has
// already been reaped is not signalled: its pid may belong to another process by now. The pidfd is
// opened while GLib still holds the child unreaped (the identifier is cleared only when it reaps),
// so the descriptor names our child and not a process that was given the same pid later.
bool signal_now(GSubprocess* child, int signal) {
  const char* id = g_subprocess_get_identifier(child);
  if (id == nullptr) return true;
  const auto pid = static_cast<pid_t>(std::strtol(id, nullptr, 10));
  if (pid <= 0) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  if (g_subprocess_get_identifier(child) != nullptr) {
    ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
  }
  ::close(fd);
  return true;
}

void start_reader(GInputStream* pipe, std::function<void(std::string_view)> on_line) {
  std::thread(read_lines, GObjectPtr<GInputStream>::ref(pipe), std::move(on_line)).detach();
}

}  // namespace

std::optional<SidecarPaths> sidecar_paths_of(const std::filesystem::path& self_link,
                                             std::string& error) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(self_link, ec);
  if (ec || !exe.is_absolute()) {
    error = "cannot tell where kestodesk is installed (reading " + self_link.string() +
            " failed: " + (ec ? ec.message() : "not an absolute path") +
            "), so the backend beside it cannot be found";
    return std::nullopt;
  }
  const std::filesystem::path dir = exe.parent_path();
  return SidecarPaths{dir, (dir / ".." / "lib" / "kestodesk").lexically_normal()};
}

std::optional<SidecarPaths> current_sidecar_paths(std::string& error) {
  return sidecar_paths_of("/proc/self/exe", error);
}

std::optional<std::string> start_sidecar(const std::shared_ptr<BackendState>& state,
                                         const SidecarPaths& paths) {
  const std::filesystem::path executable = paths.executable_dir / SIDECAR_NAME;

  auto launcher = GObjectPtr<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  // The launcher starts from the shell's own environment.
  std::error_code ec;
  const std::filesystem::path ollama_lib = paths.resource_dir / OLLAMA_LIB_SUBPATH;
  if (std::filesystem::exists(ollama_lib, ec)) {
    g_subprocess_launcher_setenv(launcher.get(), "KESTO_OLLAMA_LIB", ollama_lib.c_str(), TRUE);
  }
  const std::string parent_pid = std::to_string(::getpid());
  g_subprocess_launcher_setenv(launcher.get(), "KESTO_PARENT_PID", parent_pid.c_str(), TRUE);

  GError* error = nullptr;
  const char* argv[] = {executable.c_str(), nullptr};
  auto child =
      GObjectPtr<GSubprocess>::adopt(g_subprocess_launcher_spawnv(launcher.get(), argv, &error));
  if (!child) {
    std::string message = error != nullptr ? error->message : "cannot start " + executable.string();
    g_clear_error(&error);
    return message;
  }

  GInputStream* out = g_subprocess_get_stdout_pipe(child.get());
  GInputStream* err = g_subprocess_get_stderr_pipe(child.get());
  state->set_child(child);
  try {
    start_reader(out, [state](std::string_view line) {
      if (auto port = parse_announcement(line)) state->set_port(*port);
    });
    start_reader(err, [](std::string_view) {});
  } catch (const std::exception& e) {
    // No thread for the readers: a backend whose port nobody reads is of no use; stop it.
    stop_sidecar(*state);
    return std::string("cannot read the backend's output: ") + e.what();
  }
  return std::nullopt;
}

void stop_sidecar(BackendState& state) {
  GObjectPtr<GSubprocess> child = state.take_child();
  if (!child) return;
  if (!signal_now(child.get(), SIGTERM)) g_subprocess_send_signal(child.get(), SIGTERM);
  // The handle stays alive inside GLib until the child has been reaped, so closing our end of the
  // child's standard input is done here rather than left to the release.
  if (GOutputStream* in = g_subprocess_get_stdin_pipe(child.get())) {
    g_output_stream_close(in, nullptr, nullptr);
  }
  child.reset();
}

}  // namespace kesto::desktop
