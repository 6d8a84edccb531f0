#include "tool/output/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary names the signal handler removes. Fixed storage: the handler may only use
// async-signal-safe calls, so no allocation and no locks.
constexpr int MAX_PENDING = 16;
constexpr std::size_t MAX_NAME = 4096;
char pendingNames[MAX_PENDING][MAX_NAME];
std::atomic<bool> pendingUsed[MAX_PENDING];

extern "C" void removePendingAndDie(int signal) {
  for (int i = 0; i < MAX_PENDING; ++i)
    if (pendingUsed[i].load()) unlink(pendingNames[i]);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Only for signals that would end the tool: one ignored when the tool started (a hang-up
// under nohup) stays ignored, or the clean-up handler would end a run nobody asked to end.
void installHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    std::signal(s, removePendingAndDie);
  }
}

void track(const std::string& name) {
  if (name.size() >= MAX_NAME) return;
  for (int i = 0; i < MAX_PENDING; ++i)
    if (!pendingUsed[i].load()) {
      std::memcpy(pendingNames[i], name.c_str(), name.size() + 1);
      pendingUsed[i].store(true);
      return;
    }
}

void untrack(const std::string& name) {
  for (int i = 0; i < MAX_PENDING; ++i)
    if (pendingUsed[i].load() && name == pendingNames[i]) pendingUsed[i].store(false);
}

