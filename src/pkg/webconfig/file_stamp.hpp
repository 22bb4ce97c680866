// Files read whole, each stamped just before it was read (device, inode, size, modification and
// change times, or why it could not be looked at), so that whether any of them has changed since
// can be told with one stat per file instead of reading them all again.
//
//   webconfig::StampedFiles files;
//   errors::Result<std::string> text = files.Read(path);   // stamped, then read
//   ...
//   if (files.Changed()) ...                               // one stat per file
//
// Stamping before reading means a change made while a file is being read shows up at the next
// check. The inode and the change time catch what the size and modification time alone would
// miss: a file replaced by a rename (how Kubernetes updates a mounted Secret, through a symbolic
// link that stat follows) and a change of permissions. Two writes within one tick of the file
// system's clock that leave the size alone can still look alike; the next write shows.
// Not safe for concurrent use of one object; safe to share once no one reads through it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::webconfig {

// Certificates, keys and the configuration are a few KiB; anything this large was named by
// mistake (a log file, a dump) and is not read to its end.
inline constexpr size_t kMaxFileBytes = size_t{4} << 20;

struct FileStamp {
  int error = 0;  // errno of a stat that failed; the rest is zero then
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, following symbolic links.
FileStamp StampOf(const std::string& path);

class StampedFiles {
 public:
  // Stamps the file at `path`, then reads it whole: a regular file of at most kMaxFileBytes,
  // opened without waiting (sys::ReadRegularFile), so that a named pipe or a device put in its
  // place is refused at once rather than holding the thread. Errors name the operation and the
  // path: "open /etc/orv-exporter/web.yml: No such file or directory". A failed read is kept
  // too, so that the file's coming into being (or becoming readable) counts as a change.
  errors::Result<std::string> Read(const std::string& path);

  // Whether any file read is not as it was just before it was read.
  bool Changed() const;

  // The paths read, in order.
  std::vector<std::string> Paths() const;

 private:
  struct Entry {
    std::string path;
    FileStamp stamp;
  };
  std::vector<Entry> entries_;
};

}  // namespace kestrix::webconfig
