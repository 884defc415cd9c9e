/*
 * Checks the icon at three depths: header fields at fixed offsets, agreement between the colour
 * pixels and the one-bit mask, and acceptance by an independent decoder. The first two tests share
 * one helper that turns byte ranges into numbers, so they need no image library. The last one
 * writes the bytes to a temporary file and skips itself where the external tool is absent.
 */
#include "pages/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fixtures/temp_dir.h"

namespace mailgauge::pages {
namespace {

// Reads a little-endian number of up to four bytes by starting at the highest offset, so bytes 20
// 00 with width 2 give 32. The unsigned cast matters: a negative char would sign-extend and fill
// the upper bits. The caller keeps offset + width inside the string.
std::uint32_t Le(const std::string& bytes, std::size_t offset, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  return v;
}

TEST(FaviconTest, WindowsIconLayout) {
  const std::string& icon = FaviconBytes();
  // 22 bytes of icon headers, 40 of bitmap header, 4096 of pixels and 128 of mask. Stopping here
  // on a mismatch keeps the field reads below in range.
  ASSERT_EQ(icon.size(), 4286u);
  struct Field {
    const char* what;
    std::size_t offset;
    int width;
    std::uint32_t want;
  };
  // The bitmap height is 64 for a 32-row picture because an icon's bitmap header counts the colour
  // rows and the mask rows together.
  const Field fields[] = {
      {"reserved", 0, 2, 0},         {"type", 2, 2, 1},
      {"count", 4, 2, 1},            {"width", 6, 1, 32},
      {"height", 7, 1, 32},          {"colours", 8, 1, 0},
      {"entry reserved", 9, 1, 0},   {"planes", 10, 2, 1},
      {"bits", 12, 2, 32},           {"image size", 14, 4, 4264},
      {"image offset", 18, 4, 22},   {"header size", 22, 4, 40},
      {"bmp width", 26, 4, 32},      {"bmp height", 30, 4, 64},
      {"bmp planes", 34, 2, 1},      {"bmp bits", 36, 2, 32},
      {"compression", 38, 4, 0},     {"data size", 42, 4, 4096},
      {"x ppm", 46, 4, 8504},        {"y ppm", 50, 4, 8504},
      {"colours used", 54, 4, 0},    {"important", 58, 4, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(Le(icon, f.offset, f.width), f.want) << f.what;
  EXPECT_EQ(&FaviconBytes(), &icon) << "built once";
}

TEST(FaviconTest, PictureAndMaskAgree) {
  const std::string& icon = FaviconBytes();
  // Pixels follow the 22 + 40 header bytes; the mask follows 32 * 32 pixels of four bytes.
  constexpr std::size_t kPixels = 62, kMask = kPixels + 4096;
  std::set<std::uint32_t> colours;
  int opaque = 0, transparent = 0;
  for (int row = 0; row < 32; ++row) {  // stored bottom row first
    for (int col = 0; col < 32; ++col) {
      std::uint32_t bgra = Le(icon, kPixels + (row * 32 + col) * 4, 4);
      std::uint8_t alpha = bgra >> 24;
      colours.insert(bgra);
      opaque += alpha == 255;
      transparent += alpha == 0;
      // Mask rows take four bytes with the leftmost pixel in the high bit: column 10 is byte 1,
      // bit 0x20. A set bit means transparent.
      bool mask_bit = static_cast<std::uint8_t>(icon[kMask + row * 4 + col / 8]) & (0x80 >> (col % 8));
      EXPECT_EQ(mask_bit, alpha == 0) << "row " << row << " col " << col;
    }
  }
  // A drawn picture, not a blank square: rounded corners are clear, the body
  // is solid, and it has gradients and several shapes.
  EXPECT_EQ(Le(icon, kPixels, 4), 0u) << "bottom left corner is transparent";
  EXPECT_GT(opaque, 600);
  EXPECT_GT(transparent, 0);
  EXPECT_GT(colours.size(), 50u);
}

TEST(FaviconTest, ImageMagickReadsIt) {
  if (std::system("command -v identify >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ImageMagick's identify is not installed (scripts/deps installs it)";
  }
  testing::TempDir dir;
  const std::string path = dir.Write("favicon.ico", FaviconBytes());
  std::string command = "identify '" + path + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // A zero status means the shell command ran and identify accepted the file; its error text is
    // already in the output through 2>&1.
    EXPECT_EQ(::pclose(pipe), 0) << output;
  }
  EXPECT_NE(output.find(" ICO 32x32 "), std::string::npos) << output;
}

}  // namespace
}  // namespace mailgauge::pages
