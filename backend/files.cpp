/*
 * Wraps the system calls for owner-only files and folders and turns their failures into exceptions
 * with the system's error text. A replacement is written and flushed under a temporary name first,
 * so the target itself is touched by the rename alone.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kesto::files {
namespace {

// The error number is passed in because a close or unlink before this call may overwrite errno.
[[noreturn]] void fail(const char* what, const std::string& path, int err) {
  throw std::runtime_error("cannot " + std::string(what) + " " + path + ": " + std::strerror(err));
}

void write_all(int fd, std::string_view data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered: if it takes 4 of 10, the next call starts at offset
    // 4 with 6 left. An interrupted call is repeated.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void replace_file(const std::filesystem::path& target, std::string_view data) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkostemp replaces the X's in place, so tmp then holds the real name.
  std::string tmp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail("create", tmp, errno);
  try {
    if (::fchmod(fd, 0600) != 0) fail("set permissions of", tmp, errno);
    write_all(fd, data, tmp);
    // Flushed before the rename; otherwise a crash could leave the new name on unwritten data.
    if (::fsync(fd) != 0) fail("write", tmp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("write", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("replace", target.string(), err);
  }
  // The rename is durable only once the folder's entry list is on disk.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("open", folder.string(), errno);
  const int synced = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (synced != 0) fail("sync", folder.string(), err);
}

bool create_owner_only(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step, so two callers cannot both get true.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail("create", path.string(), errno);
  }
  ::close(fd);
  return true;
}

bool create_owner_only_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) fail("set permissions of", dir.string(), errno);
  return true;
}

}  // namespace kesto::files
