// What HDUs a FITS file holds, for --hdu all and for CCDData's MASK and UNCERT
// extensions. Looked at in a child process, as the readers are, so that a damaged header
// fails as a message.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct HduInfo {
  int number = 0;      // 0 = primary
  bool image = false;  // an image of two axes or more, none of them empty
  long width = 0, height = 0, planes = 0;
  std::string extname;  // "" when the HDU has none
};

bool listFitsHdus(const std::string& path, std::vector<HduInfo>& hdus, std::string& error);

// The HDU named name among hdus, or null.
const HduInfo* findHdu(const std::vector<HduInfo>& hdus, const std::string& name);

}  // namespace cli
