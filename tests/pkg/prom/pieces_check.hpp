// The check of an encoder that hands its text on in pieces (TextPieces): for pieces of every size
// from a byte to more than the whole, each piece handed on ends a line and holds at least its
// size, no piece ends with a line that must stay with the ones after it, and the pieces joined
// with what is left are the whole text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/prom/text_encoder.hpp"

namespace kestrix::prom {

// `encode` appends the text to `out`, handing pieces to `pieces`; `whole` is what it appends to
// "before\n" in one go. `after` checks more of each encoding: the size of its pieces, what was
// left, and the pieces.
inline void ExpectWholeSeriesInPieces(
    const std::string& whole, const std::function<void(std::string&, TextPieces*)>& encode,
    const std::vector<std::string>& neverLast,
    const std::function<void(size_t bytes, const std::string& left,
                             const std::vector<std::string>& taken)>& after = {}) {
  for (size_t bytes : {size_t{1}, size_t{100}, size_t{1000}, whole.size(), whole.size() + 1}) {
    SCOPED_TRACE(bytes);
    std::vector<std::string> taken;
    TextPieces pieces{.bytes = bytes, .take = [&](std::string& text) {
                        taken.push_back(text);
                        text = "stale";  // what it leaves is written over
                      }};
    std::string out = "before\n";
    encode(out, &pieces);
    std::string joined;
    for (const std::string& piece : taken) {
      EXPECT_GE(piece.size(), bytes);
      EXPECT_EQ(piece.back(), '\n');
      for (const std::string& line : neverLast) EXPECT_FALSE(piece.ends_with(line)) << line;
      joined += piece;
    }
    EXPECT_EQ(joined + out, whole);
    if (after) after(bytes, out, taken);
  }
}

}  // namespace kestrix::prom
