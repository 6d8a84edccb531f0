// The library's face towards the host: the entry point, the three exports and the
// wrapper through which every command reaches the host.
#include <cstdio>
#include <cstring>

#include "base/plugin_state.h"
#include "base/window_titles.h"
#include "image/plane.h"
#include "image/thread_pool.h"
#include "plugin/plugin.h"
#include "plugin/shell.h"
#include "resources/resource_ids.h"

#ifndef _WIN32
#include "resources/deconvolution_dialog.h"
#endif

namespace {

constexpr char PLUGIN_NAME[] = "Deconvolution";
constexpr char PLUGIN_DESCRIPTION[] = "Richardson-Lucy deconvolution.";

// The host answered the pixel query but what it delivered cannot be worked on; the
// user hears why, and the activation ends before the dialog.
bool imageUsable(HWND parentWindow) {
  char text[160];
  if (!plugin.hostPixels) {
    std::snprintf(text, sizeof text, "The host delivered no pixels for this image.");
  } else if (plugin.width <= 0 || plugin.height <= 0) {
    std::snprintf(text, sizeof text, "The image has no pixels to work on (%d x %d).",
                  static_cast<int>(plugin.width), static_cast<int>(plugin.height));
  } else {
    Plane trial = allocPlane();
    if (trial) {
      freePlane(trial);
      return true;
    }
    std::snprintf(text, sizeof text, "The image is too large to process (%d x %d pixels).",
                  static_cast<int>(plugin.width), static_cast<int>(plugin.height));
  }
  MessageBoxA(parentWindow, text, MESSAGE_CAPTION, MB_OK | MB_ICONERROR);
  return false;
}

}  // namespace

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
#else
BOOL DllMain(HINSTANCE instance, std::uint32_t reason, void*) {
#endif
  if (reason == DLL_PROCESS_ATTACH) plugin.moduleInstance = instance;
  return TRUE;
}

#ifndef _WIN32
namespace {
// The native module: its one dialog template is the table the headless layer reads.
HeadlessModule pluginModule{"deconvolution", findPluginDialog};

// Stands in for the loader's process-attach call. plugin is constant-initialised, so
// it is ready before any constructor runs.
struct ProcessAttach {
  ProcessAttach() { DllMain(&pluginModule, DLL_PROCESS_ATTACH, nullptr); }
} processAttach;
}  // namespace
#endif

PI_EXPORT std::int32_t WINAPI pi_initialize(HostCallback callback, char* nameBuffer,
                                            char* descriptionBuffer, HWND mainWindow) {
  if (nameBuffer) std::memcpy(nameBuffer, PLUGIN_NAME, sizeof PLUGIN_NAME);
  if (descriptionBuffer) std::memcpy(descriptionBuffer, PLUGIN_DESCRIPTION, sizeof PLUGIN_DESCRIPTION);
  plugin.hostCallback = callback;
  // 24 of the 25 bytes are offered, so the title always ends in a NUL and a longer
  // title, cut to 23 characters, cannot match.
  std::memset(plugin.hostWindowTitle, 0, sizeof plugin.hostWindowTitle);
  SendMessageA(mainWindow, WM_GETTEXT, 24, reinterpret_cast<LPARAM>(plugin.hostWindowTitle));
  plugin.editionFlag = std::strcmp(plugin.hostWindowTitle, EDITION_TITLE) == 0 ? 1 : 0;
  return 1;
}

PI_EXPORT std::int32_t WINAPI pi_activate(HostImage image, HWND parentWindow) {
  if (!plugin.hostCallback) return 0;
  // The pixel and size queries always go out unoffset, whatever the host edition.
  HostWord status = plugin.hostCallback(HOST_GET_PIXELS, image,
                                        reinterpret_cast<HostWord>(&plugin.hostPixels), 0);
  if (status != 1 && status != 2) return static_cast<std::int32_t>(status);
  plugin.hostCallback(HOST_GET_SIZE, image, reinterpret_cast<HostWord>(&plugin.width),
                      reinterpret_cast<HostWord>(&plugin.height));
  plugin.hostTitle = reinterpret_cast<const char*>(callHost(HOST_GET_TITLE, image, 0, 0));
  if (!plugin.hostTitle) plugin.hostTitle = "";
  if (!imageUsable(parentWindow)) return 0;
  plugin.psfModel = ComaFieldCurvature;
  const INT_PTR result = DialogBoxParamA(plugin.moduleInstance, MAKEINTRESOURCEA(IDD_DECONVOLUTION),
                                         parentWindow, deconvolutionDialogProc, 0);
#ifdef _WIN32
  // The host may unload the library as soon as this returns, and it owes us no threads
  // between its calls: the workers of the run end here, while they still can be joined.
  stopWorkers();
#endif
  return static_cast<std::int32_t>(result);
}

PI_EXPORT void WINAPI pi_finalize(std::int32_t) {}

#ifndef _WIN32
PI_EXPORT void pi_native_reset_state() { plugin.starTable = StarTable{}; }
PI_EXPORT void pi_native_release_planes() { releaseWorkingPlanes(); }
#endif

HostWord callHost(std::int32_t command, HostWord operand1, HostWord operand2, HostWord operand3) {
  if (!plugin.hostCallback) return 0;
  if (plugin.editionFlag) command += EDITION_COMMAND_OFFSET;
  return plugin.hostCallback(command, operand1, operand2, operand3);
}
