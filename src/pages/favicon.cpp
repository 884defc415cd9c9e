// Draws the page icon and packs it into a Windows icon file.
//
// The picture: a rounded square in the landing page's blue gradient holding
// a white envelope, with a round navy gauge in its lower right corner whose
// amber needle points up the scale. Shapes are sampled 4x4 times per pixel,
// so their edges are anti-aliased.

#include "pages/favicon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace mailgauge::pages {
namespace {

constexpr int kSide = 32;
constexpr int kSubsamples = 4;  // per axis

struct Rgb {
  double r, g, b;
};

constexpr Rgb Hex(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

constexpr Rgb kGradientFrom = Hex(0x6e7dff);
constexpr Rgb kGradientTo = Hex(0x00b5e2);
constexpr Rgb kEnvelope = Hex(0xffffff);
constexpr Rgb kFlap = Hex(0x4c5bd4);
constexpr Rgb kDial = Hex(0x1f2a5c);
constexpr Rgb kDialRim = Hex(0xffffff);
constexpr Rgb kScale = Hex(0x8fd3ff);
constexpr Rgb kNeedle = Hex(0xffb02e);

// A premultiplied colour sample: what a subsample contributes.
struct Sample {
  double r = 0, g = 0, b = 0, a = 0;
};

double Square(double v) { return v * v; }

bool InRoundedRect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  double dx = std::max({x0 + radius - x, x - (x1 - radius), 0.0});
  double dy = std::max({y0 + radius - y, y - (y1 - radius), 0.0});
  return Square(dx) + Square(dy) <= Square(radius);
}

bool InCircle(double x, double y, double cx, double cy, double radius) {
  return Square(x - cx) + Square(y - cy) <= Square(radius);
}

// Within `width / 2` of the segment from (ax, ay) to (bx, by).
bool OnSegment(double x, double y, double ax, double ay, double bx, double by, double width) {
  double vx = bx - ax, vy = by - ay;
  double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return Square(x - (ax + t * vx)) + Square(y - (ay + t * vy)) <= Square(width / 2);
}

// Within `width / 2` of the circle of `radius` around (cx, cy), on the part
// whose angle (degrees, counter-clockwise from the right, y pointing up)
// lies between `from` and `to`.
bool OnArc(double x, double y, double cx, double cy, double radius, double width, double from,
           double to) {
  double d = std::hypot(x - cx, y - cy);
  if (std::abs(d - radius) > width / 2) return false;
  double angle = std::atan2(cy - y, x - cx) * 180 / std::numbers::pi;
  if (angle < from) angle += 360;
  return angle >= from && angle <= to;
}

// The picture at one point, painted back to front; transparent outside.
Sample Paint(double x, double y) {
  Sample s;
  auto fill = [&s](const Rgb& c) { s = {c.r, c.g, c.b, 1.0}; };

  if (!InRoundedRect(x, y, 1, 1, 31, 31, 7)) return s;
  double t = std::clamp((x + y - 2) / 60, 0.0, 1.0);  // 45 degrees, top left to bottom right
  fill({kGradientFrom.r + (kGradientTo.r - kGradientFrom.r) * t,
        kGradientFrom.g + (kGradientTo.g - kGradientFrom.g) * t,
        kGradientFrom.b + (kGradientTo.b - kGradientFrom.b) * t});

  // Envelope with its flap folded down to the middle.
  if (InRoundedRect(x, y, 4.5, 8, 26, 23.5, 1.5)) fill(kEnvelope);
  if (OnSegment(x, y, 5.5, 9, 15.25, 17, 1.6) || OnSegment(x, y, 25, 9, 15.25, 17, 1.6)) {
    fill(kFlap);
  }

  // The gauge: rim, dial, scale, needle, hub.
  constexpr double kCx = 22.5, kCy = 22.5;
  if (InCircle(x, y, kCx, kCy, 7.6)) fill(kDialRim);
  if (InCircle(x, y, kCx, kCy, 6.4)) fill(kDial);
  if (OnArc(x, y, kCx, kCy, 4.6, 1.3, -30, 210)) fill(kScale);
  if (OnSegment(x, y, kCx, kCy, kCx + 3.4, kCy - 3.4, 1.6)) fill(kNeedle);
  if (InCircle(x, y, kCx, kCy, 1.4)) fill(kNeedle);
  return s;
}

// Straight (not premultiplied) BGRA pixels, top row first.
using Pixels = std::array<std::array<std::uint8_t, 4>, kSide * kSide>;

Pixels Draw() {
  Pixels pixels{};
  for (int py = 0; py < kSide; ++py) {
    for (int px = 0; px < kSide; ++px) {
      Sample sum;
      for (int sy = 0; sy < kSubsamples; ++sy) {
        for (int sx = 0; sx < kSubsamples; ++sx) {
          Sample s = Paint(px + (sx + 0.5) / kSubsamples, py + (sy + 0.5) / kSubsamples);
          sum.r += s.r * s.a;
          sum.g += s.g * s.a;
          sum.b += s.b * s.a;
          sum.a += s.a;
        }
      }
      auto& out = pixels[py * kSide + px];
      if (sum.a == 0) continue;  // fully transparent: all zero
      auto channel = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
      out = {channel(sum.b / sum.a), channel(sum.g / sum.a), channel(sum.r / sum.a),
             channel(sum.a / (kSubsamples * kSubsamples))};
    }
  }
  return pixels;
}

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, std::uint16_t v) {
  PutU8(out, v & 0xff);
  PutU8(out, v >> 8);
}
void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, v & 0xffff);
  PutU16(out, v >> 16);
}

