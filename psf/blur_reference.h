// The plain blur pass, which defines what every other pass must give bit for bit.
#pragma once

#include "psf/blur_plan.h"

// One pass over the whole plane, the plain way: per pixel the 81 terms with j outer and
// i inner, clamped reads, the sum rounded to float after every term. out != in.
void blurPassReference(const float* in, float* out, const BlurPlan& plan);
