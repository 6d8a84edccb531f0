// Planes: width x height 32-bit floats, row-major, pixel (x, y) at x + y * width.
//
// A plane carries no size of its own: every operation here takes the geometry from
// plugin.width and plugin.height at the time of the call. Host pixel buffers have the
// same layout and are passed exactly like planes.
#pragma once

#include <cstdint>

#include "base/plugin_state.h"

// A new uninitialised plane of the current geometry from the general heap, or nullptr
// when the heap cannot supply it or its byte count does not fit 32 bits.
Plane allocPlane();
// The pixels of a plane of the current geometry: 0 for an empty or nonsensical grid.
std::int64_t planePixelCount();

// allocPlane with its pages backed at once, the system's clearing of them shared among
// the threads the program allows for that (populateLarge): for planes that are written
// whole right away, whose first touch on one thread would clear them at one core's speed.
// The pixels are as undefined as allocPlane's.
Plane allocBackedPlane();

// Releases a plane from allocPlane (nullptr is allowed).
void freePlane(Plane plane);

// A plane that one operation uses for a while and gives back, such as the blur's pass
// plane, twice an iteration. A large one given back is kept for the next taker of the
// same geometry: a fresh block of tens of megabytes costs the system a clear of every
// page as it is touched. Small ones come and go through allocPlane and freePlane. The
// kept plane goes with the working planes (releaseWorkingPlanes, releaseRunPlanes), and
// whenever allocPlane could not do without its memory.
Plane takeScratchPlane();
void giveBackScratchPlane(Plane plane);

// The record's seven working planes, in the order the dialog start makes them. Every
// start makes all seven; the first RUN_PLANE_COUNT are the run's own, which a completed
// or abandoned run releases, leaving observed, background and negative.
constexpr int WORKING_PLANE_COUNT = 7;
constexpr int RUN_PLANE_COUNT = 4;
extern Plane* const workingPlanes[WORKING_PLANE_COUNT];
// Release all seven, or the run's four; each is left null.
void releaseWorkingPlanes();
void releaseRunPlanes();

// dst[i] = src[i], bit for bit.
void copyPlane(const float* src, float* dst);
// a[i] = a[i] op b[i], single-precision IEEE results.
void addPlane(float* a, const float* b);
void subPlane(float* a, const float* b);
void mulPlane(float* a, const float* b);
void divPlane(float* a, const float* b);

// out[i] = a[i] - b[i]: copyPlane(a, out) then subPlane(out, b) in one visit (out is
// neither a nor b).
void differencePlanes(const float* a, const float* b, float* out);
// out[i] = a[i] / b[i]: copyPlane(a, out) then divPlane(out, b) in one visit.
void quotientPlanes(const float* a, const float* b, float* out);

// The pixel at (x, y) with the coordinates clamped into the grid, x first.
float getPixel(const float* plane, std::int32_t x, std::int32_t y);
// Stores value at (x, y) when it lies in the grid; otherwise does nothing.
void putPixel(float* plane, std::int32_t x, std::int32_t y, float value);
// The same two on a grid of width x height, for callers that carry their own geometry.
float getGridPixel(const float* plane, std::int32_t width, std::int32_t height, std::int32_t x,
                   std::int32_t y);
void putGridPixel(float* plane, std::int32_t width, std::int32_t height, std::int32_t x,
                  std::int32_t y, float value);
// Exchanges array[i] and array[j]; checks no bounds.
void swapFloats(float* array, std::int32_t i, std::int32_t j);
