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
  if (!FindProgram("weston")) return std::unexpected(base::NewError("weston is not installed"));
  std::unique_ptr<Weston> w(new Weston());
  std::string log = w->dir_.Path() + "/weston.log";
  std::vector<std::string> argv = {"weston", "--backend=headless-backend.so", "--use-pixman", "--no-config",
                                   "--idle-time=" + std::to_string(idleSeconds), "--socket=" + w->socket_};
  if (outputWidth > 0 && outputHeight > 0) {
    argv.push_back("--width=" + std::to_string(outputWidth));
    argv.push_back("--height=" + std::to_string(outputHeight));
  }
  auto p = BackgroundProcess::Start(argv, log, {"XDG_RUNTIME_DIR=" + w->dir_.Path()});
  if (!p) return std::unexpected(p.error());
  w->process_ = std::move(*p);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st {};
  while (::stat(w->SocketPath().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (!w->process_.Running() || std::chrono::steady_clock::now() > deadline) {
      return base::Errorf("weston did not start: {}", w->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return w;
}

Weston::~Weston() { process_.Stop(); }

std::string Weston::Log() const {
  std::ifstream f(dir_.Path() + "/weston.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

base::Result<std::unique_ptr<WestonSession>> WestonSession::Start(int idleSeconds, int outputWidth, int outputHeight) {
  auto w = Weston::Start(idleSeconds, outputWidth, outputHeight);
  if (!w) return std::unexpected(w.error());
  std::unique_ptr<WestonSession> s(new WestonSession());
  s->weston_ = std::move(*w);
  s->runtime_.emplace("XDG_RUNTIME_DIR", s->weston_->RuntimeDir().c_str());
  s->display_.emplace("WAYLAND_DISPLAY", s->weston_->SocketName().c_str());
  s->x_display_.emplace("DISPLAY", nullptr);
  return s;
}

}  // namespace base::testing
