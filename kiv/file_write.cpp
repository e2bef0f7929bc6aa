/*
 * Replaces a file's contents by filling a temporary sibling and renaming it over the target, so
 * readers of the name see the old bytes or the new ones. Existing targets that are neither regular
 * files nor directories are written directly instead. The order is fixed: create, set the mode,
 * write, sync, close, rename. Helpers hand back errno values, which become an error naming the
 * path and step.
 */
#include "kiv/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace kiv::detail {
namespace {

base::Error systemError(const std::string& path, std::string_view step, int err) {
  return base::Errorf("write {}: {}: {}", base::Quote(path), step, std::strerror(err));
}

// Writes every byte to fd, retrying interrupted and short writes; errno on failure.
int writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress on a non-empty span would otherwise loop forever, so it counts as an I/O error.
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return 0;
}

base::Status writeInPlace(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return systemError(path, "open", errno);
  const int err = writeAll(fd, bytes);
  // The descriptor is closed even after a failed write, whose error is then the one reported.
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (err != 0) return systemError(path, "write", err);
  if (closeErr != 0) return systemError(path, "close", closeErr);
  return base::Ok();
}

}  // namespace

base::Status ReplaceFileContents(const std::string& path, std::span<const uint8_t> bytes) {
  if (path.empty()) return base::Errorf("write {}: empty path", base::Quote(path));
  // A link is followed: its target is what gets replaced, in the target's folder.
  std::string target = path;
  std::optional<struct stat> existing;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    existing = st;
    if (S_ISDIR(st.st_mode)) return systemError(path, "open", EISDIR);
    if (!S_ISREG(st.st_mode)) return writeInPlace(path, bytes);
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  } else if (errno != ENOENT) {
    return systemError(path, "stat", errno);
  }

  const size_t slash = target.rfind('/');
  // The slash stays in dir, so "/a/b" gives "/a/" and "b", and a first temporary name like
  // "/a/.b.12.0.tmp" for process 12. Sharing the folder matters because rename cannot cross
  // filesystems.
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.{}.{}.{}.tmp", dir, name, ::getpid(), counter.fetch_add(1));
    // Created as a new file is, under the process's umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return systemError(path, "create a temporary file", errno);
  }
  if (fd < 0) return systemError(path, "create a temporary file", EEXIST);
  // Callers pass errno as an argument, so it is read before close and unlink can overwrite it.
  const auto fail = [&](std::string_view step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return systemError(path, step, err);
  };
  // The umask may have narrowed the new file's mode: 0664 under umask 022 starts as 0644. The mask
  // drops the file-type bits.
  if (existing && ::fchmod(fd, existing->st_mode & 07777) != 0) return fail("chmod", errno);
  if (const int err = writeAll(fd, bytes); err != 0) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closed = ::close(fd);
  // Cleared before the check so that fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return base::Ok();
}

}  // namespace kiv::detail
