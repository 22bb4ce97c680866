#include "pkg/http/response.hpp"

#include <fmt/format.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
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

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

template <typename Message>
errors::Error WriteMessage(boost::asio::ip::tcp::socket& socket, Message& message) {
  beast::error_code ec;
  bhttp::write(socket, message, ec);
  if (ec) return errors::Errorf("http: write reply: {}", ec.message());
  return {};
}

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
  if (head_ || !body_.empty()) return Write(body);
  if (!Started()) WriteHeader(kDefaultStatus);
  bodySize_ += body.size();
  memory::ReplyBuffers().Give(std::move(body_));
  body_ = std::move(body);
  body.clear();
  return {};
}

errors::Error BufferedResponse::Write(std::string_view body) {
  if (!Started()) WriteHeader(kDefaultStatus);
  bodySize_ += body.size();
  if (head_) return {};
  if (body_.empty() && body_.capacity() < body.size()) {
    body_ = memory::ReplyBuffers().Take(body.size());
    if (body_.capacity() < body.size()) {
      body_.reserve(body.size());
      memory::AdviseHugePages(body_.data(), body_.capacity());
    }
  }
  body_.append(body);
  return {};
}

errors::Error BufferedResponse::Send(boost::asio::ip::tcp::socket& socket, unsigned version,
                                     bool keepAlive) {
  const int status = Status();
  bhttp::response_header<> header(std::move(fields_));
  header.version(version);
  header.result(static_cast<unsigned>(status));
  if (header.find(bhttp::field::date) == header.end()) header.set(bhttp::field::date, HttpDate());
  if (BodyAllowed(status)) {
    header.set(bhttp::field::content_length, std::to_string(bodySize_));
  } else {
    header.erase(bhttp::field::content_length);
  }
  header.erase(bhttp::field::transfer_encoding);
  header.erase(bhttp::field::connection);
  bhttp::response<bhttp::empty_body> head(std::move(header));
  head.keep_alive(keepAlive);
  if (head_ || !BodyAllowed(status) || body_.empty()) return WriteMessage(socket, head);

  bhttp::response<bhttp::string_body> full(std::move(head.base()), std::move(body_));
  errors::Error err = WriteMessage(socket, full);
  body_ = std::move(full.body());  // back to the pool with this writer
  return err;
}

std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace kestrix::http
