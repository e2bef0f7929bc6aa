// Shared libraries opened at run time by name.
//
//   auto lib = base::DynamicLibrary::Open("libvulkan.so.1");
//   if (!lib) return lib.error();
//   auto get_proc = (*lib)->Lookup<PFN_GetProc>("vkGetInstanceProcAddr");
//
// Libraries are cached process-wide by name and never unloaded, so symbols looked up
// from them stay valid for the life of the process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class DynamicLibrary {
 public:
  // Opens the library (dlopen with RTLD_NOW | RTLD_LOCAL), or returns the cached one.
  // A failure is not cached: a later call tries again.
  static Result<std::shared_ptr<DynamicLibrary>> Open(std::string_view name);

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  const std::string& name() const { return name_; }

  // The address of a symbol, or an error naming the symbol and the library.
  Result<void*> Symbol(std::string_view symbol) const;

  // Symbol() cast to a function-pointer type; null when the symbol is missing.
  template <class F>
  F Lookup(std::string_view symbol) const {
    auto addr = Symbol(symbol);
    return addr ? reinterpret_cast<F>(*addr) : nullptr;
  }

 private:
  DynamicLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

  std::string name_;
  void* handle_;
};

}  // namespace base
