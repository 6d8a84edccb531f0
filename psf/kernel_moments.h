// The second moments of one of the engine's tile kernels, for the tool's code that
// matches or corrects the engine's PSF (the fit, the restoration's own blur and its
// centre target). Nothing of the plug-in's own run reads it.
#pragma once

#include "psf/blur_plan.h"

// About the kernel's centroid, in pixels squared, for one pass, its weights normalised
// by their sum (which the kernel's own 9 x 9 taps need not make 1); a kernel summing to
// 0 gives no numbers.
struct KernelMoments {
  double sum = 0;
  double xx = 0, xy = 0, yy = 0;
};

inline KernelMoments kernelMoments(const TileKernel& k) {
  double s = 0, mx = 0, my = 0;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) {
      s += k.k[i][j];
      mx += k.k[i][j] * (i - 4);
      my += k.k[i][j] * (j - 4);
    }
  mx /= s;
  my /= s;
  KernelMoments m;
  m.sum = s;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) {
      const double dx = i - 4 - mx, dy = j - 4 - my;
      m.xx += k.k[i][j] * dx * dx;
      m.xy += k.k[i][j] * dx * dy;
      m.yy += k.k[i][j] * dy * dy;
    }
  m.xx /= s;
  m.xy /= s;
  m.yy /= s;
  return m;
}
