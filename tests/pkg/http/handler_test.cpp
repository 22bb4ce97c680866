/*
 * Checks how a Request finds its header fields and what PlainError sends. The requests are filled
 * in by hand and the reply is caught by a FakeWriter, so no server runs.
 */
#include "pkg/http/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_writer.hpp"

namespace kestrix::http {
namespace {

using ::testing::ElementsAre;

TEST(RequestTest, HeaderLooksUpByNameIgnoringCase) {
  Request r;
  r.headers = {
      {"Accept", "text/plain"}, {"accept-encoding", "gzip"}, {"ACCEPT-ENCODING", "deflate"}};
  EXPECT_EQ(r.Header("accept"), "text/plain");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");  // the first line
  EXPECT_EQ(r.Header("Accept-Language"), "");
  // The values keep the order of the lines, even where their names differ in case.
  EXPECT_THAT(r.HeaderValues("Accept-encoding"), ElementsAre("gzip", "deflate"));
  EXPECT_TRUE(r.HeaderValues("Host").empty());
}

TEST(PlainErrorTest, SendsStatusTypeNosniffAndTextWithLineFeed) {
  testing::FakeWriter w;
  w.SetHeader("Content-Type", "application/json");  // replaced, not kept
  // FakeWriter drops header changes once a status is set, so the fields must be set before it.
  PlainError(w, "404 page not found", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body, "404 page not found\n");
}

}  // namespace
}  // namespace kestrix::http
