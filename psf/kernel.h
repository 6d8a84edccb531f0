// The nine-tap binomial kernel of a given variance.
#pragma once

// Tap w[i] weighs the offset i - 4; w[8 - i] is always the same float as w[i].
struct KernelWeights {
  float w[9];
};

// Fills all nine taps with the kernel of variance x (pixels squared): a linear blend of
// the anchors of variance 0, 0.5, 1, 1.5 and 2, continued linearly beyond them.
void fillKernelWeights(KernelWeights& weights, float x);
