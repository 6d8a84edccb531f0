/*
 * Builds the synthetic sample image and its HISTORY text, handing one set of dimensions to both
 * the image and the generator.
 */
#include "cli/sample_image.h"

#include "starfield/starfield.h"
#include "tool/job/version.h"


namespace cli {

Image sampleImage() {
  Image sample;
  sample.width = 256;
  sample.height = 256;
  sample.planes = 1;
  StarFieldOptions field;
  field.width = sample.width;
  field.height = sample.height;
  sample.pixels = makeStarField(field);
  sample.cards = {"OBJECT  = 'synthetic star field'", "COMMENT Stars widen and stretch radially towards the corners,",
                  "COMMENT over a sky with a gentle gradient and Gaussian noise."};
  return sample;
}

// DECONV_VERSION must be a string literal to join here; the seed is fixed text, not read from the
// options.
std::vector<std::string> sampleHistory() { return {"deconvolve " DECONV_VERSION ": synthetic sample, seed 1"}; }

}  // namespace cli
