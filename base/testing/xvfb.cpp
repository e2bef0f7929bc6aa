/*
 * Starts Xvfb with a fresh cookie and reports the display it chose. Xvfb::Start writes the cookie
 * to the server's authority file, starts the server with the write end of a pipe, and has
 * ReadDisplayNumber wait on the read end. Only then can it write the client's authority file,
 * whose entry must name the real display.
 */
#include "base/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace base::testing {

namespace {

// Reads the display number Xvfb writes to -displayfd once it accepts clients.
base::Result<std::string> ReadDisplayNumber(int fd, BackgroundProcess& server) {
  // Collected across reads, as one read may bring only part of the line.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::NewError("xvfb: no display number within 20s");
    pollfd p{fd, POLLIN, 0};
    // Waits at most 200 ms at a time so that the Running check below gets its turn; with 50 ms
    // left it waits 50.
    const int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    // An interrupted poll is not an error: the loop goes round with the remaining time worked out
    // afresh.
    if (rc < 0 && errno != EINTR) return base::Errorf("xvfb: poll: {}", std::strerror(errno));
    if (rc > 0) {
      char buf[32];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      // End of file means that no process holds the write end any more, which can show only
      // because Start closes its own copy.
      if (n == 0) return base::NewError("xvfb: exited before announcing its display");
    }
    if (!server.Running()) return base::NewError("xvfb: exited before announcing its display");
  }
  // Cuts at the newline, so "99\n" becomes "99" and is returned as ":99".
  text.resize(text.find('\n'));
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return base::Errorf("xvfb: unexpected display announcement {}", text);
  }
  return ":" + text;
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(const std::vector<std::string>& extra_args) {
  for (const char* tool : {"Xvfb", "xauth", "mcookie"}) {
    if (!FindProgram(tool)) return base::Errorf("program not found: {}", tool);
  }
  std::unique_ptr<Xvfb> x(new Xvfb());
  auto cookie = RunProcess({"mcookie"}, {}, std::chrono::seconds(10));
  if (!cookie || cookie->ExitCode != 0) return base::NewError("xvfb: mcookie failed");
  // mcookie ends its output with a newline, which must not become part of the key given to xauth.
  std::string hex = cookie->Stdout;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();

  // The server loads every cookie of its file whatever display the entry names, so the
  // entry can be written before the display number is known.
  const std::string server_auth = x->dir_.Path() + "/server.auth";
  auto add = RunProcess({"xauth", "-q", "-f", server_auth, "add", ":0", "MIT-MAGIC-COOKIE-1", hex}, {},
                        std::chrono::seconds(10));
  if (!add || add->ExitCode != 0) return base::NewError("xvfb: xauth could not write the server's file");

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Errorf("xvfb: pipe: {}", std::strerror(errno));
  // -noreset: the server would otherwise reset when its last client leaves, dropping
  // root properties (the resource database) and refusing clients that connect meanwhile.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-nolisten", "tcp",
                                   "-auth", server_auth, "-noreset"};
  // The default screen is left out as soon as the caller passes any argument, so a caller's own
  // -screen does not meet a second one.
  if (extra_args.empty()) {
    argv.insert(argv.end(), {"-screen", "0", "1024x768x24"});
  } else {
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  }
  auto server = BackgroundProcess::Start(argv, x->dir_.Path() + "/xvfb.log", {}, {pipe_fds[1]});
  // The parent's copy must go before the read, or a server that dies would never show as end of
  // file.
  close(pipe_fds[1]);
  if (!server) {
    close(pipe_fds[0]);
    return server.error();
  }
  // Owned by x from here on, so each later error return also stops the server.
  x->server_ = std::move(*server);
  auto display = ReadDisplayNumber(pipe_fds[0], x->server_);
  close(pipe_fds[0]);
  if (!display) return display.error();
  x->display_ = *display;

  x->authority_ = x->dir_.Path() + "/client.auth";
  auto client = RunProcess({"xauth", "-q", "-f", x->authority_, "add", x->display_, "MIT-MAGIC-COOKIE-1", hex}, {},
                           std::chrono::seconds(10));
  if (!client || client->ExitCode != 0) return base::NewError("xvfb: xauth could not write the client's file");
  return x;
}

}  // namespace base::testing
