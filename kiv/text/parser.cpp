/*
 * Finds font parsers by name in a process-wide map, built on the first call or by the start-up
 * registrar, whichever runs first, and only read after that.
 */
#include "kiv/text/parser.h"

#include <map>

#include "base/init_order.h"
#include "kiv/text/parser_morlen.h"

namespace kiv::text::detail {
namespace {

using Registry = std::map<std::string, const FontParser*, std::less<>>;

const Registry& parserRegistry() {
  static const morlenParser morlen;
  static const Registry registry{{"morlen", &morlen}};
  return registry;
}

// Builds the registry at start-up, after the global outline cache.
struct RegistryRegistrar {
  RegistryRegistrar() { parserRegistry(); }
};
__attribute__((init_priority(base::init_order::kTextParserRegistry))) const RegistryRegistrar
    registryRegistrar;

}  // namespace

const FontParser& getParser(std::string_view name) {
  const Registry& registry = parserRegistry();
  if (auto it = registry.find(name); it != registry.end()) return *it->second;
  // Dereferenced unchecked: the map's initializer always holds this key, so unknown names land
  // here.
  return *registry.find("morlen")->second;
}

}  // namespace kiv::text::detail
