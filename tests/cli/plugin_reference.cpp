// The reference: the plug-in library run by a host and a user written here,
// independently of the tool's own runner, in a child process of its own. The plug-in
// keeps state between activations (the star table, the "PSFs" window), so a reference
// for one tool run must start from a freshly loaded library, as the tool does, and go
// through the same activations in the same order. (Kept apart from the cfitsio helpers:
// fitsio.h defines TRUE and FALSE as macros.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/native_host.h"
#include "platform/headless_ui.h"
#include "resources/resource_ids.h"
#include "tool/input/pipe_io.h"
#include "tests/cli/cli_support.h"

namespace clitest {

namespace {

using cli::readAll;
using cli::writeAll;

template <typename T>
bool sendVector(int fd, const std::vector<T>& v) {
  const std::uint64_t n = v.size();
  return writeAll(fd, &n, sizeof n) && writeAll(fd, v.data(), n * sizeof(T));
}

template <typename T>
bool receiveVector(int fd, std::vector<T>& v) {
  std::uint64_t n = 0;
  if (!readAll(fd, &n, sizeof n) || n > (1u << 30)) return false;
  v.resize(n);
  return readAll(fd, v.data(), n * sizeof(T));
}

std::string* estimateField(Fields& f, int i) {
  std::string* all[] = {&f.iterations, &f.minorRadius, &f.majorCenter, &f.majorCorner, &f.centerX, &f.centerY};
  return all[i];
}

// In the child: every failure is a message on stderr and a non-zero exit.
[[noreturn]] void runChild(const std::vector<Activation>& activations, int fd) {
  bool ok = true;
  auto require = [&](bool condition, const char* what) {
    if (!condition) {
      std::fprintf(stderr, "reference run: %s\n", what);
      ok = false;
    }
  };
  std::string error;
  const host::PluginEntryPoints entry = host::loadPlugin(DECONV_PLUGIN_LIBRARY, error);
  if (!entry.activate) {
    std::fprintf(stderr, "reference run: %s\n", error.c_str());
    _exit(3);
  }
  host::NativeHost host("Reference host");
  char name[14], description[31];
  entry.initialize(host.callback(), name, description, host.mainWindow());
  for (const Activation& a : activations) {
    PluginOutput out;
    const HostImage image = host.addImage(a.width, a.height, a.pixels, "reference");
    const std::size_t before = host.createdWindows().size();
    headless::setDialogUser([&](HWND dialog) {
      const int ids[] = {IDC_ITERATIONS, IDC_MINOR_RADIUS, IDC_MAJOR_CENTER,
                         IDC_MAJOR_CORNER, IDC_CENTRAL_X,  IDC_CENTRAL_Y};
      Fields typed = a.fields;
      for (int i = 0; i < 6; ++i) {
        *estimateField(out.estimate, i) = headless::controlText(dialog, ids[i]);
        const std::string& text = *estimateField(typed, i);
        if (!text.empty()) require(headless::typeText(dialog, ids[i], text), "typing a field");
      }
      if (a.fields.tracking) require(headless::click(dialog, IDC_TRACKING), "clicking Tracking Error");
      if (a.showPsf) {
        require(headless::click(dialog, IDC_SHOW_PSF), "clicking Show PSF");
        const HostImage psf = host.findWindowTitled("PSFs");
        require(psf != 0, "finding the PSFs window");
        if (psf) out.psf = host.window(psf).pixels;
      }
      require(headless::click(dialog, IDOK), "clicking Ok");
    });
    require(entry.activate(image, host.mainWindow()) == 1, "activation status");
    headless::setDialogUser({});
    require(host.createdWindows().size() > before, "a result window");
    if (host.createdWindows().size() > before) out.result = host.window(host.createdWindows()[before]).pixels;
    for (int i = 0; i < 6; ++i) {
      const std::string& text = *estimateField(out.estimate, i);
      ok = ok && sendVector(fd, std::vector<char>(text.begin(), text.end()));
    }
    ok = ok && sendVector(fd, out.result) && sendVector(fd, out.psf);
  }
  close(fd);
  _exit(ok ? 0 : 4);
}

}  // namespace

std::vector<PluginOutput> runPluginSequence(const std::vector<Activation>& activations) {
  std::vector<PluginOutput> outputs;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outputs;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    runChild(activations, fds[1]);
  }
  close(fds[1]);
  for (std::size_t k = 0; k < activations.size(); ++k) {
    PluginOutput out;
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      std::vector<char> text;
      ok = receiveVector(fds[0], text);
      *estimateField(out.estimate, i) = std::string(text.begin(), text.end());
    }
    ok = ok && receiveVector(fds[0], out.result) && receiveVector(fds[0], out.psf);
    if (!ok) break;
    outputs.push_back(std::move(out));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reference run failed";
  EXPECT_EQ(outputs.size(), activations.size());
  outputs.resize(activations.size());
  return outputs;
}

PluginOutput runPluginInProcess(const std::vector<float>& pixels, int width, int height, const Fields& fields,
                                bool showPsf) {
  return runPluginSequence({Activation{pixels, width, height, fields, showPsf}})[0];
}

}  // namespace clitest
