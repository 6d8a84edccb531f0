/*
 * Checks text for UTF-8, serialises JSON and writes it to a stream or a new file. One sequence
 * decoder serves both the validity test and the repair for display, so the two agree on which
 * bytes are stray. Both writers get their bytes from jsonText and report failure through a bool
 * and an error string, which is set only on failure.
 */
#include "tool/report/json_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool/input/pipe_io.h"
#include "tool/output/output_files.h"

namespace cli {

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t sequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  // Only four lead bytes narrow this range. E0 80 80, for example, fails because E0 needs a second
  // byte of at least A0.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Left over are the continuation bytes 80..BF, C0 and C1, which could only start overlong
    // forms, and F5 upwards, past the last code point.
    return 0;
  }
  // Must come before the reads below: a sequence cut short by the end of the text is malformed.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

bool isValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string displayUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so that good text right after a stray byte survives: E2 followed by
      // "A" gives U+FFFD and then "A".
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void putFileName(nlohmann::json& object, const std::string& key, const std::string& name) {
  if (isValidUtf8(name)) {
    object[key] = name;
    return;
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(name.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into digits. Byte
  // E9 becomes "e9".
  for (unsigned char c : name) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  object[key] = displayUtf8(name);
  object[key + "_hex"] = hex;
}

std::string jsonText(const nlohmann::json& value, int indent) {
  // With the default handler dump throws on invalid UTF-8. The false leaves non-ASCII characters
  // as they are instead of escaping them.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool writeJson(std::FILE* stream, const nlohmann::json& value, std::string& error, int indent) {
  const std::string text = jsonText(value, indent);
  // Cleared so that an old errno is not reported as the reason for this failure.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // fwrite may only have filled the buffer, so a full disk can first show in the flush.
  if (!written || std::fflush(stream) != 0 || std::ferror(stream)) {
    error = std::string("cannot write the JSON: ") + (errno ? std::strerror(errno) : "write error");
    return false;
  }
  return true;
}

bool writeJsonFile(const std::string& path, const nlohmann::json& value, std::string& error, int indent) {
  const int fd = createReserved(path);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const std::string text = jsonText(value, indent);
  const bool written = writeAll(fd, text.data(), text.size());
  // Saved because close may overwrite it.
  const int writeErrno = errno;
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  if (close(fd) != 0 || !written) {
    error = std::string("cannot write the JSON: ") + std::strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

}  // namespace cli
