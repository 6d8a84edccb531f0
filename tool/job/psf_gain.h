// PSF fields whose blur the plug-in's float arithmetic cannot carry. The engine's tile
// kernels need not sum to 1 (a rotated kernel sampled on its 9 x 9 taps gains or loses
// weight), and the blur applies one kernel pass after pass: with a minor radius far above
// the major ones, or an optical centre far outside the image, the passes are many and
// each one's gain compounds, past what a float holds. Every value the plug-in blurs is at
// least 1 (it lifts the observed image by 1), so a blur that takes a plane of ones past
// the largest float (2^128) overflows whatever the image; one that shrinks it below
// 2^-128 makes the quotient of the observed image by the blurred estimate, at least 1
// over that, overflow. Either ends with a result of infinite pixels after the whole run;
// refused before it instead, once the fields and the image's size are known.
#pragma once

#include <string>

#include "psffit/engine_psf.h"
#include "tool/job/plugin_run.h"
#include "tool/job/wording.h"

namespace cli {

// Why the plug-in cannot run the PSF fields `values` (what `given` typed over `shown`,
// `shownFrom` saying where the others came from: "from the fit") on a width x height
// image, in the front end's words; "" when it can.
std::string psfGainProblem(int width, int height, psffit::Model model, const DialogFields& given,
                           const psffit::FieldValues& values, const std::string& shownFrom, const Wording& words);

// For a result that came out with infinite pixels all the same (below the bound, a gain
// far from 1 still compounds with the image's own values and the iterations): what the
// blur of these fields does to a plane of ones, where it is beyond 2^64 either way, as a
// sentence to add to the failure; "" otherwise.
std::string psfGainNote(int width, int height, psffit::Model model, const psffit::FieldValues& values);

}  // namespace cli
