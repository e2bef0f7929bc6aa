/*
 * Starts weston as a child process and hands it over once clients can find it. Weston::Start and
 * StartOnX11 build the arguments for their backend, and launch adds the socket name and runtime
 * directory, starts the process and polls for the socket. Weston's log goes to a file in that
 * directory, which Log and X11Window read back. WestonSession owns a started compositor and points
 * this process's environment at it.
 */
#include "base/testing/weston.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace base::testing {

base::Result<std::unique_ptr<Weston>> Weston::Start(int idleSeconds, int outputWidth, int outputHeight) {
  std::vector<std::string> argv = {"weston", "--backend=headless-backend.so", "--use-pixman", "--no-config",
                                   "--idle-time=" + std::to_string(idleSeconds)};
  // A size counts only when both sides are above 0: 800 with 0 adds neither option.
  if (outputWidth > 0 && outputHeight > 0) {
    argv.push_back("--width=" + std::to_string(outputWidth));
    argv.push_back("--height=" + std::to_string(outputHeight));
  }
  return launch(std::unique_ptr<Weston>(new Weston()), std::move(argv), {});
}

base::Result<std::unique_ptr<Weston>> Weston::StartOnX11(const std::vector<std::string>& xEnv, int outputWidth,
                                                         int outputHeight, const std::string& config) {
  std::unique_ptr<Weston> w(new Weston());
  std::vector<std::string> argv = {"weston", "--backend=x11-backend.so", "--use-pixman", "--idle-time=0",
                                   "--width=" + std::to_string(outputWidth),
                                   "--height=" + std::to_string(outputHeight)};
  if (config.empty()) {
    argv.push_back("--no-config");
  } else {
    const std::string path = w->dir_.Path() + "/weston.ini";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // weston starts and reads it.
    std::ofstream(path) << config;
    argv.push_back("--config=" + path);
  }
  return launch(std::move(w), std::move(argv), xEnv);
}

base::Result<std::unique_ptr<Weston>> Weston::launch(std::unique_ptr<Weston> w, std::vector<std::string> argv,
                                                     std::vector<std::string> env) {
  if (!FindProgram("weston")) return std::unexpected(base::NewError("weston is not installed"));
  std::string log = w->dir_.Path() + "/weston.log";
  argv.push_back("--socket=" + w->socket_);
  env.push_back("XDG_RUNTIME_DIR=" + w->dir_.Path());
  auto p = BackgroundProcess::Start(argv, log, env);
  if (!p) return std::unexpected(p.error());
  w->process_ = std::move(*p);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st {};
  // st is looked at only after stat has succeeded; a file of another type at this path does not
  // end the wait.
  while (::stat(w->SocketPath().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    // A weston that has exited ends the wait at once, not after the 10 seconds.
    if (!w->process_.Running() || std::chrono::steady_clock::now() > deadline) {
      return base::Errorf("weston did not start: {}", w->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return w;
}

// Also runs when launch fails, since launch owns the object. The process is stopped before dir_ is
// destroyed.
Weston::~Weston() { process_.Stop(); }

std::string Weston::Log() const {
  std::ifstream f(dir_.Path() + "/weston.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<uint32_t> Weston::X11Window() const {
  // "x11 output 640x480, window id 2097157"
  const std::string log = Log();
  const std::string key = ", window id ";
  auto at = log.find(key);
  if (at == std::string::npos) return std::nullopt;
  // strtoul stops at the first non-digit, so the rest of the log after the number does no harm.
  return static_cast<uint32_t>(std::strtoul(log.c_str() + at + key.size(), nullptr, 10));
}

base::Result<std::unique_ptr<WestonSession>> WestonSession::Start(int idleSeconds, int outputWidth, int outputHeight) {
  auto w = Weston::Start(idleSeconds, outputWidth, outputHeight);
  if (!w) return std::unexpected(w.error());
  std::unique_ptr<WestonSession> s(new WestonSession());
  s->weston_ = std::move(*w);
  // The environment members are declared after weston_ and so are destroyed before it, while the
  // compositor still runs.
  s->runtime_.emplace("XDG_RUNTIME_DIR", s->weston_->RuntimeDir().c_str());
  s->display_.emplace("WAYLAND_DISPLAY", s->weston_->SocketName().c_str());
  s->x_display_.emplace("DISPLAY", nullptr);
  return s;
}

}  // namespace base::testing
