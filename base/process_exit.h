// Whether the process has begun to exit.
//
// At exit, the handlers registered with atexit and the destructors of static objects run
// in the reverse order of their registration, across the program and every library it
// loaded, drivers and validation layers included. A library may register its teardown
// lazily, on first use, after the program's own handler; thread-local state goes before
// any handler. So once exit has begun, a driver may already have torn down what a call
// into it would use: code that releases driver objects asks ProcessExiting first and,
// once it is true, leaves them to the end of the process instead of calling the driver.
//
//   base::FlagExitAfterThis();   // after loading a driver or making one of its objects
//   if (base::ProcessExiting()) return;   // before a call into that driver
#pragma once

namespace base {

// Sets the flag; from then on ProcessExiting is true for every thread.
void BeginProcessExit();
bool ProcessExiting();

// Registers BeginProcessExit as an exit handler (for exit and quick_exit). Handlers run
// in reverse order of registration, so one registered after a driver is loaded and its
// objects are made runs before that driver's own exit handlers and before the
// destructors of the static objects that hold them.
void FlagExitAfterThis();

}  // namespace base
