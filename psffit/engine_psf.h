// The PSF the plug-in's engine applies for a set of dialog fields, measured from the
// engine's own tile kernels. This is the only place where psffit reaches into the
// engine (psf/); the rest of the library sees covariances.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace psffit {

enum class Model { Coma, Tracking };

// The five PSF fields of the dialog: radii in pixels (standard deviations), the
// optical centre as the dialog's unsigned integers.
struct FieldValues {
  double minorRadius = 0;
  double majorCenter = 0;
  double majorCorner = 0;
  std::int64_t centerX = 0;
  std::int64_t centerY = 0;
};

// Second moments of a PSF, in pixels squared.
struct Covariance {
  double xx = 0, xy = 0, yy = 0;
};

// Principal widths (standard deviations) and the direction of the long axis, in radians
// from the x axis, in (-pi/2, pi/2].
struct Widths {
  double major = 0, minor = 0, angle = 0;
};
Widths principalWidths(const Covariance& c);
// The standard deviation along the unit direction (ux, uy).
double widthAlong(const Covariance& c, double ux, double uy);

// The radius texts the tool types into the dialog for a fitted value; three decimals.
std::string radiusText(double radius);

// The engine for one image geometry and model. Each call plans the blur the way the
// plug-in does for the fields (passes, tile kernels) and reads the moments of the
// kernel of the tile a point falls in: N passes of one normalised kernel have N times
// its covariance, since covariances add under convolution.
class EnginePsf {
 public:
  EnginePsf(int width, int height, Model model);
  ~EnginePsf();
  EnginePsf(const EnginePsf&) = delete;
  EnginePsf& operator=(const EnginePsf&) = delete;

  // The covariance at each (x, y) for the fields as floats, as parsing their texts would
  // give them.
  std::vector<Covariance> covariances(const FieldValues& fields, const std::vector<double>& xs,
                                      const std::vector<double>& ys);
  // The number of passes the blur makes for these fields.
  int passes(const FieldValues& fields);

  // How far the blur for these fields scales a plane of ones: its tile kernels need not
  // sum to 1, and their sums compound over the passes.
  struct Gain {
    int passes = 0;
    // log2 of the largest and of the smallest magnitude in the blurred plane of ones.
    // Where the tile kernels alone bound them within 2^-64 to 2^64 (or the memory for a
    // measure is short), these are the bounds and measured is false; otherwise they are
    // measured on the engine's own passes. The measure holds magnitudes down to 2^-149
    // of its largest: where a pixel comes out 0, smallest is that, above the pixel's own.
    double largest = 0, smallest = 0;
    bool measured = false;
  };
  Gain gain(const FieldValues& fields);

  // The engine's blur of an image that is 0 but for 1 at (x, y): the PSF as the plug-in
  // applies it there, whole, with the tile borders and edges it meets.
  std::vector<float> blurDelta(const FieldValues& fields, int x, int y);

 private:
  struct Plan;
  int width_, height_;
  Model model_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace psffit
