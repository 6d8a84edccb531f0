// Native only: a dialog template as the headless dialog layer reads it from a module,
// the way a Windows module carries its resource section. The plug-in's resources
// describe their dialog with these types and need nothing else of the layer.
#pragma once

#ifndef _WIN32
#include <cstdint>

// Control styles that change what the headless controls do.
constexpr std::uint32_t WS_DISABLED = 0x08000000;
constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x00000001;
constexpr std::uint32_t BS_RADIOBUTTON = 0x00000004;
constexpr std::uint32_t ES_UPPERCASE = 0x0008;
constexpr std::uint32_t ES_NUMBER = 0x2000;

struct DialogControl {
  int id;
  const char* className;  // "button", "edit" or "static"
  const char* text;
  short x, y, width, height;  // dialog units
  std::uint32_t style;
};

struct DialogTemplate {
  std::uint32_t style;
  const char* caption;
  const char* fontName;
  int fontPointSize;
  short x, y, width, height;  // dialog units
  const DialogControl* controls;
  int controlCount;
};

struct HeadlessModule {
  const char* name;
  // The template for a resource id, or nullptr when the module has none.
  const DialogTemplate* (*findDialog)(int resourceId);
};
#endif
