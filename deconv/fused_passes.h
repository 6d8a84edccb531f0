// The fast path's element-wise passes of the run, each a sequence of the plain run's
// whole-plane operations taken pixel by pixel in one visit.
#pragma once

// The preparation: the background raised by BACKGROUND_NOISE_FACTOR sigma, the observed
// image split around it into observed and negative, both lifted by 1, and the first
// estimate a copy of observed.
void prepareFused(float sigma);

// The estimate shown at the image's scale in resultPixels: the pending product with
// blurred first when multiply is set, then background added and negative subtracted and,
// when shiftBack is set, the shift undone again.
void showEstimateFused(bool multiply, bool shiftBack);
