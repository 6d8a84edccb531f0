#include "tool/input/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool/input/file_format.h"
#include "tool/input/gzip_input.h"

namespace cli {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
  if (inflated_ >= 0) close(inflated_);
}

bool InputFile::open(const std::string& name, Failure& error) {
  name_ = name;
  path_ = name;
  // Not blocking: a FIFO put at the name since it was looked at is not waited on.
  fd_ = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    error = errno == ENOENT ? Failure{Reason::NoSuchFile, "no such file"}
            : errno == EACCES ? Failure{Reason::Unreadable, "cannot read the file (permission denied)"}
                              : Failure{Reason::Unreadable, std::strerror(errno)};
    return false;
  }
  if (fstat(fd_, &opened_) != 0 || !S_ISREG(opened_.st_mode)) {
    const std::string why = notAFile(name);
    error = {Reason::Unreadable, why.empty() ? "is not a regular file" : why};
    return false;
  }
  const std::string held = "/proc/self/fd/" + std::to_string(fd_);
  struct stat through;
  if (stat(held.c_str(), &through) != 0 || !sameFile(through, opened_)) return true;
  path_ = held;
  // A gzip-compressed file is inflated once, here, and its readers read that.
  unsigned char magic[2] = {};
  if (pread(fd_, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    inflated_ = inflateFits(fd_, error);
    if (inflated_ < 0) return false;
    path_ = "/proc/self/fd/" + std::to_string(inflated_);
  }
  return true;
}

std::string InputFile::changed() const {
  struct stat now;
  if (fd_ < 0 || fstat(fd_, &now) != 0) return "the input could not be looked at again";
  // Not the change time: a file replaced at its name has it set as it loses the link,
  // and is still read whole as it was.
  if (now.st_size != opened_.st_size || !sameTime(now.st_mtim, opened_.st_mtim))
    return "the input changed while it was read (its size or modification time differ from when it was "
           "opened); nothing is written from it";
  if (path_ == name_) {
    struct stat named;
    if (stat(name_.c_str(), &named) != 0 || !sameFile(named, opened_))
      return "the input was replaced while it was read (its name now stands for another file); nothing is "
             "written from it";
  }
  return "";
}

}  // namespace cli
