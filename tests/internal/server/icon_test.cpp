#include "internal/server/icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "pkg/http/fake_writer.hpp"

namespace kestrix::server {
namespace {

uint32_t U16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

TEST(IconTest, FileLayout) {
  const std::string& ico = IconBytes();
  ASSERT_EQ(ico.size(), 4286u);
  // Header and the one directory entry, bytes 0 to 21.
  const unsigned char head[22] = {0,    0,    1, 0, 1, 0,         // reserved, icon, one image
                                  32,   32,   0, 0, 1, 0, 32, 0,  // 32x32, planes, 32 bits
                                  0xA8, 0x10, 0, 0,               // 4264 bytes
                                  22,   0,    0, 0};              // at offset 22
  for (size_t i = 0; i < sizeof head; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(ico[i]), head[i]) << "byte " << i;
  }
  // BITMAPINFOHEADER at 22.
  EXPECT_EQ(U32(ico, 22), 40u);    // its size
  EXPECT_EQ(U32(ico, 26), 32u);    // width
  EXPECT_EQ(U32(ico, 30), 64u);    // height: colour rows and mask rows
  EXPECT_EQ(U16(ico, 34), 1u);     // planes
  EXPECT_EQ(U16(ico, 36), 32u);    // bits per pixel
  EXPECT_EQ(U32(ico, 38), 0u);     // no compression
  EXPECT_EQ(U32(ico, 42), 4096u);  // pixel data size
  for (size_t at = 46; at < 62; at += 4) EXPECT_EQ(U32(ico, at), 0u) << at;
}

TEST(IconTest, PictureAndMaskAgree) {
  const std::string& ico = IconBytes();
  constexpr size_t kPixels = 62, kMask = kPixels + 4096;
  int transparent = 0, white = 0;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      const size_t p = kPixels + (row * 32 + col) * 4;
      const auto alpha = static_cast<uint8_t>(ico[p + 3]);
      const bool masked =
          (static_cast<uint8_t>(ico[kMask + row * 4 + col / 8]) >> (7 - col % 8)) & 1;
      EXPECT_EQ(masked, alpha == 0) << row << "," << col;
      transparent += alpha == 0;
      white += static_cast<uint8_t>(ico[p]) == 255 && static_cast<uint8_t>(ico[p + 1]) == 255 &&
               static_cast<uint8_t>(ico[p + 2]) == 255 && alpha == 255;
    }
  }
  // Rounded corners see through; the glyph is drawn in white; the tile fills most of it.
  EXPECT_GT(transparent, 0);
  EXPECT_LT(transparent, 100);
  EXPECT_GT(white, 40);
  EXPECT_EQ(static_cast<uint8_t>(ico[kPixels + 3]), 0);  // the bottom-left corner pixel
}

TEST(IconTest, ServedAsIconWhateverTheRequest) {
  const favicon icon{IconBytes()};
  for (const char* method : {"GET", "HEAD", "POST"}) {
    http::testing::FakeWriter w;
    icon.ServeHTTP(w, http::testing::MakeRequest(method, "/favicon.ico", "v=2"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "image/x-icon");
    EXPECT_EQ(w.body, IconBytes());
  }
}

}  // namespace
}  // namespace kestrix::server
