// The supervisor against stand-in backends: small shell scripts named kesto-sidecar that record
// what they were given and print what each case needs.
#include "supervisor.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "tempdir.h"

namespace kesto::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits for a condition that another process or thread makes true; false after 15 s.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class Supervisor : public ::testing::Test {
 protected:
  // Writes bin/kesto-sidecar: records its environment, arguments, working directory and standard
  // input, notes SIGTERM in "term", then runs `body`.
  void write_sidecar(const std::string& body) {
    fs::create_directories(bin_);
    const fs::path script = bin_ / SIDECAR_NAME;
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "d='" << dir_.path().string() << "'\n"
        << "env > \"$d/env\"\n"
        << "echo $# > \"$d/argc\"\n"
        << "pwd > \"$d/cwd\"\n"
        << "if [ -p /dev/stdin ]; then echo pipe > \"$d/stdin\"; fi\n"
        << "trap 'echo $$ > \"$d/term\"; exit 0' TERM\n"
        << body << "\n";
    out.close();
    ::chmod(script.c_str(), 0755);
  }
  std::string env_value(const std::string& name) {
    const std::string env = read_file(dir_ / "env");
    const std::string key = "\n" + name + "=";
    auto at = ("\n" + env).find(key);
    if (at == std::string::npos) return "(unset)";
    auto end = env.find('\n', at + key.size() - 1);
    return env.substr(at + key.size() - 1, end - (at + key.size() - 1));
  }
  SidecarPaths paths() const { return {bin_, dir_ / "resources"}; }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

  // A loop that keeps the stand-in alive and lets the TERM trap run between short sleeps.
  static constexpr const char* STAY = "while :; do sleep 0.05; done";

  testing::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  std::shared_ptr<BackendState> state_ = std::make_shared<BackendState>();
};

TEST_F(Supervisor, StartsTheBackendWithItsContractAndLearnsThePort) {
  write_sidecar(std::string("echo KESTO_PORT=41234\n") + STAY);
  ::setenv("KESTO_SUPERVISOR_TEST_INHERITED", "yes", 1);
  ASSERT_EQ(start_sidecar(state_, paths()), std::nullopt);

  ASSERT_TRUE(eventually([&] { return state_->port() == 41234; }));
  ASSERT_TRUE(eventually([&] { return exists("stdin"); }));
  EXPECT_EQ(env_value("KESTO_PARENT_PID"), std::to_string(::getpid()));
  EXPECT_EQ(env_value("KESTO_SUPERVISOR_TEST_INHERITED"), "yes");
  EXPECT_EQ(env_value("KESTO_OLLAMA_LIB"), "(unset)");  // no resources/lib/ollama: not an error
  EXPECT_EQ(read_file(dir_ / "argc"), "0\n");
  EXPECT_EQ(fs::path(read_file(dir_ / "cwd").substr(0, read_file(dir_ / "cwd").size() - 1)),
            fs::current_path());
  EXPECT_EQ(read_file(dir_ / "stdin"), "pipe\n");

  stop_sidecar(*state_);
  EXPECT_TRUE(eventually([&] { return exists("term"); }));
  EXPECT_EQ(state_->port(), 41234);  // the stop leaves the port as it was
}

TEST_F(Supervisor, PassesTheLocalModelLibrariesWhenTheResourceFolderHasThem) {
  fs::create_directories(dir_ / "resources" / "lib" / "ollama");
  write_sidecar(STAY);
  ASSERT_EQ(start_sidecar(state_, paths()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return exists("stdin"); }));
  EXPECT_EQ(env_value("KESTO_OLLAMA_LIB"), (dir_ / "resources" / "lib" / "ollama").string());
  stop_sidecar(*state_);
}

