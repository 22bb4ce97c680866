#include "internal/server/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace kestrix::server {

namespace {

constexpr int kSide = 32;
constexpr int kBytesPerPixel = 4;
constexpr uint32_t kPixelBytes = kSide * kSide * kBytesPerPixel;  // 4096
constexpr uint32_t kMaskRowBytes = kSide / 8;                     // 1 bit a pixel, 4-byte rows
constexpr uint32_t kMaskBytes = kMaskRowBytes * kSide;            // 128
constexpr uint32_t kIconDirSize = 6;
constexpr uint32_t kDirEntrySize = 16;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kImageOffset = kIconDirSize + kDirEntrySize;              // 22
constexpr uint32_t kImageSize = kInfoHeaderSize + kPixelBytes + kMaskBytes;  // 4264
static_assert(kImageOffset + kImageSize == kIconFileSize);

// Each pixel is sampled kSub x kSub times, so that edges come out smooth.
constexpr int kSub = 4;

struct Rgba {
  double r, g, b, a;
};

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, uint16_t v) {
  PutU8(out, static_cast<uint8_t>(v & 0xFF));
  PutU8(out, static_cast<uint8_t>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v & 0xFFFF));
  PutU16(out, static_cast<uint16_t>(v >> 16));
}

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The rounded square that carries the picture.
bool InTile(double x, double y) {
  constexpr double kRadius = 7.0;
  const double cx = std::clamp(x, kRadius, kSide - kRadius);
  const double cy = std::clamp(y, kRadius, kSide - kRadius);
  return std::hypot(x - cx, y - cy) <= kRadius;
}

// A lower-case "k": a stem and two arms, drawn as thick strokes (y grows downwards).
bool InGlyph(double x, double y) {
  constexpr double kHalfStroke = 2.0;
  return SegmentDistance(x, y, 11.0, 6.5, 11.0, 25.5) <= kHalfStroke ||
         SegmentDistance(x, y, 12.0, 19.0, 21.5, 11.5) <= kHalfStroke ||
         SegmentDistance(x, y, 15.0, 16.5, 22.0, 25.5) <= kHalfStroke;
}

// The landing page's gradient, #6e7dff at the top left to #00b5e2 at the bottom right.
Rgba Background(double x, double y) {
  const double t = std::clamp((x + y) / (2.0 * kSide), 0.0, 1.0);
  return {0x6e + (0x00 - 0x6e) * t, 0x7d + (0xb5 - 0x7d) * t, 0xff + (0xe2 - 0xff) * t, 255};
}

Rgba Pixel(int px, int py) {
  double tile = 0, glyph = 0;
  for (int sy = 0; sy < kSub; ++sy) {
    for (int sx = 0; sx < kSub; ++sx) {
      const double x = px + (sx + 0.5) / kSub, y = py + (sy + 0.5) / kSub;
      if (!InTile(x, y)) continue;
      tile += 1;
      if (InGlyph(x, y)) glyph += 1;
    }
  }
  constexpr double kSamples = kSub * kSub;
  Rgba bg = Background(px + 0.5, py + 0.5);
  const double g = tile > 0 ? glyph / tile : 0;  // white over the gradient
  return {bg.r + (255 - bg.r) * g, bg.g + (255 - bg.g) * g, bg.b + (255 - bg.b) * g,
          255 * tile / kSamples};
}

uint8_t Channel(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

std::string BuildIcon() {
  std::string out;
  out.reserve(kIconFileSize);
  // ICONDIR: reserved, type 1 (icon), one image.
  PutU16(out, 0);
  PutU16(out, 1);
  PutU16(out, 1);
  // ICONDIRENTRY: 32x32, no palette, reserved, 1 plane, 32 bits, size and offset.
  PutU8(out, kSide);
  PutU8(out, kSide);
  PutU8(out, 0);
  PutU8(out, 0);
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, kImageSize);
  PutU32(out, kImageOffset);
  // BITMAPINFOHEADER: the height counts the colour rows and the mask rows.
  PutU32(out, kInfoHeaderSize);
  PutU32(out, kSide);
  PutU32(out, 2 * kSide);
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, 0);  // no compression
  PutU32(out, kPixelBytes);
  PutU32(out, 0);  // horizontal resolution
  PutU32(out, 0);  // vertical resolution
  PutU32(out, 0);  // colours used
  PutU32(out, 0);  // important colours

  std::array<std::array<bool, kSide>, kSide> transparent{};
  for (int row = kSide - 1; row >= 0; --row) {  // bottom row first
    for (int col = 0; col < kSide; ++col) {
      Rgba p = Pixel(col, row);
      PutU8(out, Channel(p.b));
      PutU8(out, Channel(p.g));
      PutU8(out, Channel(p.r));
      PutU8(out, Channel(p.a));
      transparent[row][col] = Channel(p.a) == 0;
    }
  }
  // The mask marks fully transparent pixels, for readers that ignore the alpha channel.
  for (int row = kSide - 1; row >= 0; --row) {
    for (uint32_t byte = 0; byte < kMaskRowBytes; ++byte) {
      uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (transparent[row][byte * 8 + bit]) bits |= static_cast<uint8_t>(0x80 >> bit);
      }
      PutU8(out, bits);
    }
  }
  return out;
}

}  // namespace

const std::string& IconBytes() {
  static const std::string icon = BuildIcon();
  return icon;
}

void favicon::ServeHTTP(http::ResponseWriter& w, const http::Request&) const {
  w.SetHeader("Content-Type", "image/x-icon");
  w.WriteHeader(200);
  // A client that went away misses the icon; nothing else to do.
  (void)w.Write(body);
}

}  // namespace kestrix::server
