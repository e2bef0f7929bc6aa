// A compositor for Wayland tests: weston on its headless backend with pixman rendering
// (or on its X11 backend, for input injected through an X server), in a private runtime
// directory, on a socket of its own; stopped by its pid.
//
//   auto session = base::testing::WestonSession::Start();
//   if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
//   // WAYLAND_DISPLAY and XDG_RUNTIME_DIR now name the compositor, DISPLAY is unset.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/process.h"

namespace base::testing {

class Weston {
 public:
  // Fails when weston is not installed or its socket does not appear within 10 seconds.
  // With idleSeconds above 0 the compositor goes idle after that long without input: its
  // output sleeps and it sends no more frame callbacks. The output is 1024 x 640 pixels
  // unless a size is given.
  static base::Result<std::unique_ptr<Weston>> Start(int idleSeconds = 0, int outputWidth = 0, int outputHeight = 0);
  // weston on its X11 backend with the pixman renderer: its output is an X window of
  // outputWidth x outputHeight on the server that xEnv names ("DISPLAY=...",
  // "XAUTHORITY=..."), and input that reaches that window reaches its clients. config,
  // when not empty, is the text of its weston.ini.
  static base::Result<std::unique_ptr<Weston>> StartOnX11(const std::vector<std::string>& xEnv, int outputWidth,
                                                          int outputHeight, const std::string& config = {});
  ~Weston();

  const std::string& RuntimeDir() const { return dir_.Path(); }
  const std::string& SocketName() const { return socket_; }
  std::string SocketPath() const { return dir_.Path() + "/" + socket_; }
  // The compositor's own log, for failure messages.
  std::string Log() const;
  // The X window that shows the output (X11 backend), as the compositor logs it.
  std::optional<uint32_t> X11Window() const;
  bool Running() { return process_.Running(); }
  // Stops the compositor by its pid (tests of a compositor that goes away).
  void Stop() { process_.Stop(); }
  pid_t Pid() const { return process_.Pid(); }

 private:
  Weston() = default;
  // Starts weston with argv plus the socket option and waits for its socket.
  static base::Result<std::unique_ptr<Weston>> launch(std::unique_ptr<Weston> w, std::vector<std::string> argv,
                                                      std::vector<std::string> env);
  TempDir dir_;
  std::string socket_ = "wayland-test";
  BackgroundProcess process_;
};

// A started compositor with the environment pointing at it for the session's lifetime:
// XDG_RUNTIME_DIR and WAYLAND_DISPLAY set, DISPLAY unset.
class WestonSession {
 public:
  static base::Result<std::unique_ptr<WestonSession>> Start(int idleSeconds = 0, int outputWidth = 0,
                                                           int outputHeight = 0);
  Weston& weston() { return *weston_; }

 private:
  WestonSession() = default;
  std::unique_ptr<Weston> weston_;
  std::optional<ScopedEnv> runtime_, display_, x_display_;
};

}  // namespace base::testing
