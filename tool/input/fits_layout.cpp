/*
 * Lists the HDUs of a FITS file while keeping cfitsio's parsing in a child process. The child runs
 * listInProcess and writes to the pipe a count, the length of an error text, the text itself, then
 * for each HDU a Wire record followed by its name. listFitsHdus reads these back in the same
 * order, so both halves must change together, and the child's exit status decides whether the list
 * is kept.
 */
#include "tool/input/fits_layout.h"

#include <fitsio.h>
#include <sys/wait.h>

#include <cstdint>
#include <strings.h>

#include "tool/input/child_process.h"
#include "tool/input/pipe_io.h"

namespace cli {

namespace {

bool listInProcess(const std::string& path, std::vector<HduInfo>& hdus, std::string& error) {
  int status = 0;
  fitsfile* f = nullptr;
  if (fits_open_diskfile(&f, path.c_str(), READONLY, &status)) {
    error = "cannot read the FITS file's HDUs";
    return false;
  }
  int count = 0;
  fits_get_num_hdus(f, &count, &status);
  // cfitsio calls do nothing once status is set, so the first error ends the loop and is reported
  // after the file is closed.
  for (int i = 1; i <= count && !status; ++i) {
    HduInfo h;
    // cfitsio counts HDUs from 1 and HduInfo from 0, so the primary HDU, i = 1, gets number 0.
    h.number = i - 1;
    int type = 0;
    fits_movabs_hdu(f, i, &type, &status);
    char name[FLEN_VALUE] = {};
    // An absent EXTNAME is normal; its own status keeps it from ending the loop as an error.
    int missing = 0;
    if (fits_read_key(f, TSTRING, "EXTNAME", name, nullptr, &missing) == 0) h.extname = name;
    int naxis = 0;
    long axes[3] = {0, 0, 1};
    if (type == IMAGE_HDU && fits_get_img_dim(f, &naxis, &status) == 0 && naxis >= 2 && naxis <= 3 &&
        fits_get_img_size(f, 3, axes, &status) == 0 && axes[0] > 0 && axes[1] > 0 && (naxis < 3 || axes[2] > 0)) {
      h.image = true;
      h.width = axes[0];
      h.height = axes[1];
      h.planes = naxis == 3 ? axes[2] : 1;
    }
    hdus.push_back(h);
  }
  // Closing has its own status, so that an earlier error stays in status for the message.
  int closeStatus = 0;
  fits_close_file(f, &closeStatus);
  if (status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    error = std::string("cannot read the FITS file's HDUs: ") + text;
    return false;
  }
  return true;
}

struct Wire {
  std::int32_t number, image;
  std::int64_t width, height, planes;
  std::uint32_t nameLength;
};

}  // namespace

bool listFitsHdus(const std::string& path, std::vector<HduInfo>& hdus, std::string& error) {
  hdus.clear();
  const auto work = [&](int toParent) {
    std::vector<HduInfo> found;
    std::string why;
    const bool ok = listInProcess(path, found, why);
    // A failed listing sends a count of 0, so only the error text follows.
    const std::uint32_t n = ok ? static_cast<std::uint32_t>(found.size()) : 0;
    const std::uint32_t whyLength = static_cast<std::uint32_t>(why.size());
    bool sent = writeAll(toParent, &n, sizeof n) && writeAll(toParent, &whyLength, sizeof whyLength) &&
                writeAll(toParent, why.data(), why.size());
    for (std::uint32_t i = 0; i < n && sent; ++i) {
      const HduInfo& h = found[i];
      const Wire w{h.number, h.image, h.width, h.height, h.planes, static_cast<std::uint32_t>(h.extname.size())};
      sent = writeAll(toParent, &w, sizeof w) && writeAll(toParent, h.extname.data(), h.extname.size());
    }
    return ok && sent ? 0 : 1;
  };
  Child child;
  if (!startChild("reading", 0, work, child, error)) return false;
  const int fd = child.fromChild;
  std::uint32_t n = 0, whyLength = 0;
  // Both sizes are bounded before anything is allocated from them.
  bool received = readAll(fd, &n, sizeof n) && readAll(fd, &whyLength, sizeof whyLength) &&
                  whyLength < 4096 && n < 100000;
  if (received) {
    error.resize(whyLength);
    received = readAll(fd, error.data(), whyLength);
  }
  for (std::uint32_t i = 0; i < n && received; ++i) {
    Wire w{};
    received = readAll(fd, &w, sizeof w) && w.nameLength <= 80;
    if (!received) break;
    HduInfo h{w.number, w.image != 0, static_cast<long>(w.width), static_cast<long>(w.height),
              static_cast<long>(w.planes), std::string(w.nameLength, '\0')};
    received = readAll(fd, h.extname.data(), w.nameLength);
    hdus.push_back(h);
  }
  const int status = finishChild(child);
  // A child that fails by itself exits with 1 and has its own message; a signal, or a short stream
  // despite exit 0, is reported as damage.
  if (!WIFEXITED(status) || (!received && WEXITSTATUS(status) == 0)) {
    hdus.clear();
    error = "the file is damaged: reading it failed inside the image library";
    return false;
  }
  if (WEXITSTATUS(status) != 0) {
    hdus.clear();
    if (error.empty()) error = "cannot read the FITS file's HDUs";
    return false;
  }
  return true;
}

// The first match wins, ignoring case. The pointer leads into hdus, so it lasts only until that
// vector changes.
const HduInfo* findHdu(const std::vector<HduInfo>& hdus, const std::string& name) {
  for (const HduInfo& h : hdus)
    if (strcasecmp(h.extname.c_str(), name.c_str()) == 0) return &h;
  return nullptr;
}

}  // namespace cli
