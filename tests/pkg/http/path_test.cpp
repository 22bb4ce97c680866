/*
 * Tables for the three steps between a request target and a path: ParseTarget splits and decodes
 * it, CleanPath removes repeated slashes and dot segments, and EscapePath encodes a path again.
 * They are checked apart, so that decoding is not mistaken for cleaning.
 */
#include "pkg/http/path.hpp"

#include <gtest/gtest.h>

namespace kestrix::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/healthz", "/healthz"},
      {"//healthz", "/healthz"},
      {"/metrics/../healthz", "/healthz"},
      {"/a/./b", "/a/b"},
      {"/a/b/", "/a/b/"},  // a trailing slash stays
      {"/a//b//", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/.../x", "/.../x"},  // only "." and ".." are special
      {"/a b/%", "/a b/%"},
      {"a/b", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ParseTargetTest, Table) {
  struct Case {
    std::string_view target, path, query;
  };
  // Decoding does not clean: "/a%20b/%2e%2E/c" gives "/a b/../c", with the dots left for
  // CleanPath.
  const Case cases[] = {
      {"/", "/", ""},
      {"/metrics?name=a%20b&x", "/metrics", "name=a%20b&x"},  // the query stays raw
      {"/a%20b/%2e%2E/c", "/a b/../c", ""},
      {"/a%2Fb", "/a/b", ""},
      {"/p?", "/p", ""},
      {"http://example.com:8080/healthz?x=1", "/healthz", "x=1"},
      {"http://example.com", "/", ""},
      {"http://example.com?x", "/", "x"},
      {"*", "*", ""},
  };
  for (const Case& c : cases) {
    errors::Result<Target> got = ParseTarget(c.target);
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().message();
    EXPECT_EQ(got.value().path, c.path) << c.target;
    EXPECT_EQ(got.value().rawQuery, c.query) << c.target;
  }
}

TEST(ParseTargetTest, RejectsBadEscapesAndOtherForms) {
  // "/a%2" and "/%" end in the middle of an escape, and the last two have neither a leading slash
  // nor a scheme.
  for (std::string_view target : {"/a%zz", "/a%2", "/%", "", "example.com:443", "healthz"}) {
    EXPECT_FALSE(ParseTarget(target).ok()) << target;
  }
}

TEST(EscapePathTest, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/a-b_c.d~/x:y@z!$&'()*+,;="), "/a-b_c.d~/x:y@z!$&'()*+,;=");
  // Left raw, "?" or "#" would end the path and "%" would start an escape.
  EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  // Encoding goes byte by byte, so a two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(EscapePath("/\r\n\xC3\xA9"), "/%0D%0A%C3%A9");
}

}  // namespace
}  // namespace kestrix::http
