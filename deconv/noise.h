// The noise level of the observed image, which raises the background before the run.
#pragma once

// The median of the 5 x 5 window deviations on a 30-pixel grid, or false when the samples
// cannot be allocated. An image under 16 pixels wide or high has no grid point and no
// measurable noise: sigma is 0 then, which leaves the background as the erosion found it.
bool measureNoise(const float* observed, float& sigma);

// The same level, 0 when the samples cannot be allocated.
float estimateNoise(const float* observed);
