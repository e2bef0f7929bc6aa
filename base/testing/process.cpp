/*
 * Starts child processes with posix_spawnp, either run to their end with input and outputs piped
 * through one poll loop, or left in the background writing to a log. Both ways build the child's
 * arguments and environment from local copies that live until the spawn returns. A background
 * child is owned through its pid, where -1 means there is nothing to stop; reaping the child or
 * moving from the object sets it back to that. The other helpers look up programs, hold a
 * directory or variable for a scope, and write files.
 */
#include "base/testing/process.h"

#include "base/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace base::testing {
namespace {

// Folds a wait status into one number as a shell does: exit 3 gives 3, death by SIGKILL (9) gives
// 137. A program that itself exits with 137 looks the same.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The current environment with extra "NAME=value" entries added or replaced.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  // The map holds the latest entry for each name and the vector the order in which names first
  // appeared. With A=1, B=2 in the environment and A=3, C=4 as extras, the result is A=3, B=2,
  // C=4.
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    // An entry without '=' is its own name, since substr with npos takes the whole string.
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(vars[n]);
  return out;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged while
// it is in use. The null at the end is how the spawn call finds the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::string_view stdin_data,
                                       std::chrono::milliseconds timeout, const std::vector<std::string>& extra_env) {
  if (argv.empty()) return std::unexpected(base::NewError("run process: empty argument list"));
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(base::Errorf("run process: pipe: {}", std::strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return std::unexpected(base::Errorf("run process: pipe: {}", std::strerror(errno)));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return std::unexpected(base::Errorf("run process: pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies that dup2 makes do not carry close-on-exec, so the program keeps 0, 1 and 2 while
  // the pipes' own descriptors close at exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnv(extra_env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end of the output pipes itself,
  // reading them would never reach end of file and the loop below would run until the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number instead of setting errno, so rc goes to strerror.
  if (rc != 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return std::unexpected(base::Errorf("run process {}: {}", argv[0], std::strerror(rc)));
  }
  // A blocking write of more than the pipe has room for could stall here while the child waits for
  // its own output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  ProcessResult result;
  size_t written = 0;
  int in_fd = in[1];
  // With nothing to send, closing at once gives a child that reads its input an immediate end of
  // file.
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out_open || err_open) {
    auto now = std::chrono::steady_clock::now();
    // Output gathered before the deadline stays in the result; the killed child is still reaped
    // below, which gives exit code 137.
    if (now >= deadline) {
      kill(pid, SIGKILL);
      result.TimedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    // Only open descriptors take a slot, and each index records where, or stays -1. Once standard
    // output has ended, for instance, standard error sits in slot 0 and the input in slot 1.
    if (out_open) fds[out_i = n++] = {out[0], POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[in_i = n++] = {in_fd, POLLOUT, 0};
    // The cast drops fractions of a millisecond, so 0.4 ms left would become a wait of 0 and the
    // loop would spin; one more makes it 1.
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    int pr = poll(fds, n, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    // A timeout or an interrupting signal leads back to the deadline check.
    if (pr <= 0) continue;
    auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
      // Any event counts, not just POLLIN: a hangup is also answered with a read, which returns
      // the remaining bytes first and 0 at the end.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    drain(out_i, out[0], result.Stdout, out_open);
    drain(err_i, err[0], result.Stderr, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Any other write error, such as the child having closed its input, abandons the rest of the
      // data and lets the outputs finish.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = stdin_data.size();
      if (written >= stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // The input is still open here if the child ended its outputs without reading everything, or was
  // killed at the deadline.
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ExitCode = DecodeStatus(status);
  return result;
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped and reaped before its pid is overwritten, since nothing
    // else would remember it.
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

base::Result<BackgroundProcess> BackgroundProcess::Start(const std::vector<std::string>& argv,
                                                         const std::string& log_path,
                                                         const std::vector<std::string>& extra_env,
                                                         const std::vector<int>& keep_fds) {
  if (argv.empty()) return std::unexpected(base::NewError("start process: empty argument list"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Descriptors to keep lose close-on-exec by being duplicated onto themselves.
  for (int fd : keep_fds) {
    // The flag is cleared on the caller's own descriptor for the length of the spawn, because the
    // child inherits the flag along with the number. An invalid descriptor is passed over.
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnv(extra_env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(env);
  BackgroundProcess p;
  int rc = posix_spawnp(&p.pid_, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  for (int fd : keep_fds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  if (rc != 0) {
    p.pid_ = -1;
    return std::unexpected(base::Errorf("start process {}: {}", argv[0], std::strerror(rc)));
  }
  return p;
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // This wait reaps the child, so the pid may be reused by the system and must be forgotten. The
  // exit status goes with it: a later Stop returns -1.
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// Asks with SIGTERM, looks every 5 ms whether the child has gone, and sends SIGKILL once the grace
// has passed. A child that dies of SIGTERM gives 143.
int BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return DecodeStatus(status);
}

std::optional<std::string> FindProgram(std::string_view name) {
  // A name with a slash is taken as a path and not searched for, as in a shell.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty element of PATH means the current directory: "/usr/bin::/bin" is tried as /usr/bin,
    // then ".", then /bin.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + std::string(name);
    struct stat st {};
    // Directories usually have the execute bit too, so access alone would accept one.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/test.XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the name of the directory it made.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, as setenv may invalidate the pointer getenv gave.
  // An empty old_ records that the variable was unset, which differs from set but empty.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

base::Status WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return std::unexpected(base::Errorf("write {}: cannot open", base::Quote(path)));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) return std::unexpected(base::Errorf("write {}: failed", base::Quote(path)));
  return {};
}

}  // namespace base::testing
