// Opening the listening socket of an HTTP server from a "host:port" address.
//
//   errors::Result<tcp::acceptor> acceptor = http::Listen("127.0.0.1:8080", io);
//
// The host may be empty (every interface, IPv6 and IPv4 where the system allows), an IPv4
// address, an IPv6 address in brackets ("[::1]:8080") or a name, which is resolved (its first
// IPv4 address preferred); the port is a number (0 for any free port) or a service name.
// Package-internal. Safe to call from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace kestrix::http {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Fails on a missing port, on a colon inside an
// unbracketed host ("::1:8080") and on unbalanced brackets.
errors::Result<HostPort> SplitHostPort(std::string_view address);

// A bound, listening socket. Fails when the address is malformed, the host does not resolve
// or the socket cannot be bound (address in use, address not local, no permission).
errors::Result<boost::asio::ip::tcp::acceptor> Listen(std::string_view address,
                                                      boost::asio::io_context& io);

}  // namespace kestrix::http
