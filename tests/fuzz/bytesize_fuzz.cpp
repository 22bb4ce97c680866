// The byte-size syntax of the log file's size limit on arbitrary texts.
//
// Promises checked: a size is never negative; only a text that starts with a digit, a full
// stop or a comma can be a size; commas are digit-group separators wherever they stand, so
// removing them from the number changes nothing; an upper-cased unit reads the same.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "pkg/logger/bytesize.hpp"

namespace {

bool NumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  std::string_view text = fuzz::Text(data, size);
  errors::Result<int64_t> parsed = logger::ParseByteSize(text);
  if (parsed.ok()) {
    fuzz::Check(parsed.value() >= 0, "a size is not negative", text);
    fuzz::Check(!text.empty() && NumberChar(text.front()), "a size starts with its number", text);
  } else {
    fuzz::Check(!parsed.error().message().empty(), "an error says why", text);
  }

  // The same text without the commas of its number, and with its unit in capitals.
  size_t numberEnd = 0;
  while (numberEnd < text.size() && NumberChar(text[numberEnd])) ++numberEnd;
  std::string variant;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i < numberEnd && c == ',') continue;
    if (i >= numberEnd && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    variant.push_back(c);
  }
  errors::Result<int64_t> again = logger::ParseByteSize(variant);
  if (parsed.ok()) {
    // "1,5K" and "15K" both hold 15000 bytes; the variant also loses the commas.
    fuzz::Check(again.ok() && again.value() == parsed.value(),
                "commas and the unit's case do not change a size", text);
  } else {
    fuzz::Check(!again.ok(), "a refused size stays refused", text);
  }
  return 0;
}
