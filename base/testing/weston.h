// A headless compositor for Wayland tests: weston on its headless backend with pixman
// rendering, in a private runtime directory, on a socket of its own; stopped by its pid.
//
//   auto session = base::testing::WestonSession::Start();
//   if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
//   // WAYLAND_DISPLAY and XDG_RUNTIME_DIR now name the compositor, DISPLAY is unset.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
  ~Weston();

  const std::string& RuntimeDir() const { return dir_.Path(); }
  const std::string& SocketName() const { return socket_; }
  std::string SocketPath() const { return dir_.Path() + "/" + socket_; }
  // The compositor's own log, for failure messages.
  std::string Log() const;
  bool Running() { return process_.Running(); }
  // Stops the compositor by its pid (tests of a compositor that goes away).
  void Stop() { process_.Stop(); }

 private:
  Weston() = default;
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
