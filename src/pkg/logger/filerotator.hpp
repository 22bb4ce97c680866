// The rotating log file: the levelled logger's output once logging is configured. It appends
// each entry to the log file, rotating by size and by age and keeping five files in all: the
// current one and the rotated ones named "<path>.1" (newest) to "<path>.4" (oldest).
//
//   logger::Default().SetOutput(logger::NewFileRotator("/var/log/app/app.log", 10'000'000,
//                                                      std::chrono::hours(168)));
//
// The file is opened at the first write, not before: an existing file is continued in append
// mode (its size and last modification time count toward the limits), a missing one is created.
// Before each write the rotator checks whether the counted size is strictly greater than the
// size limit, or the time since the file started is strictly greater than the age limit; if so
// it closes the file, removes "<path>.4", moves each other rotated file up by one number (a
// missing number stays a gap, one number higher), renames the file to "<path>.1" and creates a
// new, empty one. Every entry is handed to the operating system at once; nothing is buffered.
//
// The file is opened without waiting and must be of kLogFileKinds: a named pipe or a socket put
// at the path fails the write that opens it ("open <path>: is a named pipe, not ..."), rather
// than blocking every thread that logs. A character device or the process's own standard
// stream is written to and never rotated.
//
// Failures and recovery. A write that cannot be completed returns the error of the step that
// failed (stat, open, close, remove, rename or write, with the path and the system's reason)
// and does not write the entry; the next write starts over:
//   - A rotation that fails part-way never leaves a closed handle behind: the handle is
//     forgotten before it is closed, so the next write opens the log file again (in append mode
//     when it still exists, anew when it was already moved aside) and repeats the rotation that
//     is still owed. Each attempt reports its own error; the first write after the cause is
//     gone rotates and lands in the new file.
//   - A file created anew, whether by the first write or after a failed rotation, counts from
//     size 0.
//   - A write refused by the file system (a full disk, ENOSPC, or a file size limit) keeps the
//     file open. If part of the entry got in before the refusal, the rotator cuts the file back
//     to where the entry began, so that the file holds whole lines only and the next entry does
//     not continue a torn one; the entry counts as not written. Once space returns, logging
//     resumes with the next entry, with no action needed.
//
// Not thread-safe: it has no lock of its own. The levelled logger calls `Write` under its mutex,
// and nothing else writes through the rotator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/logger/entry.hpp"
#include "pkg/sys/fd.hpp"
#include "pkg/sys/open_file.hpp"

namespace kestrix::logger {

class FileRotator : public Output {
 public:
  // Reads the wall clock; a test may supply its own.
  using Clock = std::function<TimePoint()>;

  // Number of files kept, the current one included.
  static constexpr int kKeepFiles = 5;

  // No file is opened here. An empty `now` selects the system clock.
  FileRotator(std::string basePath, int64_t maxSize, std::chrono::nanoseconds maxAge,
              Clock now = {});
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes one entry: opens the file when none is open, rotates first when a limit is passed,
  // then writes the bytes. Returns the first failure; the entry is then not in the file.
  errors::Error Write(std::string_view bytes) override;

  // Closes the current file, if one is open, and returns the result of that; a later write
  // opens the file again.
  errors::Error Close();

  const std::string& BasePath() const { return basePath_; }

 private:
  // Opens the log file when no file is open.
  errors::Error setupCurrent();
  // The rotation test before every write; reads the clock only when the size does not decide.
  bool shouldRotate();
  // Shifts the rotated files, moves the current file aside as number 1 and starts a new one.
  errors::Error rotate();
  // The name of rotated file number n: "<basePath>.<n>".
  std::string getLogPath(int n) const;

  // Writes all of `bytes` to the current file, or none of it.
  errors::Error writeCurrent(std::string_view bytes);
  TimePoint now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  std::string basePath_;
  int64_t maxSize_;
  std::chrono::nanoseconds maxAge_;
  sys::UniqueFd current_;  // the file being written, or none
  int64_t size_ = 0;       // bytes in the current file: its size when opened plus what was written
  TimePoint startTime_{};
  int keepFiles_ = kKeepFiles;
  bool rotationOwed_ = false;  // a rotation failed part-way and is repeated at the next write
  // Whether the file open is a regular file. A device or a stream (/dev/null, /dev/stderr) is
  // never rotated: renaming it would move the device node or its link, not start a new file.
  bool regular_ = true;
  Clock now_;
};

// The kinds of file the log may be: a regular file, a character device (/dev/null, a terminal),
// or this process's own standard output or error, such as /dev/stderr when that is a pipe to a
// container's log. Anything else found at the path (a named pipe, a socket, a directory) is
// refused when the file is opened, never waited on.
inline constexpr unsigned kLogFileKinds =
    sys::kRegularFile | sys::kCharacterDevice | sys::kOwnStandardStream;

// Whether what is at `path` now may be the log file: none when nothing is there yet or it is of
// kLogFileKinds, else "log file <path>: is a named pipe, not a regular file or ...". A file that
// will not open for another reason (permissions) is found out by the first write, as before.
errors::Error CheckLogPath(const std::string& path);

// Makes a rotator for `path`. Creates the directory of `path`, with its missing parents and
// permission bits 0755 under the file-creation mask, when it does not exist; a failure to do so
// is not reported here but by the first write, which cannot open the file. Never fails.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now = {});

}  // namespace kestrix::logger
