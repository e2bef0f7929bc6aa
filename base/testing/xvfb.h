// A private X server for tests: Xvfb on a free display (-displayfd), without TCP, with
// a fresh cookie that only clients holding the written authority file can present.
//
//   auto x = base::testing::Xvfb::Start();
//   if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
//   setenv("DISPLAY", (*x)->Display().c_str(), 1);
//   setenv("XAUTHORITY", (*x)->Authority().c_str(), 1);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/process.h"

namespace base::testing {

class Xvfb {
 public:
  // extra_args go after the defaults (for example {"-screen", "0", "640x480x24"}).
  static base::Result<std::unique_ptr<Xvfb>> Start(const std::vector<std::string>& extra_args = {});

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { Stop(); }

  // ":N"
  const std::string& Display() const { return display_; }
  // The client's authority file, holding the server's cookie for Display().
  const std::string& Authority() const { return authority_; }
  // "DISPLAY=..." and "XAUTHORITY=..." for RunProcess and BackgroundProcess.
  std::vector<std::string> Env() const { return {"DISPLAY=" + display_, "XAUTHORITY=" + authority_}; }
  // A directory that lives as long as the server.
  const std::string& Dir() const { return dir_.Path(); }
  void Stop() { server_.Stop(); }
  // The server's pid (tests of a server that goes away under its clients).
  pid_t Pid() const { return server_.Pid(); }

 private:
  Xvfb() = default;

  TempDir dir_;
  BackgroundProcess server_;
  std::string display_;
  std::string authority_;
};

}  // namespace base::testing
