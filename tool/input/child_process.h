// Work that a damaged file can crash inside a library (reading an image, listing or
// copying a FITS file's HDUs) runs in a child process, which reports back through a
// pipe. The child dies with the tool, and does nothing if the tool is already gone, so
// that no reader blocked on a slow file outlives it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace cli {

struct Child {
  pid_t pid = -1;
  int fromChild = -1;  // the pipe's read end: the caller reads what the child sends
};

// Forks a child that runs `work` with the pipe's write end and exits with what it
// returns. In the child, a library fault ends the process by its signal. `pipeBytes`
// asks for a pipe that wide where the system allows (0 keeps the default). On failure
// `error` is "cannot start <doing>: <reason>".
bool startChild(const char* doing, int pipeBytes, const std::function<int(int toParent)>& work, Child& child,
                std::string& error);

// Closes the read end (a child still sending ends on the broken pipe) and waits for the
// child; returns its wait status.
int finishChild(Child& child);

}  // namespace cli
