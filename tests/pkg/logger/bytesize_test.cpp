// The byte-size syntax of the log file's size limit.
#include "pkg/logger/bytesize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kestrix::logger {
namespace {

struct Case {
  std::string text;
  std::variant<int64_t, std::string> want;  // bytes, or the error text
};

TEST(ParseByteSize, Table) {
  const std::string invalid = "strconv.ParseFloat: parsing \"\": invalid syntax";
  const std::vector<Case> cases = {
      // Units in any case, with white space around them.
      {"10MB", int64_t{10000000}},
      {"10mb", int64_t{10000000}},
      {"10Mb", int64_t{10000000}},
      {"10 MB", int64_t{10000000}},
      {"10MB ", int64_t{10000000}},
      {"10\tMB\n", int64_t{10000000}},
      {"10MiB", int64_t{10485760}},
      {"10", int64_t{10}},
      {"10B", int64_t{10}},
      {"10b", int64_t{10}},
      {"0", int64_t{0}},
      // The whole unit table.
      {"1k", int64_t{1000}},
      {"1kb", int64_t{1000}},
      {"1ki", int64_t{1024}},
      {"1KiB", int64_t{1024}},
      {"1m", int64_t{1000000}},
      {"1mi", int64_t{1048576}},
      {"1G", int64_t{1000000000}},
      {"1GB", int64_t{1000000000}},
      {"1Gi", int64_t{1073741824}},
      {"1GiB", int64_t{1073741824}},
      {"1T", int64_t{1000000000000}},
      {"1TB", int64_t{1000000000000}},
      {"1Ti", int64_t{1099511627776}},
      {"1TiB", int64_t{1099511627776}},
      {"1P", int64_t{1000000000000000}},
      {"1PB", int64_t{1000000000000000}},
      {"1Pi", int64_t{1125899906842624}},
      {"1PiB", int64_t{1125899906842624}},
      {"1E", int64_t{1000000000000000000}},
      {"1EB", int64_t{1000000000000000000}},
      {"1Ei", int64_t{1152921504606846976}},
      {"1EiB", int64_t{1152921504606846976}},
      // Commas are digit-group separators wherever they stand; fractions are cut toward zero.
      {"1,024", int64_t{1024}},
      {"1,5K", int64_t{15000}},
      {",1,", int64_t{1}},
      {"1.5K", int64_t{1500}},
      {".5KiB", int64_t{512}},
      {"5.KB", int64_t{5000}},
      {"0.4", int64_t{0}},
      {"8.2MB", int64_t{8199999}},  // the product lies just below 8200000
      {"7.99EB", int64_t{7990000000000000000}},
      // Units that are not in the table; there is no exponent notation.
      {"1e3", std::string("unhandled size name: e3")},
      {"10XB", std::string("unhandled size name: xb")},
      {"10 XB", std::string("unhandled size name: xb")},
      {"10 bytes", std::string("unhandled size name: bytes")},
      {"10 M B", std::string("unhandled size name: m b")},
      {"10-MB", std::string("unhandled size name: -mb")},
      // At 2^63 bytes and above the size no longer fits; the value is quoted as written.
      {"20EB", std::string("too large: 20EB")},
      {"16EiB", std::string("too large: 16EiB")},
      {"8EiB", std::string("too large: 8EiB")},
      {"9.3EB", std::string("too large: 9.3EB")},
      {"9223372036854775808", std::string("too large: 9223372036854775808")},
      {"18,446,744,073,709,551,616 b", std::string("too large: 18,446,744,073,709,551,616 b")},
      {"9.2E", int64_t{9199999999999998976}},  // 9.2 is just below 9.2 in binary
      // No number, or a malformed one: the number parser's own error.
      {" 10MB", invalid},
      {"-1MB", invalid},
      {"+1MB", invalid},
      {"MB", invalid},
      {"", invalid},
      {".", std::string("strconv.ParseFloat: parsing \".\": invalid syntax")},
      {"1..2MB", std::string("strconv.ParseFloat: parsing \"1..2\": invalid syntax")},
      {"1.2.3", std::string("strconv.ParseFloat: parsing \"1.2.3\": invalid syntax")},
      {",", invalid},
      {std::string(400, '9'), std::string("strconv.ParseFloat: parsing \"" + std::string(400, '9') +
                                          "\": value out of range")},
      {"0." + std::string(400, '0') + "1", int64_t{0}},  // below the smallest double: zero
      // Decimal digits from outside ASCII do not make a number.
      {"\xd9\xa1\xd9\xa0MB", invalid},  // Arabic-Indic 1 and 0
      {"1\xd9\xa0MB", std::string("unhandled size name: \xd9\xa0mb")},
      {"\xef\xbc\x91\xef\xbc\x90", invalid},  // fullwidth 1 and 0
  };
  for (const Case& c : cases) {
    errors::Result<int64_t> got = ParseByteSize(c.text);
    if (const int64_t* bytes = std::get_if<int64_t>(&c.want)) {
      ASSERT_TRUE(got.ok()) << '"' << c.text << "\": " << got.error().message();
      EXPECT_EQ(got.value(), *bytes) << '"' << c.text << '"';
    } else {
      ASSERT_FALSE(got.ok()) << '"' << c.text << "\" gave " << got.value();
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want)) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace kestrix::logger
