#include "pkg/prom/gzip.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "pkg/prom/deflate_reopen.hpp"
#include "pkg/prom/parallel_gzip.hpp"
#include "pkg/prom/zstd.hpp"
#include "support/gunzip.hpp"
#include "support/unzstd.hpp"

namespace kestrix::prom {
namespace {

using kestrix::testing::Gunzip;
using kestrix::testing::InflateRaw;
using kestrix::testing::Unzstd;

std::string Exposition(size_t series) {
  std::string out =
      "# HELP bpftrace_tcp_hits bpftrace map @hits\n# TYPE bpftrace_tcp_hits counter\n";
  for (size_t i = 0; i < series; ++i) {
    out += "bpftrace_tcp_hits{key=\"process_" + std::to_string(i * 7919 % 100003) + "\"} " +
           std::to_string(i * 31) + "\n";
  }
  return out;
}

// A histogram map's text: each key's lines repeat with small changes, which is what separates
// level 6 from the faster levels.
std::string HistogramExposition(size_t keys, size_t buckets) {
  const std::string name = "bpftrace_lat_us";
  std::string out =
      "# HELP " + name + " bpftrace histogram @lat_us\n# TYPE " + name + " histogram\n";
  for (size_t k = 0; k < keys; ++k) {
    std::string key = "kworker/u4:2/" + std::to_string(1000000 + k * 7919 % 100003);
    uint64_t total = 0;
    for (size_t b = 0; b < buckets; ++b) {
      total += (k * 31 + b * 17) % 97;
      out += name + "_bucket{key=\"" + key + "\",le=\"" + std::to_string((uint64_t{1} << b) - 1) +
             "\"} " + std::to_string(total) + "\n";
    }
    out += name + "_bucket{key=\"" + key + "\",le=\"+Inf\"} " + std::to_string(total) + "\n";
    out += name + "_sum{key=\"" + key + "\"} -1\n";
    out += name + "_count{key=\"" + key + "\"} " + std::to_string(total) + "\n";
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Whether `out` is one gzip member (deflate, no flags) whose content is exactly `in`.
::testing::AssertionResult IsGzipOf(const std::string& out, const std::string& in) {
  if (out.size() < 18) return ::testing::AssertionFailure() << "too short: " << out.size();
  if (static_cast<unsigned char>(out[0]) != 0x1f || static_cast<unsigned char>(out[1]) != 0x8b ||
      out[2] != 8 || out[3] != 0) {
    return ::testing::AssertionFailure() << "not a plain gzip header";
  }
  // The reference inflater reads one member and wants the input used up by it.
  auto back = Gunzip(out);
  if (!back) return ::testing::AssertionFailure() << "not exactly one complete gzip member";
  if (*back != in) return ::testing::AssertionFailure() << "inflates to other content";
  return ::testing::AssertionSuccess();
}

TEST(GzipTest, WritesValidGzip) {
  const std::string inputs[] = {"", "x", Exposition(20000), std::string(1 << 20, '\0')};
  for (const std::string& in : inputs) {
    std::string out = "stale";
    ASSERT_FALSE(Gzip(in, out));
    EXPECT_TRUE(IsGzipOf(out, in)) << in.size();
    if (in.size() > 100000) {
      EXPECT_LT(out.size(), in.size() / 4);
    }
  }
}

TEST(GzipTest, EveryLevelWritesValidGzipAndOthersFail) {
  const std::string in = Exposition(2000);
  for (int level = kGzipMinLevel; level <= kGzipMaxLevel; ++level) {
    std::string out;
    ASSERT_FALSE(Gzip(in, out, level)) << level;
    EXPECT_TRUE(IsGzipOf(out, in)) << level;
  }
  for (int level : {-1, 0, kGzipMaxLevel + 1}) {
    std::string out;
    EXPECT_TRUE(Gzip(in, out, level)) << level;
  }
}

TEST(GzipTest, CompressesFromSeveralThreadsAtOnce) {
  const std::string in = Exposition(5000);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::string out;
        if (!Gzip(in, out) && Gunzip(out) == in) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// --- Reopening a deflate stream's end ---

// A raw deflate stream of `in` from libdeflate, with room to reopen it.
std::string Deflate(const std::string& in, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  std::string out(libdeflate_deflate_compress_bound(c.get(), in.size()), '\0');
  out.resize(libdeflate_deflate_compress(c.get(), in.data(), in.size(), out.data(), out.size()));
  return out;
}

std::string Reopen(std::string stream) {
  size_t size = stream.size();
  stream.resize(size + kReopenSlackBytes);
  auto bytes = std::span(reinterpret_cast<uint8_t*>(stream.data()), stream.size());
  errors::Result<size_t> n = ReopenDeflateEnd(bytes, size);
  if (!n.ok()) return "failed: " + n.error().message();
  stream.resize(n.value());
  return stream;
}

// A final fixed-code block holding only its end-of-block code: what closes a reopened stream.
const std::string kFinalEmptyBlock("\x03\x00", 2);

TEST(DeflateReopenTest, ReopenedStreamsContinueIntoTheNext) {
  // Level 0 writes stored blocks, tiny inputs fixed-code blocks, the rest dynamic ones; random
  // bytes make libdeflate fall back to stored blocks at every level; a long input spans many.
  const std::string inputs[] = {"",
                                "x",
                                "hello, hello, hello",
                                Exposition(300),
                                RandomBytes(100000),
                                std::string(300000, 'a'),
                                Exposition(20000)};
  for (int level : {0, 1, 6, 12}) {
    for (const std::string& in : inputs) {
      std::string open = Reopen(Deflate(in, level));
      ASSERT_FALSE(open.starts_with("failed")) << level << " " << in.size() << ": " << open;
      // Not final, and ending on a byte boundary with the empty stored block of a sync flush.
      EXPECT_FALSE(InflateRaw(open)) << level << " " << in.size();
      EXPECT_TRUE(open.ends_with(std::string("\x00\x00\xff\xff", 4))) << level << " " << in.size();
      EXPECT_EQ(InflateRaw(open + kFinalEmptyBlock), in) << level << " " << in.size();
      // Another stream, compressed on its own, follows it.
      EXPECT_EQ(InflateRaw(open + Deflate("and more", level)), in + "and more") << level;
      EXPECT_EQ(InflateRaw(open + Reopen(Deflate(in, level)) + kFinalEmptyBlock), in + in)
          << level << " " << in.size();
    }
  }
}

TEST(DeflateReopenTest, RefusesWhatIsNotExactlyOneStream) {
  const std::string stream = Deflate(Exposition(300), 6);
  const std::string stored = Deflate("stored", 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"truncated", stream.substr(0, stream.size() / 2)},
      {"one byte short", stream.substr(0, stream.size() - 1)},
      {"trailing bytes", stream + "xx"},
      {"two streams", stream + stream},
      {"reserved block type", "\x07"},
      {"stored length and complement differ", "\x01\x05\x00\xfb\xfe" + std::string(5, 'x')},
      {"stored block longer than the input", stored.substr(0, stored.size() - 1)},
      {"no final block", Reopen(stream)},
      {"garbage", RandomBytes(1000)},
  };
  for (const Case& c : cases) {
    std::string open = Reopen(c.bytes);
    EXPECT_TRUE(open.starts_with("failed")) << c.name;
  }

  std::string noRoom = stream + std::string(kReopenSlackBytes - 1, '\0');
  auto bytes = std::span(reinterpret_cast<uint8_t*>(noRoom.data()), noRoom.size());
  EXPECT_FALSE(ReopenDeflateEnd(bytes, stream.size()).ok());
}

// --- Compressing on several threads ---

TEST(ParallelGzipTest, WritesOneGzipMemberOnEveryPath) {
  const size_t kMin = ParallelGzip::kMinParallelBytes;
  const std::string large = Exposition(60000);
  ASSERT_GT(large.size(), 2 * kMin);
  // Below, at and above the threshold; cut so that pieces end mid-line, and into pieces of a
  // few bytes more or less than one another.
  const std::string inputs[] = {"",
                                "x",
                                large.substr(0, kMin - 1),
                                large.substr(0, kMin),
                                large.substr(0, kMin + 1),
                                large.substr(0, kMin + 2),
                                large.substr(0, 3 * kMin + 1),
                                large,
                                RandomBytes(kMin + 7),
                                std::string(kMin * 2, '\0')};
  for (unsigned threads : {1u, 2u, 3u, 4u}) {
    ParallelGzip gzip(threads);
    for (const std::string& in : inputs) {
      std::string out = "stale";
      ASSERT_FALSE(gzip.Compress(in, out)) << threads << " " << in.size();
      EXPECT_TRUE(IsGzipOf(out, in)) << threads << " " << in.size();
    }
  }
}

TEST(ParallelGzipTest, PiecesOfAnySizeJoin) {
  // With no threshold even the smallest bodies go in pieces: empty ones, pieces of one byte,
  // and pieces of stored (incompressible) blocks.
  const std::string inputs[] = {
      "", "x", "xy", "abc", "hello, world\n", Exposition(10), RandomBytes(5000)};
  for (unsigned threads : {2u, 3u, 4u}) {
    ParallelGzip gzip(threads, kGzipLevel, 0);
    for (const std::string& in : inputs) {
      std::string out;
      ASSERT_FALSE(gzip.Compress(in, out)) << threads << " " << in.size();
      EXPECT_TRUE(IsGzipOf(out, in)) << threads << " " << in.size();
    }
  }
}

TEST(ParallelGzipTest, LargeBodiesAreCompressedInPieces) {
  const std::string in = Exposition(60000);
  std::string whole;
  ASSERT_FALSE(Gzip(in, whole));
  ParallelGzip gzip(2);
  std::string pieces;
  ASSERT_FALSE(gzip.Compress(in, pieces));
  EXPECT_TRUE(IsGzipOf(pieces, in));
  // One call at the same level writes other bytes: the pieces were compressed apart.
  EXPECT_NE(pieces, whole);
  // Small ones take the one call.
  const std::string small = in.substr(0, ParallelGzip::kMinParallelBytes - 1);
  ASSERT_FALSE(Gzip(small, whole));
  ASSERT_FALSE(gzip.Compress(small, pieces));
  EXPECT_EQ(pieces, whole);
}

TEST(ParallelGzipTest, OneObjectServesBodiesOfManyPiecesAndFewInTurn) {
  // More pieces than the object keeps buffers for, then fewer, then more again: what one call
  // leaves behind must not show in the next.
  const std::string text = Exposition(60000);
  std::string huge;
  while (huge.size() < 17 * ParallelGzip::kPieceBytes) huge += text;
  const std::string inputs[] = {huge, text, huge + "tail", text.substr(0, text.size() / 2)};
  ParallelGzip gzip(3);
  for (const std::string& in : inputs) {
    std::string out;
    ASSERT_FALSE(gzip.Compress(in, out)) << in.size();
    EXPECT_TRUE(IsGzipOf(out, in)) << in.size();
  }
}

TEST(ParallelGzipTest, StaysWithinOneAndAFifthOfOneCallAtLevelSix) {
  // The histogram map is where faster levels lose a quarter and more: pieces must not.
  const std::string inputs[] = {HistogramExposition(1500, 20), Exposition(60000)};
  for (const std::string& in : inputs) {
    std::string one;
    ASSERT_FALSE(Gzip(in, one, kGzipLevel));
    for (unsigned threads : {2u, 4u}) {
      ParallelGzip gzip(threads);
      std::string out;
      ASSERT_FALSE(gzip.Compress(in, out));
      EXPECT_TRUE(IsGzipOf(out, in));
      EXPECT_LE(out.size(), one.size() * 12 / 10) << threads << " " << in.size();
    }
  }
}

TEST(ParallelGzipTest, ServesSeveralCallersAtOnce) {
  // Callers that find the threads busy compress on their own thread.
  const std::string in = Exposition(40000);
  ParallelGzip gzip(2);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        std::string out;
        if (!gzip.Compress(in, out) && Gunzip(out) == in) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

TEST(ParallelGzipTest, ALevelOutOfRangeFailsEveryCall) {
  ParallelGzip gzip(2, kGzipMaxLevel + 1);
  std::string out;
  EXPECT_TRUE(gzip.Compress(Exposition(60000), out));
  EXPECT_TRUE(gzip.Compress("x", out));
  ParallelGzip::Stream stream(gzip);
  std::string piece = "x";
  stream.Add(piece);
  EXPECT_TRUE(stream.Finish(out));
}

// The text of a stream, cut into pieces as a writer hands them on: of the sizes given, in turn.
std::vector<std::string> Cut(const std::string& text, const std::vector<size_t>& sizes) {
  std::vector<std::string> pieces;
  for (size_t at = 0, i = 0; at < text.size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], text.size() - at);
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  return pieces;
}

TEST(ParallelGzipTest, AStreamJoinsItsPiecesIntoOneMember) {
  const std::string text = Exposition(60000);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one empty piece", {""}},
      {"one piece", {text}},
      {"pieces of a piece's size", Cut(text, {ParallelGzip::kPieceBytes / 8})},
      // More than wait for the helpers at once, of uneven sizes, empty ones among them.
      {"many uneven pieces", Cut(text, {1, 70000, 0, 3, 250000, 17})},
      {"incompressible pieces", Cut(RandomBytes(300000), {65536})},
  };
  for (unsigned threads : {1u, 2u, 3u}) {
    ParallelGzip gzip(threads);
    for (const Case& c : cases) {
      ParallelGzip::Stream stream(gzip);
      std::string whole;
      for (const std::string& p : c.pieces) {
        whole += p;
        std::string piece = p;
        stream.Add(piece);
        // What comes back is room for the next piece, never text.
        EXPECT_TRUE(piece.empty()) << c.what;
      }
      std::string out = "stale";
      ASSERT_FALSE(stream.Finish(out)) << c.what;
      EXPECT_TRUE(IsGzipOf(out, whole)) << threads << " threads, " << c.what;
      EXPECT_TRUE(stream.Finish(out)) << "a stream is spent after Finish";
    }
  }
}

TEST(ParallelGzipTest, StreamsAndCallsShareTheThreadsOrGoAlone) {
  // A stream that finds the threads in use compresses each piece on its own thread; one given
  // up before Finish lets go of the threads without waiting for the rest.
  const std::string text = Exposition(40000);
  const std::vector<std::string> pieces = Cut(text, {ParallelGzip::kPieceBytes / 4});
  ParallelGzip gzip(2);
  {
    ParallelGzip::Stream abandoned(gzip);
    std::string piece = text;
    abandoned.Add(piece);
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        std::string out;
        if (t % 2 == 0) {
          if (!gzip.Compress(text, out) && Gunzip(out) == text) ++good;
          continue;
        }
        ParallelGzip::Stream stream(gzip);
        for (std::string piece : pieces) stream.Add(piece);
        if (!stream.Finish(out) && Gunzip(out) == text) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16);
}

// --- zstd ---

TEST(ZstdTest, WritesOneFrameThatDecodesBack) {
  const std::string inputs[] = {"", "x", Exposition(20000), HistogramExposition(500, 20),
                                RandomBytes(100000)};
  for (const std::string& in : inputs) {
    std::string out = "stale";
    ASSERT_FALSE(Zstd(in, out)) << in.size();
    EXPECT_EQ(Unzstd(out), in) << in.size();
  }
}

}  // namespace
}  // namespace kestrix::prom
