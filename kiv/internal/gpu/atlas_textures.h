// GPU copies of the text atlases: one texture per atlas index, made at the first upload
// of that index and rewritten in place by later ones, so that every quad can be drawn
// from the atlas that holds its glyph.
//
//   AtlasTextures pages({"glyph mask atlas", "glyph_mask_atlas", TextureFormat::R8Unorm, 1});
//   if (auto st = pages.Upload(*device, *queue, 1, page.Data, 1024); !st) return st;
//   std::shared_ptr<strova::TextureView> view = pages.View(1);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "strova/strova.h"

namespace kiv::internal::gpu {

// The indices of the atlases that queued, not yet drawn batches sample. A full atlas
// evicts none of them; asked only when one must evict. Empty: nothing is queued.
using AtlasesInUse = std::function<std::vector<int64_t>()>;

// Whether a full atlas may evict atlas `index` while a run is laid out: not when the
// run's quads so far (its atlas -> batch map) or queued batches sample it. inUse is asked
// at most once, at the first eviction of the run.
class AtlasKeeper {
 public:
  AtlasKeeper(const std::map<int64_t, size_t>& runAtlases, const AtlasesInUse& inUse)
      : run_(runAtlases), inUse_(inUse) {}
  bool operator()(int64_t index);

 private:
  const std::map<int64_t, size_t>& run_;
  const AtlasesInUse& inUse_;
  std::optional<std::vector<int64_t>> queued_;
};

class AtlasTextures {
 public:
  struct Kind {
    std::string_view errorName;  // in messages: "create <errorName> texture 3: ..."
    std::string_view label;      // texture "<label>_3", view "<label>_3_view"
    proxel::TextureFormat format;
    uint32_t bytesPerPixel;
  };

  explicit AtlasTextures(Kind kind) : kind_(kind) {}
  AtlasTextures(const AtlasTextures&) = delete;
  AtlasTextures& operator=(const AtlasTextures&) = delete;
  ~AtlasTextures() { Destroy(); }

  // Writes the size × size atlas `index` (rows of size·bytesPerPixel bytes), creating its
  // texture and view first when it has none.
  base::Status Upload(strova::Device& device, strova::Queue& queue, int64_t index,
                      std::span<const uint8_t> data, uint32_t size);
  // The texels of one atlas: size × size texels, or no data to leave the atlas for later.
  struct Pixels {
    std::span<const uint8_t> data;
    uint32_t size = 0;
  };
  // Uploads each atlas of `dirty` in order and marks it clean; stops at the first failure,
  // leaving that atlas and the later ones dirty. `pixels` may keep converted texels in
  // `scratch`, which lives until the atlas is written.
  base::Status UploadDirty(
      strova::Device& device, strova::Queue& queue, std::span<const int64_t> dirty,
      const std::function<Pixels(int64_t index, std::vector<uint8_t>& scratch)>& pixels,
      const std::function<void(int64_t index)>& markClean);
  // The view of atlas `index`, or null before its first upload.
  std::shared_ptr<strova::TextureView> View(int64_t index) const;
  // Releases every view and texture.
  void Destroy();

 private:
  Kind kind_;
  std::vector<std::shared_ptr<strova::Texture>> textures_;
  std::vector<std::shared_ptr<strova::TextureView>> views_;
};

}  // namespace kiv::internal::gpu
