// kestrix in two processes when it starts as root: the privileged side (Broker), which keeps
// root's rights for bpftrace, and the serving side, which it starts as the same program and
// which gives every right up before it reads anything from a file or the network.
//
//   // in the privileged side, once the command line is read:
//   errors::Result<int> status = privsep::RunPrivilegedSide({.user = "nobody", ...});
//   // in the serving side, first of all:
//   if (std::optional<privsep::ServingSide> side = privsep::ServingSideOf()) {
//     if (errors::Error err = privsep::DropPrivileges(*side)) return fail(err);
//   }
//
// The serving side learns its socket and its user from its environment (KESTRIX_SERVING_SIDE),
// which it removes at once; anyone who sets that by hand only makes kestrix drop its rights.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "internal/privsep/broker.hpp"
#include "pkg/errors/error.hpp"

namespace kestrix::privsep {

struct ServingSide {
  int socket = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t parent = 0;  // the privileged side
};

// What this process is to serve as, when the privileged side started it; none otherwise.
std::optional<ServingSide> ServingSideOf();

// Becomes `side`'s user and group with no supplementary groups, no capability in any set (the
// bounding set too, where this process may drop it), and no way to gain any (no new
// privileges); dies with the privileged side. Fails, saying why, when any of it fails, or when a
// capability is left.
errors::Error DropPrivileges(const ServingSide& side);

struct PrivilegedSettings {
  std::string user;               // whom the serving side runs as
  std::string program;            // the program's name, as the serving side is started with it
  std::vector<std::string> args;  // its arguments, as given
  std::string configPath;
  std::string webConfigPath;
  config::Options options;                 // the command line's bpftrace settings
  bool holdStats = false;                  // keep the kernel's BPF run statistics on
  std::optional<sys::RunAs> bpftraceAs{};  // whom bpftrace runs as; root when none
};

// Starts the serving side and serves it (Broker) until it ends; how it ended. Fails when the
// user is unknown or root, or the serving side cannot be started.
errors::Result<Broker::Ended> RunPrivilegedSide(const PrivilegedSettings& settings);

}  // namespace kestrix::privsep
