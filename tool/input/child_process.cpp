#include "tool/input/child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace cli {

bool startChild(const char* doing, int pipeBytes, const std::function<int(int)>& work, Child& child,
                std::string& error) {
  int channel[2];
  if (pipe(channel) != 0) {
    error = std::string("cannot start ") + doing + ": " + std::strerror(errno);
    return false;
  }
  if (pipeBytes > 0) (void)fcntl(channel[1], F_SETPIPE_SZ, pipeBytes);
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(channel[0]);
    close(channel[1]);
    error = std::string("cannot start ") + doing + ": " + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // A child blocked on a slow file (a FIFO, a hung mount) must not outlive a tool that
    // is killed or interrupted, nor read or write anything once the tool is gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    close(channel[0]);
    // A library fault ends the child by its signal; the parent tells the user.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, SIG_DFL);
    const int status = work(channel[1]);
    close(channel[1]);
    _exit(status);
  }
  close(channel[1]);
  child.pid = pid;
  child.fromChild = channel[0];
  return true;
}

int finishChild(Child& child) {
  if (child.fromChild >= 0) close(child.fromChild);
  child.fromChild = -1;
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  return status;
}

}  // namespace cli
