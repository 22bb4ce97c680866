/*
 * Collects a handler's reply in memory and turns it into one Beast message. Header changes count
 * until a status is set, either by WriteHeader or by the first body write, which implies 200.
 * Write and WriteOwned add to the body and its byte count, and Finish moves fields and body out,
 * so it is meant to be called once, last. Body buffers are drawn from and returned to a shared
 * pool.
 */
#include "pkg/http/response.hpp"

#include <fmt/format.h>

#include <ctime>

#include "pkg/memory/buffer_pool.hpp"
#include "pkg/memory/huge_pages.hpp"

namespace kestrix::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr int kInternalServerError = 500;

// A field name is a token; anything else could break the framing of the reply.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' ||
        c == '/' || c == '=' || c == '?' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

// Line breaks in a value would start a new field (or a body); they become spaces.
std::string SafeValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// 1xx, 204 and 304 replies end at the header by HTTP's rules, so a body would be read as the start
// of the next reply.
bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

void BufferedResponse::SetHeader(std::string_view name, std::string_view value) {
  if (Started() || !ValidName(name)) return;
  fields_.set(beast::string_view(name.data(), name.size()), SafeValue(value));
}

void BufferedResponse::DelHeader(std::string_view name) {
  if (Started()) return;
  fields_.erase(beast::string_view(name.data(), name.size()));
}

void BufferedResponse::WriteHeader(int status) {
  if (Started()) return;
  // A status outside the three-digit range cannot be sent; it would be a handler's bug.
  status_ = status >= 100 && status <= 999 ? status : kInternalServerError;
}

BufferedResponse::~BufferedResponse() { memory::ReplyBuffers().Give(std::move(body_)); }

errors::Error BufferedResponse::WriteOwned(std::string&& body) {
  // Only a first body can be adopted whole; later pieces are appended by copying, and for HEAD
  // they are just counted.
  if (head_ || !body_.empty()) return Write(body);
  if (!Started()) WriteHeader(kDefaultStatus);
  bodySize_ += body.size();
  // The replaced string is empty but may still own capacity, which goes back to the pool.
  memory::ReplyBuffers().Give(std::move(body_));
  body_ = std::move(body);
  body.clear();
  return {};
}

errors::Error BufferedResponse::Write(std::string_view body) {
  if (!Started()) WriteHeader(kDefaultStatus);
  // Counted before the HEAD return, so Content-Length matches what a GET would have sent.
  bodySize_ += body.size();
  if (head_) return {};
  if (body_.empty() && body_.capacity() < body.size()) {
    body_ = memory::ReplyBuffers().Take(body.size());
    // The pool may hand out less than asked for. The advice is given before append first writes to
    // the new memory.
    if (body_.capacity() < body.size()) {
      body_.reserve(body.size());
      memory::AdviseHugePages(body_.data(), body_.capacity());
    }
  }
  body_.append(body);
  return {};
}

Reply BufferedResponse::Finish(unsigned version, bool keepAlive) {
  const int status = Status();
  Reply reply(bhttp::response_header<>(std::move(fields_)));
  reply.version(version);
  reply.result(static_cast<unsigned>(status));
  if (reply.find(bhttp::field::date) == reply.end()) reply.set(bhttp::field::date, HttpDate());
  if (BodyAllowed(status)) {
    // Replaces any length the handler set with the bytes really counted.
    reply.set(bhttp::field::content_length, std::to_string(bodySize_));
  } else {
    reply.erase(bhttp::field::content_length);
  }
  // Framing and connection fields set by the handler are dropped, as the reply goes out with a
  // known length and keep_alive decides the connection field.
  reply.erase(bhttp::field::transfer_encoding);
  reply.erase(bhttp::field::connection);
  reply.keep_alive(keepAlive);
  // HEAD and bodiless statuses send the header alone; the Content-Length above stays as it is.
  if (!head_ && BodyAllowed(status)) reply.body() = std::move(body_);
  body_.clear();
  return reply;
}

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900, so 106 prints as 2006. The fixed name tables keep the date English
  // whatever the locale.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace kestrix::http