// Reserved names whose file has no name yet: an unnamed file in the final name's
// directory (O_TMPFILE), held open here until it is linked at commit or closed. A run
// killed at any point leaves nothing of it. The writers reach it through
// /proc/self/fd, which also links it without privileges.
std::mutex unnamedLock;
std::map<std::string, int> unnamedFiles;

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file in dir, or -1 where the file system (or a system without /proc)
// cannot make or link one.
int openUnnamed(const std::string& dir) {
  static const bool proc = access("/proc/self/fd", X_OK) == 0;
  if (!proc) return -1;
  return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// The unnamed file of a reserved name, or -1 for a named one.
int unnamedFd(const std::string& name) {
  std::lock_guard<std::mutex> hold(unnamedLock);
  const auto at = unnamedFiles.find(name);
  return at == unnamedFiles.end() ? -1 : at->second;
}

// Closes a reserved name's unnamed file; false for a named one.
bool dropUnnamed(const std::string& name) {
  std::lock_guard<std::mutex> hold(unnamedLock);
  const auto at = unnamedFiles.find(name);
  if (at == unnamedFiles.end()) return false;
  close(at->second);
  unnamedFiles.erase(at);
  return true;
}

// Makes a written file durable before it takes its final name: a delayed write error
// (a full disk, a lost network mount) shows here. Returns 0 or the errno. A
// directory's sync is a courtesy some file systems cannot do, and is not checked.
int syncFile(const std::string& path, bool directory) {
  if (!directory)
    if (const int unnamed = unnamedFd(path); unnamed >= 0) return fsync(unnamed) == 0 || errno == EINVAL ? 0 : errno;
  const int fd = open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return directory ? 0 : errno;
  int problem = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  if (close(fd) != 0 && problem == 0) problem = errno;
  return directory ? 0 : problem;
}

// The longest file name the directory takes (NAME_MAX where it cannot say).
std::size_t nameMax(const std::string& dir) {
  const long n = pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

}  // namespace

Failure checkOutputPath(const std::string& finalPath, bool force) {
  struct stat st;
  // lstat: a symbolic link is there even when it leads nowhere, and the commit would
  // refuse to replace it.
  if (lstat(finalPath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || (stat(finalPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      return {Reason::Unwritable, "is a directory"};
    if (!force) return {Reason::Exists, "already exists"};
  } else if (errno == ENAMETOOLONG) {
    return {Reason::Unwritable, "cannot be written: the name is too long for the file system"};
  }
  const std::string dir = directoryOf(finalPath);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {Reason::Unwritable, "cannot be written: the directory " + dir + " does not exist"};
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return {Reason::Unwritable, "cannot be written: no permission to create files in " + dir};
  return {};
}

int createReserved(const std::string& temporary) {
  if (const int unnamed = unnamedFd(temporary); unnamed >= 0)
    return open(procPath(unnamed).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  return open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool moveReserved(const std::string& from, const std::string& to, std::string& error) {
  std::lock_guard<std::mutex> hold(unnamedLock);
  const auto source = unnamedFiles.find(from), target = unnamedFiles.find(to);
  bool moved = true;
  if (source != unnamedFiles.end() && target != unnamedFiles.end()) {
    close(target->second);
    target->second = source->second;
  } else if (source != unnamedFiles.end()) {
    track(to);
    moved = linkat(AT_FDCWD, procPath(source->second).c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!moved) error = std::strerror(errno);
    close(source->second);
  } else {
    if (target != unnamedFiles.end()) {
      close(target->second);
      unnamedFiles.erase(target);
      track(to);
    }
    moved = rename(from.c_str(), to.c_str()) == 0;
    if (!moved) error = std::strerror(errno);
    return moved;
  }
  unnamedFiles.erase(source);
  return moved;
}

PendingFiles::PendingFiles() { installHandlers(); }

PendingFiles::~PendingFiles() { discard(); }

std::string PendingFiles::reserve(const std::string& finalPath) {
  static std::atomic<int> counter{0};
  const std::string dir = directoryOf(finalPath);
  const std::size_t room = nameMax(dir);
  std::string name;
  struct stat st;
  do {
    // The writer creates the file exclusively; a name already taken (by anything, a
    // symbolic link included) is passed over here rather than failing there.
    const std::string suffix = ".part-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string base = baseOf(finalPath);
    // A final name that fits the directory must leave room for the suffix: the
    // temporary name keeps as much of it as fits.
    if (1 + base.size() + suffix.size() > room) base.resize(room > suffix.size() + 1 ? room - suffix.size() - 1 : 0);
    name = (dir == "/" ? "" : dir) + "/." + base + suffix;
  } while (lstat(name.c_str(), &st) == 0);
  entries_.push_back({name, finalPath});
  if (const int fd = openUnnamed(dir); fd >= 0) {
    std::lock_guard<std::mutex> hold(unnamedLock);
    unnamedFiles[name] = fd;
  } else {
    track(name);
  }
  return name;
}

bool PendingFiles::commit(bool force, std::string& failedPath, Failure& error) {
  for (const Entry& e : entries_)
    if (const int problem = syncFile(e.temporary, false)) {
      failedPath = e.final;
      error = {Reason::WriteFailed, std::string("cannot write the file: ") + std::strerror(problem)};
      return false;
    }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    bool moved = false;
    if (const int unnamed = unnamedFd(e.temporary); unnamed >= 0) {
      // Linked at its final name where none is there; with force, at its reserved name
      // and renamed over the final one (the handler removes it if a signal falls between).
      const std::string at = force ? e.temporary : e.final;
      if (force) track(e.temporary);
      moved = linkat(AT_FDCWD, procPath(unnamed).c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (moved && force && rename(e.temporary.c_str(), e.final.c_str()) != 0) {
        const int problem = errno;
        unlink(e.temporary.c_str());
        errno = problem;
        moved = false;
      }
      if (moved) dropUnnamed(e.temporary);
    } else if (force) {
      moved = rename(e.temporary.c_str(), e.final.c_str()) == 0;
    } else if (link(e.temporary.c_str(), e.final.c_str()) == 0) {
      // A hard link refuses to replace an existing file, with no window between a test
      // and the rename.
      unlink(e.temporary.c_str());
      moved = true;
    } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV ||
               errno == EMLINK) {
      // A file system without hard links.
      struct stat st;
      if (lstat(e.final.c_str(), &st) == 0)
        errno = EEXIST;
      else
        moved = rename(e.temporary.c_str(), e.final.c_str()) == 0;
    }
    if (!moved) {
      failedPath = e.final;
      error = errno == EEXIST ? Failure{Reason::Exists, "already exists"}
                              : Failure{Reason::WriteFailed, std::strerror(errno)};
      return false;
    }
    untrack(e.temporary);
    syncFile(directoryOf(e.final), true);
  }
  entries_.clear();
  return true;
}

void PendingFiles::forget(const std::string& temporary) {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].temporary == temporary) {
      dropUnnamed(temporary);
      untrack(temporary);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void PendingFiles::discard() {
  for (const Entry& e : entries_) {
    if (!dropUnnamed(e.temporary)) unlink(e.temporary.c_str());
    untrack(e.temporary);
  }
  entries_.clear();
}

}  // namespace cli
