// Writing output files so that nothing is lost: each file is written under a temporary
// name beside its final one and renamed only when every file of the job is complete; an
// existing file is replaced only when asked; a failure, or an interrupting signal,
// removes the temporary files.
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
