#include "kiv/text/font_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/panic.h"
#include "base/text.h"
#include "kiv/text/source_face.h"

namespace kiv::text {
namespace {

base::Error fileError(const std::string& path, const std::string& what) {
  return base::Errorf("text: failed to read font file: {}",
                      base::NewError(fmt::format("{}: {}", base::Quote(path), what)));
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Reads a whole font file. The file is untrusted: it must be a regular file (not a FIFO
// or a device that never ends) and no larger than kMaxFontFileSize.
base::Result<std::vector<uint8_t>> readFontFile(const std::string& path) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fileError(path, errnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return fileError(path, errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fileError(path, "not a regular file");
  auto tooLarge = [&] {
    return fileError(path, fmt::format("larger than the {}-byte limit for font files",
                                       kMaxFontFileSize));
  };
  if (st.st_size > kMaxFontFileSize) return tooLarge();

  // The file may grow after fstat: read at most one byte past the limit to notice.
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size) + 1);
  size_t n = 0;
  for (;;) {
    if (n == data.size()) {
      if (static_cast<int64_t>(n) > kMaxFontFileSize) return tooLarge();
      data.resize(std::min<size_t>(n * 2, kMaxFontFileSize + 1));
    }
    ssize_t got = ::read(fd, data.data() + n, data.size() - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fileError(path, errnoText(errno));
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  data.resize(n);
  return data;
}

// The face of a file that sources are made of: collections are opened at their first.
constexpr uint64_t kFaceIndex = 0;

// A 64-bit hash of the font bytes and the face index, eight bytes a step (a font of many
// megabytes is hashed in milliseconds): equal data gives equal identities, so two loads
// of one file share cache entries, and fonts that differ anywhere (the styles of a
// family with equal names, a corrupted copy) do not. Sources without bytes get a number
// of their own. Never 0, which stands for no source.
uint64_t fontIdentity(const FontData& data) {
  static std::atomic<uint64_t> unnamed{0};
  auto mix = [](uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  };
  if (data == nullptr) return mix(~uint64_t{0} - unnamed.fetch_add(1)) | 1;
  const std::vector<uint8_t>& d = *data;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ d.size() ^ (kFaceIndex << 56);
  size_t i = 0;
  for (; i + 8 <= d.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, d.data() + i, 8);
    h = (h ^ mix(w)) * 0x100000001b3ull;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i < d.size(); ++i, ++k) tail |= uint64_t{d[i]} << (8 * k);
  h = mix(h ^ mix(tail));
  return h == 0 ? 1 : h;
}

}  // namespace

SourceOption WithParser(std::string name) {
  return [name = std::move(name)](SourceConfig& c) { c.parserName = name; };
}
SourceOption WithCacheLimit(int64_t limit) {
  return [limit](SourceConfig& c) { c.cacheLimit = limit; };
}
FaceOption WithDirection(Direction direction) {
  return [direction](FaceConfig& c) { c.direction = direction; };
}
FaceOption WithHinting(Hinting hinting) {
  return [hinting](FaceConfig& c) { c.hinting = hinting; };
}
FaceOption WithLanguage(std::string language) {
  return [language = std::move(language)](FaceConfig& c) { c.language = language; };
}

std::shared_ptr<FontSource> FontSource::create(FontData data, std::shared_ptr<ParsedFont> parsed,
                                               SourceConfig config) {
  std::shared_ptr<FontSource> source(new FontSource);
  source->data_ = std::move(data);
  source->name_ = detail::extractFontName(*parsed);
  source->parsed_.store(std::move(parsed));
  source->config_ = std::move(config);
  source->id_ = fontIdentity(source->data_);
  return source;
}

std::shared_ptr<Face> FontSource::Face(double size, const std::vector<FaceOption>& opts) const {
  FaceConfig config;
  for (const FaceOption& opt : opts) opt(config);
  return std::make_shared<sourceFace>(shared_from_this(), size, std::move(config));
}

void FontSource::Close() {
  std::unique_lock lock(mu_);
  data_.reset();
  parsed_.store(nullptr);
}

base::Result<std::shared_ptr<FontSource>> NewFontSource(std::span<const uint8_t> data,
                                                        const std::vector<SourceOption>& opts) {
  if (data.empty()) return ErrEmptyFontData;
  // The same limit as for files: the source keeps a copy, and parsing costs as much again.
  if (data.size() > static_cast<uint64_t>(kMaxFontFileSize)) {
    return base::Errorf("text: font data of {} bytes is larger than the {}-byte limit for fonts",
                        data.size(), kMaxFontFileSize);
  }
  SourceConfig config;
  for (const SourceOption& opt : opts) opt(config);
  const FontParser& parser = detail::getParser(config.parserName);
  // The source owns its copy, so the caller may reuse its buffer.
  auto copy = std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
  base::Result<std::shared_ptr<ParsedFont>> parsed = parser.Parse(copy);
  if (!parsed) return parsed.error();
  return FontSource::create(std::move(copy), std::move(*parsed), std::move(config));
}

base::Result<std::shared_ptr<FontSource>> NewFontSourceFromFile(
    const std::string& path, const std::vector<SourceOption>& opts) {
  base::Result<std::vector<uint8_t>> data = readFontFile(path);
  if (!data) return data.error();
  return NewFontSource(*data, opts);
}

std::shared_ptr<Face> NewFace(const std::shared_ptr<FontSource>& source, double size,
                              const std::vector<FaceOption>& opts) {
  if (!source) {
    base::Panic(
        "text: FontSource is nil \u2014 did you check the error from NewFontSourceFromFile?");
  }
  return source->Face(size, opts);
}

uint64_t FontID(const FontSource* source) { return source == nullptr ? 0 : source->id_; }

namespace detail {

std::shared_ptr<FontSource> NewFontSourceFromParsed(std::shared_ptr<ParsedFont> parsed) {
  return FontSource::create(nullptr, std::move(parsed), SourceConfig{});
}

std::string extractFontName(const ParsedFont& parsed) {
  if (std::string name = parsed.Name(); !name.empty()) return name;
  if (std::string name = parsed.FullName(); !name.empty()) return name;
  return "Unknown Font";
}

}  // namespace detail
}  // namespace kiv::text
