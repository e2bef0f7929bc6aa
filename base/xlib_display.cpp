/*
 * Closes Xlib displays through functions looked up in libX11 at run time. CloseXlibDisplay first
 * asks XlibDisplayHungUp about the connection: a live one is closed plainly, a lost one under
 * temporary handlers that return.
 */
#include "base/xlib_display.h"

#include <poll.h>

#include <mutex>

#include "base/dynamic_library.h"

namespace base {
namespace {

// An entry may be null, so the functions below test the ones they need before calling.
struct xlib {
  int (*closeDisplay)(void*) = nullptr;
  int (*connectionNumber)(void*) = nullptr;
  using IOErrorHandler = int (*)(void*);
  IOErrorHandler (*setIOErrorHandler)(IOErrorHandler) = nullptr;
  using IOErrorExitHandler = void (*)(void*, void*);
  void (*setIOErrorExitHandler)(void*, IOErrorExitHandler, void*) = nullptr;
};

// Loaded once, on first use; a failure is remembered too, and the table is never freed.
const xlib* Xlib() {
  static const xlib* x = []() -> const xlib* {
    auto lib = DynamicLibrary::Open("libX11.so.6");
    if (!lib) return nullptr;
    auto* t = new xlib;
    t->closeDisplay = (*lib)->Lookup<decltype(t->closeDisplay)>("XCloseDisplay");
    t->connectionNumber = (*lib)->Lookup<decltype(t->connectionNumber)>("XConnectionNumber");
    t->setIOErrorHandler = (*lib)->Lookup<decltype(t->setIOErrorHandler)>("XSetIOErrorHandler");
    t->setIOErrorExitHandler = (*lib)->Lookup<decltype(t->setIOErrorExitHandler)>("XSetIOErrorExitHandler");
    return t;
  }();
  return x;
}

int ignoreIOError(void*) { return 0; }
void ignoreIOErrorExit(void*, void*) {}

}  // namespace

bool XlibDisplayHungUp(uintptr_t display) {
  const xlib* x = Xlib();
  if (display == 0 || x == nullptr || x->connectionNumber == nullptr) return false;
  pollfd p{x->connectionNumber(reinterpret_cast<void*>(display)), POLLIN, 0};
  // poll reports POLLHUP and POLLERR unasked, and the zero timeout keeps it from blocking. Waiting
  // input alone does not count as a hang-up.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void CloseXlibDisplay(uintptr_t display) {
  const xlib* x = Xlib();
  if (display == 0 || x == nullptr || x->closeDisplay == nullptr) return;
  void* d = reinterpret_cast<void*>(display);
  if (!XlibDisplayHungUp(display)) {
    (void)x->closeDisplay(d);
    return;
  }
  // Without both handlers the close could end the process, so the display stays open.
  if (x->setIOErrorHandler == nullptr || x->setIOErrorExitHandler == nullptr) return;
  // The I/O error handler is the process's: it is swapped only for this close, and one
  // close at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Set for this display alone, so unlike the process-wide handler it needs no restoring.
  x->setIOErrorExitHandler(d, &ignoreIOErrorExit, nullptr);
  const auto previous = x->setIOErrorHandler(&ignoreIOError);
  (void)x->closeDisplay(d);
  (void)x->setIOErrorHandler(previous);
}

}  // namespace base