TEST_F(Supervisor, ReadsEveryLineAndTheLaterValidAnnouncementWins) {
  // Standard error gets far more than a pipe holds before the port is announced: the supervisor
  // must drain it or the stand-in never gets to its announcement.
  write_sidecar(
      "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2\n"
      "echo 'log: KESTO_PORT=1111'\n"
      "printf 'KESTO_PORT=\\377\\376\\n'\n"
      "printf '\\377\\376\\375\\n'\n"
      "echo KESTO_PORT=8000\n"
      "echo KESTO_PORT=65536\n"
      "printf 'KESTO_PORT=+9000\\r\\n'\n"
      "echo KESTO_PORT=8000x\n"
      "echo done > \"$d/printed\"\n" +
      std::string(STAY));
  ASSERT_EQ(start_sidecar(state_, paths()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return exists("printed"); }));
  EXPECT_TRUE(eventually([&] { return state_->port() == 9000; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state_->port(), 9000);
  stop_sidecar(*state_);
}

TEST_F(Supervisor, NoPortBeforeTheAnnouncementAndStopStillSignals) {
  EXPECT_EQ(state_->port(), std::nullopt);  // before the backend has even started
  write_sidecar(STAY);                      // never announces
  ASSERT_EQ(start_sidecar(state_, paths()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return exists("stdin"); }));
  EXPECT_EQ(state_->port(), std::nullopt);

  stop_sidecar(*state_);
  EXPECT_TRUE(eventually([&] { return exists("term"); }));
  stop_sidecar(*state_);  // the handle is gone: a second stop does nothing
  EXPECT_EQ(state_->port(), std::nullopt);
}

// The backend ends on its own and the system hands its pid to an unrelated process (here forced
// through ns_last_pid): the stop must not signal that process.
TEST_F(Supervisor, StopNeverReachesAProcessThatReusedTheBackendsPid) {
  write_sidecar("echo KESTO_PORT=5000\nwhile [ ! -f \"$d/go\" ]; do sleep 0.02; done\nexit 0");
  ASSERT_EQ(start_sidecar(state_, paths()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return state_->port() == 5000; }));
  auto child = state_->take_child();
  ASSERT_TRUE(child);
  ASSERT_NE(g_subprocess_get_identifier(child.get()), nullptr);
  const pid_t old_pid = static_cast<pid_t>(std::stol(g_subprocess_get_identifier(child.get())));
  std::ofstream(dir_ / "go") << "go\n";  // now the stand-in ends on its own
  ASSERT_TRUE(eventually([&] { return g_subprocess_get_identifier(child.get()) == nullptr; }));

  pid_t decoy = -1;
  for (int attempt = 0; attempt < 50 && decoy != old_pid; ++attempt) {
    if (decoy > 0) {
      ::kill(decoy, SIGKILL);
      ::waitpid(decoy, nullptr, 0);
    }
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!(last << (old_pid - 1) << std::flush)) {
      GTEST_SKIP() << "cannot choose the next pid here (ns_last_pid is not writable)";
    }
    last.close();
    const std::string trap = "trap 'echo hit > \"" + (dir_ / "decoy-term").string() +
                             "\"; exit 0' TERM; while :; do sleep 0.05; done";
    const char* argv[] = {"/bin/sh", "-c", trap.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&decoy, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }
  if (decoy != old_pid) {
    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, nullptr, 0);
    GTEST_SKIP() << "the system gave pid " << old_pid << " to another process first";
  }

  state_->set_child(child);
  stop_sidecar(*state_);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(exists("decoy-term"))
      << "the stop signalled the process that reused pid " << old_pid;
  EXPECT_EQ(::waitpid(decoy, nullptr, WNOHANG), 0) << "the decoy process ended";
  EXPECT_EQ(state_->port(), 5000);  // a backend that died keeps its last port
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);
}

TEST_F(Supervisor, MissingBackendIsAnErrorWithItsText) {
  const auto error = start_sidecar(state_, paths());
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find((bin_ / SIDECAR_NAME).string()), std::string::npos) << *error;
  EXPECT_FALSE(state_->take_child());
}

TEST_F(Supervisor, BackendThatCannotBeRunIsAnError) {
  fs::create_directories(bin_);
  std::ofstream(bin_ / SIDECAR_NAME) << "not a program\n";  // not executable
  const auto error = start_sidecar(state_, paths());
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(state_->take_child());
}

TEST(SidecarPaths, BesideTheRunningExecutable) {
  std::string error;
  const auto paths = current_sidecar_paths(error);
  ASSERT_TRUE(paths.has_value()) << error;
  EXPECT_EQ(paths->executable_dir, fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(paths->resource_dir, (paths->executable_dir.parent_path() / "lib" / "kestodesk"));
}

TEST(SidecarPaths, UnreadableExecutableLinkIsAnErrorNotTheWorkingFolder) {
  testing::TempDir dir;
  std::string error;
  const auto paths = sidecar_paths_of(dir / "no-such-link", error);
  EXPECT_FALSE(paths.has_value()) << "fell back to " << paths->executable_dir;
  EXPECT_NE(error.find("cannot tell where kestodesk is installed"), std::string::npos) << error;
  EXPECT_NE(error.find("no-such-link"), std::string::npos) << error;
}

}  // namespace
}  // namespace kesto::desktop
