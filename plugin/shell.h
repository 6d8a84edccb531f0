// Inside the plug-in shell: the library entry point and the parameters dialog's
// procedure. (callHost, which every subsystem uses to reach the host, is declared with
// the host interface in base/host.h.)
#pragma once

#include <cstdint>

#include "base/host.h"
#include "platform/ui.h"

// Stores the module instance on process attach; returns 1 for every reason. Natively
// there is no loader to call it: a static constructor of the library does, with the
// module that carries the native dialog template.
#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
#else
BOOL DllMain(HINSTANCE instance, std::uint32_t reason, void* reserved);
#endif

// The largest radius, in pixels, that Ok and Show PSF accept in a radius field: far
// above any real star image, and still a bounded run (a radius of 100 makes 5001 blur
// passes).
constexpr float MAX_PSF_RADIUS = 100.0f;
constexpr char PSF_RADIUS_TOO_LARGE[] = "Each radius must be a number of at most 100 pixels.";

// Why the dialog's radius fields cannot form a PSF, as told to the user, or nullptr
// when they can.
const char* psfFieldsProblem(HWND dialog);

// The procedure of the parameters dialog (IDD_DECONVOLUTION).
INT_PTR CALLBACK deconvolutionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
