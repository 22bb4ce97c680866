#include "pkg/utf8/repair.hpp"

#include <cstdint>

#include "pkg/utf8/utf8.hpp"

namespace kestrix::utf8 {

namespace {

// How many bytes at `p` form the maximal part of a sequence that could have begun a well-formed
// character, given that the bytes there are not one: at least 1.
size_t MaximalSubpart(const unsigned char* p, size_t left) {
  unsigned char lead = p[0];
  size_t more = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead == 0xE0) {
    more = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    more = 2;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    more = 2;
  } else if (lead == 0xF0) {
    more = 3;
    low = 0x90;
  } else if (lead == 0xF4) {
    more = 3;
    high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    more = 3;
  } else {
    return 1;  // not a lead byte at all
  }
  size_t n = 1;
  while (n <= more && n < left) {
    unsigned char b = p[n];
    bool fits = n == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xBF;
    if (!fits) break;
    ++n;
  }
  return n;
}

// The length of the run of well-formed text at the start of `text`.
size_t ValidPrefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  uint32_t codePoint = 0;
  while (i < text.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    size_t length = DecodeRune(text, i, codePoint);
    if (length == 0) break;
    i += length;
  }
  return i;
}

}  // namespace

bool IsValid(std::string_view text) { return ValidPrefix(text) == text.size(); }

std::string Repaired(std::string_view text) {
  if (IsValid(text)) return std::string(text);
  std::string out;
  std::vector<size_t> marks;
  Repair(text, out, marks);
  return out;
}

void Repair(std::string_view text, std::string& out, std::vector<size_t>& marks) {
  out.clear();
  marks.clear();
  out.reserve(text.size() + text.size() / 8);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    // Whole runs of good text are copied at once.
    size_t from = i;
    i += ValidPrefix(text.substr(i));
    out.append(text.substr(from, i - from));
    if (i == n) break;
    marks.push_back(out.size());
    out.append(kReplacementUtf8);
    i += MaximalSubpart(bytes + i, n - i);
  }
}

}  // namespace kestrix::utf8
