// The deconvolution subsystem: estimating the PSF from the image's stars, the
// Richardson-Lucy run and the PSF preview. Each works on plugin state and the dialog.
#pragma once

#include "platform/ui.h"

// Erodes, picks stars, measures and fits them, and fills the five PSF fields.
void estimatePsf(HWND dialog);

// Runs the iterations of the Ok command, showing each in the result window, then
// releases estimate, blurred, blurInput and work (left null). When memory runs out on
// the way it says so in a message box and stops there, releasing the same planes; the
// result window keeps what it showed last.
void runDeconvolution(HWND dialog);

// Renders the model PSF at every star into the "PSFs" window, which the first press
// creates and later presses reuse while the image size stays the same. When the host
// or the heap fails it, the press says so and draws nothing; the next one tries again.
void showPsfPreview(HWND dialog);
