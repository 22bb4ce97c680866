/*
 * Converts between the escaped form of a path on the wire and the decoded form used for
 * comparison. ParseTarget reduces a target to its path and query and decodes the path alone;
 * CleanPath then normalises decoded text, and EscapePath encodes it again. Nothing is shared
 * between calls, and the results own their strings, so they may outlive the input.
 */
#include "pkg/http/path.hpp"

#include <vector>

namespace kestrix::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text, so "%2" at the end yields -1 and fails. "%2F" gives 2
    // and 15, and 2 * 16 + 15 = 47 is "/".
    int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return errors::Errorf("invalid URL escape \"{}\"", text.substr(i, 3));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Characters that stand for themselves in a path: unreserved, sub-delims, ":", "@" and "/".
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

errors::Result<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  // An absolute-form target names scheme and authority first; only its path counts here.
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && scheme > 0 && target.front() != '/') {
    size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    if (target.front() == '?') return ParseTarget(std::string("/").append(target));
  }
  if (target.empty() || target.front() != '/') {
    return errors::Errorf("invalid request target \"{}\"", target);
  }
  // The split comes before decoding, so an escaped "%3F" stays in the path and does not start a
  // query.
  size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  Target out;
  if (question != std::string_view::npos) out.rawQuery = std::string(target.substr(question + 1));
  errors::Result<std::string> path = Unescape(rawPath);
  if (!path.ok()) return path.error();
  out.path = std::move(path).value();
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  // A trailing slash names a subtree, so it stays.
  if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Bytes are taken as unsigned: a negative char would make c >> 4 a negative index into kHex. A
  // space, 0x20, becomes "%20".
  for (unsigned char c : path) {
    if (PathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace kestrix::http
