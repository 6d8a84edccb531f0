// What the plug-in estimated, as --estimate prints it: a table for people, or one line
// of JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "cli/image.h"
#include "cli/job.h"

namespace cli {

// file: the input as the user named it. The text ends with a newline.
std::string estimateReport(const std::string& file, const Image& image, const std::vector<PlaneOutcome>& planes,
                           bool json);

// A dialog text as a JSON number, or null when it is not one (such as "nan").
std::string jsonNumber(const std::string& text);
// A JSON string literal: quotes, backslashes and control characters escaped.
std::string jsonString(const std::string& text);

}  // namespace cli
