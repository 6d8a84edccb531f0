/*
 * Lists a FITS file's HDUs by parsing it in a forked child, so that a crash inside cfitsio ends
 * the child and reaches the caller as an error. The child walks the HDUs and sends an HDU count,
 * an error text and one record per HDU through a pipe. The parent reads them in the same order,
 * reaps the child and lets its exit status decide whether the list stands.
 */
#include "cli/fits_layout.h"

#include <fitsio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cli/pipe_io.h"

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
  for (int i = 1; i <= count && !status; ++i) {
    HduInfo h;
    // cfitsio counts HDUs from 1; the list counts from 0, the primary.
    h.number = i - 1;
    int type = 0;
    fits_movabs_hdu(f, i, &type, &status);
    char name[FLEN_VALUE] = {};
    int missing = 0;
    // A missing EXTNAME sets only this local status; in the shared one it would end the loop and
    // fail the whole file.
    if (fits_read_key(f, TSTRING, "EXTNAME", name, nullptr, &missing) == 0) h.extname = name;
    int naxis = 0;
    long axes[3] = {0, 0, 1};
    // Two or three non-empty axes make an image: 300 x 200 gives 1 plane, 300 x 200 x 3 gives 3.
    // Other HDUs are listed too, so positions in the list still match HDU numbers.
    if (type == IMAGE_HDU && fits_get_img_dim(f, &naxis, &status) == 0 && naxis >= 2 && naxis <= 3 &&
        fits_get_img_size(f, 3, axes, &status) == 0 && axes[0] > 0 && axes[1] > 0 && (naxis < 3 || axes[2] > 0)) {
      h.image = true;
      h.width = axes[0];
      h.height = axes[1];
      h.planes = naxis == 3 ? axes[2] : 1;
    }
    hdus.push_back(h);
  }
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

// Sent as raw memory, padding included, which works because both ends are the same process image
// after fork. nameLength bytes of EXTNAME follow each record.
struct Wire {
  std::int32_t number, image;
  std::int64_t width, height, planes;
  std::uint32_t nameLength;
};

}  // namespace

bool listFitsHdus(const std::string& path, std::vector<HduInfo>& hdus, std::string& error) {
  hdus.clear();
  int channel[2];
  if (pipe(channel) != 0) {
    error = std::string("cannot start reading: ") + std::strerror(errno);
    return false;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    error = std::string("cannot start reading: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    close(channel[0]);
    // With default handling a fault kills the child by signal, which the parent sees as WIFEXITED
    // being false.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, SIG_DFL);
    std::vector<HduInfo> found;
    std::string why;
    const bool ok = listInProcess(path, found, why);
    const std::uint32_t n = ok ? static_cast<std::uint32_t>(found.size()) : 0;
    const std::uint32_t whyLength = static_cast<std::uint32_t>(why.size());
    bool sent = writeAll(channel[1], &n, sizeof n) && writeAll(channel[1], &whyLength, sizeof whyLength) &&
                writeAll(channel[1], why.data(), why.size());
    for (std::uint32_t i = 0; i < n && sent; ++i) {
      const HduInfo& h = found[i];
      const Wire w{h.number, h.image, h.width, h.height, h.planes, static_cast<std::uint32_t>(h.extname.size())};
      sent = writeAll(channel[1], &w, sizeof w) && writeAll(channel[1], h.extname.data(), h.extname.size());
    }
    close(channel[1]);
    _exit(ok && sent ? 0 : 1);
  }
  // While the parent held its own write end, a dead child would never show as end of file and the
  // reads would block.
  close(channel[1]);
  std::uint32_t n = 0, whyLength = 0;
  bool received = readAll(channel[0], &n, sizeof n) && readAll(channel[0], &whyLength, sizeof whyLength) &&
                  whyLength < 4096 && n < 100000;
  if (received) {
    error.resize(whyLength);
    received = readAll(channel[0], error.data(), whyLength);
  }
  for (std::uint32_t i = 0; i < n && received; ++i) {
    Wire w{};
    received = readAll(channel[0], &w, sizeof w) && w.nameLength <= 80;
    if (!received) break;
    HduInfo h{w.number, w.image != 0, static_cast<long>(w.width), static_cast<long>(w.height),
              static_cast<long>(w.planes), std::string(w.nameLength, '\0')};
    received = readAll(channel[0], h.extname.data(), w.nameLength);
    hdus.push_back(h);
  }
  // Closed before waiting: if the parent stopped reading early, a child still writing now fails
  // instead of blocking on a full pipe, so waitpid can return.
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal, or a clean exit with an incomplete stream, counts as damage; exit status 1
  // keeps the child's own message.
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

// Ignores letter case and returns the first of several equal names. The pointer refers into hdus
// and is valid only while that vector is unchanged.
const HduInfo* findHdu(const std::vector<HduInfo>& hdus, const std::string& name) {
  for (const HduInfo& h : hdus)
    if (strcasecmp(h.extname.c_str(), name.c_str()) == 0) return &h;
  return nullptr;
}

}  // namespace cli
