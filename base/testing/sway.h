// A headless tiling compositor for Wayland tests: sway on wlroots' headless backend with
// pixman rendering, one 800 x 600 output, in a private runtime directory; driven with
// swaymsg over its IPC socket and stopped by its pid. sway refuses to run as root: under
// root it runs as the unprivileged user "nobody" (the runtime directory handed over to
// it), and the test's clients reach its sockets as root does every file.
//
//   auto sway = base::testing::Sway::Start("default_border pixel 2\n");
//   if (!sway) BASE_SKIP_OR_FAIL(sway.error().Message());
//   // WAYLAND_DISPLAY=(*sway)->SocketName(), XDG_RUNTIME_DIR=(*sway)->RuntimeDir()
//   auto tree = (*sway)->Msg({"-t", "get_tree"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/process.h"

namespace base::testing {

class Sway {
 public:
  // Fails when sway is not installed or its sockets do not appear within 20 seconds.
  // `config` goes after the defaults (Xwayland off, the output 800 x 600).
  static base::Result<std::unique_ptr<Sway>> Start(const std::string& config = {});
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  const std::string& RuntimeDir() const { return dir_.Path(); }
  const std::string& SocketName() const { return socket_; }
  std::string SocketPath() const { return dir_.Path() + "/" + socket_; }
  // Runs swaymsg with the arguments against this compositor.
  base::Result<ProcessResult> Msg(const std::vector<std::string>& args);
  // "NAME=value" entries that point a client at this compositor.
  std::vector<std::string> Env() const;
  // The compositor's own log, for failure messages.
  std::string Log() const;
  bool Running() { return process_.Running(); }
  // The compositor's pid (tests of a compositor that goes away under its clients).
  pid_t Pid() const { return process_.Pid(); }

 private:
  Sway() = default;
  TempDir dir_;
  std::string socket_;
  std::string ipc_;
  BackgroundProcess process_;
};

}  // namespace base::testing
