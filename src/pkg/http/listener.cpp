/*
 * Turns an address string into a listening TCP socket. Listen splits the text with SplitHostPort,
 * checks a numeric port, lets the resolver turn host and port into endpoints, and hands an
 * endpoint to ListenOn, which makes the socket calls in order. Failures come back as
 * errors::Result values that carry the address as given or the host looked up. The lookup is
 * synchronous, so the calling thread waits for it.
 */
#include "pkg/http/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <vector>

namespace kestrix::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr unsigned long kMaxPort = 65535;

errors::Error AddressError(std::string_view address, std::string_view why) {
  return errors::Errorf("listen tcp: address {}: {}", address, why);
}

// Opens, binds and listens on one endpoint; the failing step names itself in the error.
errors::Result<tcp::acceptor> ListenOn(const tcp::endpoint& endpoint, std::string_view address,
                                       asio::io_context& io, bool dualStack) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  // Updated ahead of the call it names; once ec is set the later calls are skipped, so step still
  // names the first failure.
  const char* step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Servers started again at once must not wait for old connections in TIME_WAIT.
    step = "setsockopt";
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Has to come before bind, since the system does not let this option change on a bound socket.
    if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) return acceptor;
  return errors::Errorf("listen tcp {}: {}: {}", address, step, ec.message());
}

}  // namespace

errors::Result<HostPort> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, "missing port in address");
  HostPort out;
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    // For "[::1]:80:90" the last colon leaves host as "[::1]:80", with close at 4 and size 8, so
    // host[5] is ':'. Not being the last character also keeps close + 1 in range.
    if (close != host.size() - 1) {
      // Text between "]" and the last colon: either a stray colon or no port at all.
      return AddressError(address, host[close + 1] == ':' ? "too many colons in address"
                                                          : "missing port in address");
    }
    host = host.substr(1, close - 1);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return AddressError(address, host.find(':') != std::string_view::npos
                                     ? "too many colons in address"
                                     : "unexpected bracket in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return AddressError(address, "unexpected bracket in address");
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

errors::Result<tcp::acceptor> Listen(std::string_view address, asio::io_context& io) {
  errors::Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return split.error();
  const HostPort& hp = split.value();
  // An empty port, as in "localhost:", becomes "0"; std::stoul below would throw on an empty
  // string.
  std::string_view port = hp.port.empty() ? std::string_view("0") : std::string_view(hp.port);
  // Length is tested first, so std::stoul sees at most five digits and cannot overflow: "70000"
  // fails on its value, "000080" on its length. A port with a non-digit goes to the resolver as a
  // service name.
  if (port.find_first_not_of("0123456789") == std::string_view::npos &&
      (port.size() > 5 || std::stoul(std::string(port)) > kMaxPort)) {
    return errors::Errorf("listen tcp: address {}: invalid port", address);
  }

  boost::system::error_code ec;
  tcp::resolver resolver(io);
  if (hp.host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, or IPv4 alone without IPv6.
    auto any = resolver.resolve(tcp::v4(), "", port, tcp::resolver::passive, ec);
    if (ec || any.empty()) return errors::Errorf("listen tcp {}: unknown port", address);
    uint16_t number = any.begin()->endpoint().port();
    errors::Result<tcp::acceptor> dual =
        ListenOn(tcp::endpoint(tcp::v6(), number), address, io, /*dualStack=*/true);
    if (dual.ok()) return dual;
    // Reached on any failure of the first attempt, whose error is dropped in favour of this
    // result.
    return ListenOn(tcp::endpoint(tcp::v4(), number), address, io, false);
  }

  auto results = resolver.resolve(hp.host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return errors::Errorf("listen tcp: lookup {}: {}", hp.host,
                          ec ? ec.message() : std::string("no such host"));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  tcp::endpoint chosen = endpoints.front();
  for (const auto& endpoint : endpoints) {
    if (endpoint.address().is_v4()) {
      chosen = endpoint;
      break;
    }
  }
  return ListenOn(chosen, address, io, false);
}

}  // namespace kestrix::http
