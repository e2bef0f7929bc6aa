// Closing an Xlib display, also one whose server went away. Xlib's default handling of a
// failed connection ends the process (its I/O error handler calls exit), so a display of
// a lost server is closed with handlers that return instead: Xlib then drops what it
// would have sent and frees the display.
//
//   base::CloseXlibDisplay(display);  // display: what XOpenDisplay returned
#pragma once

#include <cstdint>

namespace base {

// Whether the display's connection has hung up (the server went away or closed it).
bool XlibDisplayHungUp(uintptr_t display);

// Closes the display with XCloseDisplay. A display whose server hung up is closed only
// where libX11 lets a failed connection end without exit (XSetIOErrorExitHandler, from
// libX11 1.7 on), and otherwise left to the process's end.
void CloseXlibDisplay(uintptr_t display);

}  // namespace base
