// What the plug-in estimated, as --estimate prints it: a table for people, or one line
// of JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "tool/job/image.h"
#include "tool/job/job.h"
#include "tool/report/json_out.h"

namespace cli {

// file: the input as the user named it; warnings: the job's, which the JSON lists with
// their reasons (the text leaves them to stderr). The text ends with a newline.
std::string estimateReport(const std::string& file, const Image& image, const std::vector<PlaneOutcome>& planes,
                           bool json, const std::vector<Warning>& warnings = {});
// Warnings as JSON: [{"reason", "message"}].
nlohmann::json warningsJson(const std::vector<Warning>& warnings);

// The estimate as JSON: {"file", "width", "height", "planes": [{"minor_radius", ...}]}.
// Other facts about the estimate go in as members of their own.
nlohmann::json estimateJson(const std::string& file, const Image& image, const std::vector<PlaneOutcome>& planes);
// The fields of one plane as JSON numbers (null for a text that is not one, such as
// "nan"), and the model.
nlohmann::json fieldsJson(const FieldTexts& fields);
// A dialog text as a JSON number, or null when it is not one.
nlohmann::json fieldNumber(const std::string& text);

}  // namespace cli
