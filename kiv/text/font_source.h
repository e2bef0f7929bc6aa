// FontSource: one parsed font file, from which faces at any size are made.
//
//   auto source = text::NewFontSourceFromFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
//   if (!source) return source.error();
//   std::shared_ptr<text::Face> face = (*source)->Face(14);
//
// A FontSource is created only by NewFontSource and NewFontSourceFromFile, held by
// std::shared_ptr and cannot be copied. Its faces hold it alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "kiv/text/face.h"
#include "kiv/text/parser.h"
#include "kiv/text/text.h"

namespace kiv::text {

struct SourceConfig {
  int64_t cacheLimit = 512;  // kept for callers; nothing reads it
  std::string parserName = "morlen";
};

struct FaceConfig {
  ::kiv::text::Direction direction = Direction::LTR;
  ::kiv::text::Hinting hinting = Hinting::Full;
  std::string language = "en";
};

// Options change a configuration; they are applied in order.
using SourceOption = std::function<void(SourceConfig&)>;
using FaceOption = std::function<void(FaceConfig&)>;

SourceOption WithParser(std::string name);
SourceOption WithCacheLimit(int64_t limit);
// The direction a face reports through Face::Direction, and nothing more: every face lays
// text out left to right in logical order, so right-to-left text is not reordered and
// vertical text is not stacked.
FaceOption WithDirection(Direction direction);
FaceOption WithHinting(Hinting hinting);
// Kept in the face's configuration only: no layout, glyph choice or kerning reads it.
FaceOption WithLanguage(std::string language);

// The largest font file NewFontSourceFromFile reads.
inline constexpr int64_t kMaxFontFileSize = int64_t{64} << 20;

class FontSource;

namespace detail {
// A source over an already parsed font, for tests that need a font the registry's
// parser would not make.
std::shared_ptr<FontSource> NewFontSourceFromParsed(std::shared_ptr<ParsedFont> parsed);
// The name a source takes: Name, else FullName, else "Unknown Font".
std::string extractFontName(const ParsedFont& parsed);
}  // namespace detail

class FontSource : public std::enable_shared_from_this<FontSource> {
 public:
  FontSource(const FontSource&) = delete;
  FontSource& operator=(const FontSource&) = delete;

  // A face of this source at size pixels; the face configuration starts as
  // {LTR, full hinting, "en"} and the options are applied to it.
  std::shared_ptr<::kiv::text::Face> Face(double size,
                                          const std::vector<FaceOption>& opts = {}) const;
  // The font's family name, else its full name, else "Unknown Font".
  const std::string& Name() const { return name_; }
  // The parsed font; null after Close.
  std::shared_ptr<ParsedFont> Parsed() const { return parsed_.load(); }
  // Drops the font bytes and the parsed font. The name stays. Faces of a closed source
  // measure and draw nothing.
  void Close();

 private:
  friend base::Result<std::shared_ptr<FontSource>> NewFontSource(
      std::span<const uint8_t> data, const std::vector<SourceOption>& opts);
  friend std::shared_ptr<FontSource> detail::NewFontSourceFromParsed(
      std::shared_ptr<ParsedFont> parsed);
  static std::shared_ptr<FontSource> create(FontData data, std::shared_ptr<ParsedFont> parsed,
                                            SourceConfig config);
  friend uint64_t FontID(const FontSource* source);
  FontSource() = default;

  FontData data_;
  uint64_t id_ = 0;  // FontID's value, fixed at creation
  std::atomic<std::shared_ptr<ParsedFont>> parsed_;
  std::string name_;
  mutable std::shared_mutex mu_;
  SourceConfig config_;
};

// Parses a copy of data; the caller may change or reuse its buffer afterwards. A font
// collection (.ttc, .otc) gives its first face; no other face of it can be chosen. Empty
// data gives ErrEmptyFontData, data over kMaxFontFileSize bytes an error; a parser name
// that is not registered uses "morlen".
base::Result<std::shared_ptr<FontSource>> NewFontSource(std::span<const uint8_t> data,
                                                        const std::vector<SourceOption>& opts = {});

// Reads a font file (a regular file of at most kMaxFontFileSize bytes) and parses it.
base::Result<std::shared_ptr<FontSource>> NewFontSourceFromFile(
    const std::string& path, const std::vector<SourceOption>& opts = {});

// The identity of a source's font in glyph caches and atlases: a hash of the font's bytes
// and its face index, so that sources over the same data share entries and any two
// different fonts (equal names included) do not; a source made without bytes has one of
// its own. 0 for no source.
uint64_t FontID(const FontSource* source);

// source->Face(size, opts), for a source that may be null: a null source panics with a
// message that points at the unchecked error.
std::shared_ptr<Face> NewFace(const std::shared_ptr<FontSource>& source, double size,
                              const std::vector<FaceOption>& opts = {});

}  // namespace kiv::text
