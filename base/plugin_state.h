// The plug-in's one process-wide state record and the small types it holds. Defined
// once, in plugin_state.cpp; every subsystem reads and writes its fields directly. It
// depends on nothing above it, so a file that wants the geometry sees only this.
#pragma once

#include <cstdint>

#include "base/host.h"
#include "platform/ui.h"

// width x height 32-bit floats, row-major, pixel (x, y) at x + y * width; the geometry
// is the record's (image/plane.h has the operations).
using Plane = float*;

constexpr std::int32_t STAR_GRID = 10;    // cells per axis
constexpr std::int32_t STAR_COUNT = STAR_GRID * STAR_GRID;

// Entry k belongs to the cell in row k / 10 and column k % 10. Never cleared: an entry
// whose cell holds no positive pixel keeps what it held before.
struct StarTable {
  std::int32_t starX[STAR_COUNT];
  std::int32_t starY[STAR_COUNT];
};

enum PsfModel : std::int32_t {
  TrackingError = 0,       // major axis horizontal everywhere
  ComaFieldCurvature = 1,  // major axis along the line from the optical centre
};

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
