/*
 * Brings up a sway process in a temporary directory that serves as its runtime directory, home and
 * log location, then waits until both its display socket and its IPC socket exist there. Commands
 * go through swaymsg to the IPC socket, while clients get the display socket's name through
 * environment entries. The object owns both process and directory, so a failed start cleans up by
 * being destroyed.
 */
#include "base/testing/sway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace base::testing {

namespace {

// sway's drop of privileges fails on purpose under root; it runs as this user there.
constexpr uid_t kUnprivileged = 65534;

// False for a path that does not exist, so it can be asked while sway is still creating its files.
bool IsSocket(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

base::Result<std::unique_ptr<Sway>> Sway::Start(const std::string& config) {
  for (const char* tool : {"sway", "swaymsg"}) {
    if (!FindProgram(tool)) return base::Errorf("program not found: {}", tool);
  }
  const bool root = ::geteuid() == 0;
  // setpriv is needed only to change user, so its absence matters under root alone.
  if (root && !FindProgram("setpriv")) return base::NewError("program not found: setpriv");
  std::unique_ptr<Sway> s(new Sway());
  const std::string dir = s->dir_.Path();
  const std::string configPath = dir + "/config";
  if (auto st = WriteFile(configPath, "xwayland disable\noutput HEADLESS-1 resolution 800x600\n" + config); !st) {
    return std::unexpected(st.error());
  }
  std::vector<std::string> argv = {"sway", "--config", configPath};
  if (root) {
    // The directory is private to its owner, so without the new owner the unprivileged sway could
    // not create its sockets in it.
    if (::chown(dir.c_str(), kUnprivileged, kUnprivileged) != 0) {
      return base::Errorf("sway: chown {}: {}", dir, std::strerror(errno));
    }
    // The ids here must match kUnprivileged, which owns the directory. setpriv executes sway in
    // its own place, so the pid kept below is the compositor's.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  auto p = BackgroundProcess::Start(argv, dir + "/sway.log",
                                    {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "WLR_BACKENDS=headless",
                                     "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "WAYLAND_DISPLAY=",
                                     "DISPLAY=", "SWAYSOCK=" + dir + "/sway-ipc.sock"});
  if (!p) return std::unexpected(p.error());
  s->process_ = std::move(*p);
  // sway names the display's socket itself ("wayland-N"); the IPC's is the one asked for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // The display's lock file, such as wayland-1.lock, shares the socket's prefix and must not
      // be taken for it.
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && IsSocket(e.path())) s->socket_ = name;
      if (name == "sway-ipc.sock" && IsSocket(e.path())) s->ipc_ = e.path().string();
    }
    // The IPC socket comes last, once the outputs are set up.
    if (!s->socket_.empty() && !s->ipc_.empty()) break;
    // A sway that has exited ends the wait at once. The log is read into the message before s is
    // destroyed, which removes the directory with the log in it.
    if (!s->process_.Running() || std::chrono::steady_clock::now() > deadline) {
      return base::Errorf("sway did not start: {}", s->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

// Stopped before the members go, so the directory is removed only after the compositor has left
// it.
Sway::~Sway() { process_.Stop(); }

base::Result<ProcessResult> Sway::Msg(const std::vector<std::string>& args) {
  // The socket is named outright, so a sway session around the test is never the one addressed. A
  // command that swaymsg reports as failed shows in ExitCode, not as an error.
  std::vector<std::string> argv = {"swaymsg", "--socket", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {}, std::chrono::seconds(30));
}

std::vector<std::string> Sway::Env() const {
  // The empty DISPLAY keeps a client from falling back to an X server of the surrounding session.
  return {"XDG_RUNTIME_DIR=" + dir_.Path(), "WAYLAND_DISPLAY=" + socket_, "DISPLAY="};
}

std::string Sway::Log() const {
  std::ifstream f(dir_.Path() + "/sway.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace base::testing