std::string BuildIcon() {
  constexpr std::uint32_t kHeaderSize = 6, kEntrySize = 16, kBitmapHeaderSize = 40;
  constexpr std::uint32_t kColourBytes = kSide * kSide * 4;
  constexpr std::uint32_t kMaskBytes = kSide * kSide / 8;  // rows of 32 bits need no padding
  constexpr std::uint32_t kImageBytes = kBitmapHeaderSize + kColourBytes + kMaskBytes;
  constexpr std::uint32_t kPixelsPerMetre = 8504;  // 216 dpi
  static_assert(kHeaderSize + kEntrySize + kImageBytes == kFaviconSize);

  const Pixels pixels = Draw();
  std::string out;
  out.reserve(kFaviconSize);

  // Icon directory: reserved, type 1 (icon), one image.
  PutU16(out, 0);
  PutU16(out, 1);
  PutU16(out, 1);
  // Its one entry.
  PutU8(out, kSide);
  PutU8(out, kSide);
  PutU8(out, 0);  // colour count: not a palette image
  PutU8(out, 0);
  PutU16(out, 1);   // planes
  PutU16(out, 32);  // bits per pixel
  PutU32(out, kImageBytes);
  PutU32(out, kHeaderSize + kEntrySize);

  // Bitmap header; the height counts the colour image and the mask.
  PutU32(out, kBitmapHeaderSize);
  PutU32(out, kSide);
  PutU32(out, 2 * kSide);
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, 0);  // no compression
  PutU32(out, kColourBytes);
  PutU32(out, kPixelsPerMetre);
  PutU32(out, kPixelsPerMetre);
  PutU32(out, 0);
  PutU32(out, 0);

  // Colour rows, bottom row first.
  for (int row = kSide - 1; row >= 0; --row) {
    for (int col = 0; col < kSide; ++col) {
      for (std::uint8_t v : pixels[row * kSide + col]) PutU8(out, v);
    }
  }
  // Mask rows, bottom row first: a set bit marks a fully transparent pixel
  // for readers that ignore the alpha channel.
  for (int row = kSide - 1; row >= 0; --row) {
    for (int byte = 0; byte < kSide / 8; ++byte) {
      std::uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (pixels[row * kSide + byte * 8 + bit][3] == 0) bits |= 0x80 >> bit;
      }
      PutU8(out, bits);
    }
  }
  return out;
}

}  // namespace

const std::string& FaviconBytes() {
  static const std::string icon = BuildIcon();
  return icon;
}

}  // namespace mailgauge::pages
