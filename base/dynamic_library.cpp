/*
 * Opens shared libraries through a process-wide cache and looks up symbols in them, turning loader
 * failures into Errors.
 */
#include "base/dynamic_library.h"

#include <dlfcn.h>

#include <map>

namespace base {

Result<std::shared_ptr<DynamicLibrary>> DynamicLibrary::Open(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<DynamicLibrary>, std::less<>> cache;

  // Held across dlopen too, so two threads asking for one new name cannot both open and insert it.
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::string key(name);
  void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Errorf("dynamic library {}: {}", key, why != nullptr ? why : "cannot be opened");
  }
  std::shared_ptr<DynamicLibrary> lib(new DynamicLibrary(key, handle));
  cache.emplace(std::move(key), lib);
  return lib;
}

Result<void*> DynamicLibrary::Symbol(std::string_view symbol) const {
  const std::string name(symbol);
  dlerror();
  void* addr = dlsym(handle_, name.c_str());
  // A symbol whose address is really null also counts as missing.
  if (addr == nullptr) return Errorf("dynamic library {}: symbol {} not found", name_, name);
  return addr;
}

}  // namespace base
