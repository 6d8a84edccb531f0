// What passes between the plug-in and the host application.
#pragma once

#include <cstdint>

#include "platform/ui.h"

// One operand or result of a host command. The host's interface is 32-bit; the
// operands also carry addresses (of a pixel pointer, of a title), so the native 64-bit
// build widens them to pointer size. On win32 this is exactly the 32-bit word.
using HostWord = std::intptr_t;

// Opaque handle of a host image window; only ever passed back to the host.
using HostImage = HostWord;

// The host's service function: command number, three operands, one result; the callee
// removes the arguments (stdcall) on Windows.
using HostCallback = HostWord(WINAPI*)(std::int32_t command, HostWord operand1, HostWord operand2,
                                       HostWord operand3);

// Host commands. Operands, in order, and what the plug-in relies on getting back:
constexpr std::int32_t HOST_GET_PIXELS = 0;   // image, float** out, 0     -> status (1 or 2 to go on)
constexpr std::int32_t HOST_GET_SIZE = 1;     // image, int32* width, int32* height
constexpr std::int32_t HOST_REFRESH = 2;      // window, 1, 1              -> window redrawn
constexpr std::int32_t HOST_NEW_IMAGE = 14;   // width, height, 0          -> HostImage of a new window
constexpr std::int32_t HOST_SET_TITLE = 18;   // window, const char*, 0    -> host copies the text
constexpr std::int32_t HOST_GET_TITLE = 19;   // image, 0, 0               -> const char* title

// The host main window's title by which the edition host is recognised; its commands
// are numbered EDITION_COMMAND_OFFSET higher.
constexpr char EDITION_TITLE[] = "QKV Nebrosat Light";
constexpr std::int32_t EDITION_COMMAND_OFFSET = 32;

// In the plug-in: sends one command to the host, offset for the edition host, and
// returns the host's answer unchanged. Without a callback (no pi_initialize yet) it
// sends nothing and answers 0. Defined by the shell (plugin/entry.cpp).
HostWord callHost(std::int32_t command, HostWord operand1, HostWord operand2, HostWord operand3);
