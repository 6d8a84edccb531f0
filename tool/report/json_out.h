// The tool's JSON: documents are built as nlohmann::json by whoever knows their content
// (the estimate, the run report, lists of stars) and written here, checked, as UTF-8.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace cli {

// The layout of the run report and of --estimate --json, raised whenever a member
// changes meaning or shape; readers check it before anything else.
constexpr int kReportSchemaVersion = 3;

// True when text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool isValidUtf8(const std::string& text);

// text with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD, for showing.
std::string displayUtf8(const std::string& text);

// Sets object[key] to a file name. A POSIX name is bytes and JSON text is Unicode, so a
// name that is not valid UTF-8 cannot be given exactly as a string: it is given for
// showing (each stray byte as U+FFFD), and object[key + "_hex"] then holds its exact
// bytes as lower-case hexadecimal. The _hex member is absent for every other name.
void putFileName(nlohmann::json& object, const std::string& key, const std::string& name);

// The document as text: compact on one line when indent < 0, else pretty-printed; a
// newline at the end. Strings that are not valid UTF-8 (text from a damaged header,
// say) come out with U+FFFD in place of their stray bytes: the text is always UTF-8.
std::string jsonText(const nlohmann::json& value, int indent = -1);

// Writes jsonText(value, indent) to stream and flushes it. Returns false, with the
// reason in error, when any of it could not be written (a full disk, a closed pipe).
bool writeJson(std::FILE* stream, const nlohmann::json& value, std::string& error, int indent = -1);

// The same into a new file at path, which must not exist (it is created exclusively,
// never through a link planted there); written completely and closed, or an error.
bool writeJsonFile(const std::string& path, const nlohmann::json& value, std::string& error, int indent = 2);

}  // namespace cli
