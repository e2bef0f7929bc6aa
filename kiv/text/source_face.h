// The single-source face that FontSource::Face makes. Private to kiv/text: callers see
// it only as a Face.
#pragma once

#include <memory>
#include <utility>

#include "kiv/text/face.h"
#include "kiv/text/font_source.h"

namespace kiv::text {

class sourceFace final : public Face {
 public:
  sourceFace(std::shared_ptr<const FontSource> source, double size, FaceConfig config)
      : source_(std::move(source)), size_(size), config_(std::move(config)) {}

  double Advance(std::string_view text) const override;
  ::kiv::text::Direction Direction() const override { return config_.direction; }
  void Glyphs(std::string_view text, const GlyphYield& yield) const override;
  bool HasGlyph(char32_t r) const override;
  ::kiv::text::Metrics Metrics() const override;
  double Size() const override { return size_; }
  std::shared_ptr<FontSource> Source() const override;

  const FaceConfig& config() const { return config_; }
  // The source's parsed font; null once the source is closed.
  std::shared_ptr<ParsedFont> parsed() const { return source_->Parsed(); }

 private:
  std::shared_ptr<const FontSource> source_;
  double size_;
  FaceConfig config_;
};

}  // namespace kiv::text
