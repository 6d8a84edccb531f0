// A host application for the native build of the plug-in, in-process.
//
// It keeps the host's image windows (pixels, size, title, how often each was
// refreshed), answers the plug-in's host commands, and logs every command it receives.
// Tests and the command-line tool run the plug-in through it, acting as the dialog's
// user with the headless dialog layer (platform/headless_ui.h).
//
// The callback is a plain function without user data, so one host is current at a
// time: the one most recently made current with makeCurrent().
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/host.h"
#include "plugin/plugin.h"

namespace host {

struct Window {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> pixels;
  std::string title;
  int refreshCount = 0;
  std::vector<std::string> titleHistory;  // every title set, in order
};

struct Command {
  std::int32_t command;  // as received, edition offset included
  HostWord operand1, operand2, operand3;
};

// The plug-in's three entry points, from a library loaded at run time or linked in, and
// the native library's state reset and plane release where it has them (null otherwise).
struct PluginEntryPoints {
  PiInitializeFn initialize = nullptr;
  PiActivateFn activate = nullptr;
  PiFinalizeFn finalize = nullptr;
  PiNativeResetStateFn resetState = nullptr;
  PiNativeReleasePlanesFn releasePlanes = nullptr;
};

// Loads a plug-in shared library; on failure the fields are null and error says why.
// The library stays loaded for the life of the process.
PluginEntryPoints loadPlugin(const std::string& path, std::string& error);

// Thrown by a hook to end the plug-in's run where it stands, as a user who stops a run
// would: the one exception the host lets through into the plug-in. The native build of
// the plug-in unwinds it (the DLL is never run by this host), and the planes the run
// leaves are released by the plug-in's next dialog start, as it releases a completed
// run's. Throw it only from the title of an iteration, which the plug-in sets between
// its passes, holding nothing that the next start does not release.
struct StopRun {};

class NativeHost {
 public:
  explicit NativeHost(std::string mainWindowTitle = "Native host");
  ~NativeHost();
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;

  void makeCurrent();
  HostCallback callback() const;  // valid while this host is current
  HWND mainWindow() const { return mainWindow_; }

  // A source image for the plug-in to work on. Handles start at 1.
  HostImage addImage(std::int32_t width, std::int32_t height, std::vector<float> pixels,
                     std::string title);
  Window& window(HostImage handle);
  bool hasWindow(HostImage handle) const;
  // Windows the plug-in created with HOST_NEW_IMAGE, in order of creation.
  const std::vector<HostImage>& createdWindows() const { return created_; }
  // The created window that holds a title, searching from the newest; 0 when none.
  HostImage findWindowTitled(const std::string& prefix) const;

  // The host does not throw into the plug-in: an exception raised while answering a
  // command (memory running short for a new window, a caller's hook failing) is kept,
  // the command is answered 0 as a refusal, and takeFault() hands the first one to the
  // caller after the plug-in has returned. StopRun alone goes through (see there).
  std::exception_ptr takeFault() { return std::exchange(fault_, nullptr); }

  const std::vector<Command>& log() const { return log_; }
  void clearLog() { log_.clear(); }

  // --- Behaviour, for tests of how the plug-in copes --------------------------------
  std::int32_t getPixelsStatus = 1;     // HOST_GET_PIXELS answer for a source image
  bool nullSourcePixels = false;        // deliver a null pointer for a source image
  bool failNewImage = false;            // HOST_NEW_IMAGE answers 0
  bool nullTitle = false;               // HOST_GET_TITLE answers a null pointer
  std::int32_t reportedWidth = -1;      // >= 0: HOST_GET_SIZE reports this width instead
  std::int32_t reportedHeight = -1;

  // Called on every HOST_SET_TITLE and HOST_REFRESH, after the host has handled it.
  std::function<void(HostImage, const std::string& title)> onSetTitle;
  std::function<void(HostImage)> onRefresh;

 private:
  HostWord handle(std::int32_t command, HostWord a, HostWord b, HostWord c);
  static HostWord WINAPI trampoline(std::int32_t command, HostWord a, HostWord b, HostWord c);

  HWND mainWindow_ = nullptr;
  bool edition_ = false;
  std::vector<std::unique_ptr<Window>> windows_;  // handle = index + 1
  std::vector<HostImage> created_;
  std::vector<Command> log_;
  std::exception_ptr fault_;
  static NativeHost* current_;
};

}  // namespace host
