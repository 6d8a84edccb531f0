// Writing output files so that nothing is lost: each file is written as a temporary file
// beside its final one and given its name only when every file of the job is complete; an
// existing file is replaced only when asked. Where the file system can, the temporary file
// has no name at all until then (O_TMPFILE), so that a run killed however it is leaves
// nothing behind; elsewhere it has a hidden name that a failure or an interrupting
// signal removes.
#pragma once

#include <string>
#include <vector>

#include "tool/job/failure.h"

namespace cli {

// Checks before any work is done that finalPath can be written: its directory exists
// and is writable (else Unwritable), and it is not there already unless force (else
// Exists, "already exists": the front end says how to replace it). Returns the problem,
// of kind None when there is none.
Failure checkOutputPath(const std::string& finalPath, bool force);
// Creates the file at a name PendingFiles::reserve gave, for writing, or, for any other
// name, a new file there (never through a link planted at it). Every writer of output
// files opens them so. Returns the descriptor, or -1 with errno set.
int createReserved(const std::string& temporary);
// A writer's file moves from one reserved name (of any set) to another, whose set then
// commits it; the set of `from` is to forget it. False with error when it cannot.
bool moveReserved(const std::string& from, const std::string& to, std::string& error);

class PendingFiles {
 public:
  PendingFiles();
  ~PendingFiles();  // removes whatever was not committed
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;

  // A fresh temporary name in finalPath's directory, to be written by the caller.
  std::string reserve(const std::string& finalPath);
  // Moves every reserved file to its final name. Without force an existing final file
  // is left alone and the commit fails (Exists). On failure failedPath names the file.
  bool commit(bool force, std::string& failedPath, Failure& error);
  void discard();
  // The writer has moved the reserved file `temporary` to another reserved name: it is
  // no longer this set's to commit or remove.
  void forget(const std::string& temporary);

 private:
  struct Entry {
    std::string temporary, final;
  };
  std::vector<Entry> entries_;
};

}  // namespace cli
