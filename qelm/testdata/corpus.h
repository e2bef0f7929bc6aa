// The shader corpus of the compiler's back-end tests: the small construct shaders under
// qelm/testdata/shaders, the front end's example shaders, plus every shader the system embeds (the accelerators' and the
// framework's), so a shader that ships is always compiled and validated by both back ends.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::testing {

// The corpus directories, relative to the source root.
inline constexpr std::string_view kCorpusDirs[] = {
    "qelm/testdata/shaders",
    "kiv/internal/gpu/shaders",
    "orvane/shaders",
    // Last: a stem already taken above (its own textured quad) is left out.
    "qelm/wgsl/testdata/shaders",
};

// Every .wgsl file of the corpus, sorted by path. sourceRoot is the repository root.
inline std::vector<std::filesystem::path> CorpusShaders(const std::filesystem::path& sourceRoot) {
  std::vector<std::filesystem::path> files;
  std::set<std::string> stems;  // outputs are named by stem, so each stem once
  for (std::string_view dir : kCorpusDirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> here;
    for (const auto& entry : std::filesystem::directory_iterator(sourceRoot / dir, ec)) {
      if (entry.path().extension() == ".wgsl") here.push_back(entry.path());
    }
    for (const auto& path : here) {
      if (stems.insert(path.stem().string()).second) files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The corpus file with the given stem ("tile_backdrop"), or an empty path.
inline std::filesystem::path CorpusShader(const std::filesystem::path& sourceRoot, std::string_view stem) {
  for (const auto& path : CorpusShaders(sourceRoot)) {
    if (path.stem() == stem) return path;
  }
  return {};
}

}  // namespace qelm::testing
