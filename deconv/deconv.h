// The deconvolution subsystem: estimating the PSF from the image's stars, the
// Richardson-Lucy run and the PSF preview. Each works on plugin state and the dialog.
#pragma once

#include "platform/ui.h"

// Erodes, picks stars, measures and fits them, and fills the five PSF fields.
void estimatePsf(HWND dialog);

// The noise level of observed: the median of 5 x 5 standard deviations on a 30-pixel grid.
float estimateNoise(const float* observed);

// Runs the iterations of the Ok command, showing each in the result window.
void runDeconvolution(HWND dialog);

// Renders the model PSF at every star into the "PSFs" window.
void showPsfPreview(HWND dialog);
