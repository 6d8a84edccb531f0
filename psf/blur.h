// The spatially varying blur that applies the model PSF to a plane.
#pragma once

#include "psf/params.h"

// dst = the model PSF applied to src (dst may be src). Returns false, with dst
// untouched, when its temporary plane cannot be allocated.
bool blurWithPsf(const float* src, float* dst, const PsfParams& params);
