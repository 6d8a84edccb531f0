// The fast erosion: the same bits as minFilter3x3, four pixels at a time, bands of rows
// spread over the thread pool.
#pragma once

// minFilter3x3 takes it unless the plain path is switched on (image/fast_path.h).
// minFilter3x3 (src and dst differ), with the grid of width x height. Every pixel takes
// its neighbours in the plain loop's order, rows outer, so that among equal values
// (+0 and -0) the same one wins, and a NaN is passed over the same way: MINPS keeps its
// second operand unless the first is smaller, exactly `if (v < m) m = v`.
void minFilter3x3Fast(const float* src, float* dst, int width, int height);
