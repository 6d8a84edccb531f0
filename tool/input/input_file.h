// An input held open for the whole of its job. A job opens its input many times (its
// format, its HDUs, each image read, its MASK, the other HDUs copied into a FITS
// output), several of them in child processes; by name, a file replaced meanwhile gave
// an output whose HDUs came from two versions. Every one of those opens goes through
// this one open file instead (its /proc/self/fd name, which a forked child inherits and
// which opens the very file held, whatever its name now stands for), and a file changed
// in place (its size or its modification time) is refused at the end.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tool/job/failure.h"

namespace cli {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the regular file at name, without blocking; a gzip-compressed one is inflated
  // once (gzip_input.h) and read as that. False with why otherwise.
  bool open(const std::string& name, Failure& error);
  // The name to open it by: its /proc/self/fd name where the system has one that leads
  // to the file held, else the name it was opened by (and changed() then also says
  // when that name has come to stand for another file).
  const std::string& path() const { return path_; }
  // "" when the file is as it was when opened; else why not, as a message.
  std::string changed() const;

 private:
  int fd_ = -1;
  int inflated_ = -1;  // a gzip-compressed input inflated (gzip_input.h), or -1
  std::string name_, path_;
  struct stat opened_ {};
};

}  // namespace cli
