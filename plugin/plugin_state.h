// The plug-in's one process-wide state record. Defined once, in plugin_state.cpp; every
// subsystem reads and writes its fields directly.
#pragma once

#include <cstdint>

#include "image/filters.h"
#include "image/plane.h"
#include "platform/ui.h"
#include "plugin/host.h"
#include "psf/psf.h"

constexpr int STAR_BOX_SIDE = 17;

struct PluginState {
  HINSTANCE moduleInstance;       // the library's own module, holder of dialog template 101
  HostCallback hostCallback;      // the host's service function, from pi_initialize
  std::int16_t editionFlag;       // 1 when the host main window's title is the edition title
  char hostWindowTitle[25];       // the host main window's title, NUL-terminated

  std::int32_t width;             // geometry of the current image; every Plane has it
  std::int32_t height;
  float* hostPixels;              // the current host image's pixels (host-owned, only read)
  const char* hostTitle;          // the current host image's title (host-owned)

  PsfModel psfModel;              // blur model chosen with the radio buttons

  HostImage resultWindow;         // window showing the original, the progress and the result
  float* resultPixels;            // its pixel buffer (host-owned)
  HostImage psfWindow;            // the "PSFs" preview window, 0 until the first Show PSF
  float* psfPixels;               // its pixel buffer (host-owned)
  Plane psfCanvas;                // delta image of the preview
  std::int32_t psfWidth;          // geometry psfWindow, psfPixels and psfCanvas were made for
  std::int32_t psfHeight;

  Plane estimate;                 // working planes, allocated at every dialog start
  Plane blurred;
  Plane blurInput;
  Plane work;
  Plane negative;
  Plane observed;
  Plane background;

  float minorVariance;            // the three float fields of PsfParams
  float majorRootAtCenter;
  float majorRootSlope;

  StarTable starTable;            // picked stars, kept across activations
  float starBox[STAR_BOX_SIDE][STAR_BOX_SIDE];  // profile box of one star, [x][y]
};

extern PluginState plugin;
