/*
 * Holds the single throw that both Panic and Panicf reach.
 */
#include "base/panic.h"

namespace base {

void Panic(const std::string& message) { throw PanicError(message); }

}  // namespace base
