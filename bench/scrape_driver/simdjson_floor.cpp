/*
 * Times the bare cost of loading a recording and parsing its answer. Each run rereads the file
 * into a shared buffer, then takes the answer line by line and descends into each line's object
 * recursively. Numbers and the lengths of keys and strings go into one sum that carries across
 * runs, so the decoding has a result to show. The parser and the buffer are reused, so growing
 * them falls mainly on the first run. A failed read or parse ends the whole measurement with -1.
 */
#include "simdjson_floor.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kestrix::bench {

namespace {

namespace od = simdjson::ondemand;

// Reads the whole file into `buf` (padded for simdjson); false on failure.
bool ReadPadded(const std::string& path, std::vector<char>& buf, size_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  size = static_cast<size_t>(st.st_size);
  // Simdjson may read past the end of its input, so readable spare bytes must follow the file's
  // data; what they hold does not matter.
  buf.resize(size + simdjson::SIMDJSON_PADDING);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == size;
}

// Visits a value the way an exporter must: numbers decoded, objects and arrays walked.
bool Visit(od::value value, int depth, double& sum) {
  od::json_type type;
  if (value.type().get(type)) return false;
  switch (type) {
    case od::json_type::number: {
      double d = 0;
      if (value.get_double().get(d)) return false;
      sum += d;
      return true;
    }
    case od::json_type::object: {
      od::object object;
      if (value.get_object().get(object)) return false;
      for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        sum += static_cast<double>(key.size());
        if (!Visit(field.value(), depth + 1, sum)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array)) return false;
      for (auto element : array) {
        od::value v;
        if (element.get(v)) return false;
        if (!Visit(v, depth + 1, sum)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (value.get_string().get(s)) return false;
      sum += static_cast<double>(s.size());
      return true;
    }
    default:
      return true;
  }
}

// Parses every line after the first (the probe report); false on a parse error.
bool ParseAnswer(od::parser& parser, const char* data, size_t size, double& sum) {
  const char* end = data + size;
  const char* line = static_cast<const char*>(std::memchr(data, '\n', size));
  // With no newline there is only the probe line: the loop is skipped and the call succeeds with
  // nothing added.
  line = line ? line + 1 : end;
  while (line < end) {
    const char* feed = static_cast<const char*>(std::memchr(line, '\n', end - line));
    size_t length = (feed ? feed : end) - line;
    if (length > 0) {
      od::document doc;
      // The capacity covers readable bytes beyond the line: the following lines, and after the
      // last one the buffer's padding.
      if (parser.iterate(line, length, length + simdjson::SIMDJSON_PADDING).get(doc)) return false;
      od::object root;
      if (doc.get_object().get(root)) return false;
      for (auto field : root) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        if (!Visit(field.value(), 0, sum)) return false;
      }
    }
    // On a last line without a newline this lands one past end, still within the padding, and
    // stops the loop.
    line += length + 1;
  }
  return true;
}

}  // namespace

double SimdjsonSeconds(const std::string& recording, int runs) {
  od::parser parser;
  std::vector<char> buf;
  std::vector<double> times;
  double sum = 0;
  for (int i = 0; i < runs; ++i) {
    auto started = std::chrono::steady_clock::now();
    size_t size = 0;
    if (!ReadPadded(recording, buf, size)) return -1;
    if (!ParseAnswer(parser, buf.data(), size, sum)) return -1;
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  // The volatile store makes the sum observable, so the compiler cannot drop the decoding being
  // timed.
  volatile double keep = sum;
  (void)keep;
  std::sort(times.begin(), times.end());
  // Nine runs give index 4, with four times on either side.
  return times[times.size() / 2];
}

}  // namespace kestrix::bench
