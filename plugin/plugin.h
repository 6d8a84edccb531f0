// The plug-in's exported interface: the three operations a host calls, by name.
//
// Windows: stdcall, exported undecorated through deconvolution.def. Native: plain C
// symbols of the shared library, the only ones it exports.
#pragma once

#include <cstdint>

#include "base/host.h"

#ifdef _WIN32
#define PI_EXPORT extern "C"
#else
#define PI_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Registers the plug-in: copies "Deconvolution" into nameBuffer (14 bytes) and
// "Richardson-Lucy deconvolution." into descriptionBuffer (31 bytes), keeps the callback
// and decides from the main window's title whether host commands are offset. Returns 1.
PI_EXPORT std::int32_t WINAPI pi_initialize(HostCallback callback, char* nameBuffer,
                                            char* descriptionBuffer, HWND mainWindow);

// Runs the plug-in on one image: returns 1 after Ok, 2 after Cancel, the host's status
// when HOST_GET_PIXELS answers neither 1 nor 2, or the dialog service's failure value;
// 0, after telling the user, when the host's pixels or size cannot be worked on.
PI_EXPORT std::int32_t WINAPI pi_activate(HostImage image, HWND parentWindow);

// Does nothing.
PI_EXPORT void WINAPI pi_finalize(std::int32_t reserved);

#ifndef _WIN32
// The native library only (the DLL exports the three operations alone; a host unloads
// and loads it again for this): puts back what one activation leaves for the next that a
// freshly loaded library does not have, the star table, for a host that runs unrelated
// images one after another in one process and must not have one image's stars in
// another's estimate. Registration and the worker threads stay.
PI_EXPORT void pi_native_reset_state();
using PiNativeResetStateFn = void (*)();
// The native library only: gives back the working planes that an activation leaves for
// the next dialog start to release (all seven after Cancel, three after a run), for a
// host that keeps working in the same process once the activation is over. The next
// start makes its planes afresh either way; the star table and the PSFs window stay.
PI_EXPORT void pi_native_release_planes();
using PiNativeReleasePlanesFn = void (*)();
#endif

// Function pointer types for hosts that load the library at run time.
using PiInitializeFn = std::int32_t(WINAPI*)(HostCallback, char*, char*, HWND);
using PiActivateFn = std::int32_t(WINAPI*)(HostImage, HWND);
using PiFinalizeFn = void(WINAPI*)(std::int32_t);
