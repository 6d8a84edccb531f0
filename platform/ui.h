// The dialog and window services the plug-in calls, under their Windows names.
//
// On Windows this is the real user32 through <windows.h>. Natively these declarations
// are served by the headless dialog layer of this folder (headless_ui.cpp), which keeps
// controls with their texts, enabled and checked states in memory and lets a host
// program or a test act as the user (headless_ui.h). Only what the plug-in uses is here.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>

struct HeadlessWindow;
struct HeadlessModule;

using HWND = HeadlessWindow*;
using HINSTANCE = HeadlessModule*;
using BOOL = int;
using UINT = unsigned int;
using WORD = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using LPSTR = char*;
using LPCSTR = const char*;

#define WINAPI
#define CALLBACK
#define APIENTRY

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;

constexpr WORD BN_CLICKED = 0;
constexpr WORD BN_DOUBLECLICKED = 5;
constexpr WORD EN_CHANGE = 0x0300;

constexpr std::uint32_t DLL_PROCESS_DETACH = 0;
constexpr std::uint32_t DLL_PROCESS_ATTACH = 1;

inline WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16); }
// A resource id travels in the name pointer, as on Windows.
inline LPCSTR MAKEINTRESOURCEA(int id) { return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(id))); }

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR DialogBoxParamA(HINSTANCE module, LPCSTR templateName, HWND owner, DLGPROC dialogProc, LPARAM initParam);
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int maxCount);
BOOL EnableWindow(HWND window, BOOL enable);
BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
#endif
