// Inside the plug-in shell: the wrapper every subsystem uses to reach the host, the
// library entry point and the parameters dialog's procedure.
#pragma once

#include <cstdint>

#include "platform/ui.h"
#include "plugin/host.h"

// The host main window's title by which the edition host is recognised; its commands
// are numbered EDITION_COMMAND_OFFSET higher.
constexpr char EDITION_TITLE[] = "QKV Nebrosat Light";
constexpr std::int32_t EDITION_COMMAND_OFFSET = 32;

// Sends one command to the host, offset for the edition host, and returns the host's
// answer unchanged. Without a callback (no pi_initialize yet) it sends nothing and
// answers 0.
HostWord callHost(std::int32_t command, HostWord operand1, HostWord operand2, HostWord operand3);

// Stores the module instance on process attach; returns 1 for every reason. Natively
// there is no loader to call it: a static constructor of the library does, with the
// module that carries the native dialog template.
#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
#else
BOOL DllMain(HINSTANCE instance, std::uint32_t reason, void* reserved);
#endif

// The procedure of the parameters dialog (IDD_DECONVOLUTION).
INT_PTR CALLBACK deconvolutionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
