/*
 * Judges an existing output in a child process and brings the verdict back as text. The child runs
 * problemOf, which rules out what is not a regular, non-empty file and then has the FITS or TIFF
 * content read. It sends the problem's length and then its words through a pipe, with an empty
 * text meaning a complete file. The parent believes that text only if it arrived whole and the
 * child exited with 0.
 */
#include "tool/output/complete_output.h"

#include <fitsio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>

#include "tool/input/child_process.h"
#include "tool/input/file_format.h"
#include "tool/input/pipe_io.h"
#include "tool/input/read_image.h"

namespace cli {

namespace {

// Every HDU's header read and its data (with a table's heap) within the file; the
// checksums verified where they are there.
std::string fitsProblem(const std::string& path, long long size) {
  int status = 0;
  fitsfile* f = nullptr;
  // The diskfile variant takes the path literally, so brackets in a file's name are not parsed as
  // cfitsio's extended syntax.
  if (fits_open_diskfile(&f, path.c_str(), READONLY, &status)) return "its FITS header cannot be read";
  int count = 0;
  fits_get_num_hdus(f, &count, &status);
  std::string problem;
  for (int i = 1; i <= count && !status && problem.empty(); ++i) {
    fits_movabs_hdu(f, i, nullptr, &status);
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(f, &head, &data, &end, &status);
    // cfitsio counts HDUs from 1 and the messages from 0, so the primary is HDU 0.
    if (!status && end > size) problem = "it is truncated (HDU " + std::to_string(i - 1) + " ends beyond the file)";
    int dataOk = 0, hduOk = 0;
    // A result of -1 is a wrong sum and 0 a missing keyword, so a file without checksums passes.
    if (!status && problem.empty() && fits_verify_chksum(f, &dataOk, &hduOk, &status) == 0 && (dataOk < 0 || hduOk < 0))
      problem = "the checksums of HDU " + std::to_string(i - 1) + " do not verify";
  }
  // Closing gets its own status, so the loop's error is still there to be tested below.
  int closeStatus = 0;
  fits_close_file(f, &closeStatus);
  if (problem.empty() && status) problem = "its HDUs cannot be read";
  return problem;
}

std::string problemOf(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself and stat at its target; failing only the second means the link
  // dangles.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0)
    return "a symbolic link that leads nowhere";
  if (stat(path.c_str(), &st) != 0) return "it cannot be looked at";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size == 0) return "it is empty";
  switch (sniffFormat(path)) {
    case FileFormat::Fits:
      return fitsProblem(path, static_cast<long long>(st.st_size));
    case FileFormat::Tiff: {
      Image image;
      Failure failure;
      return readImageInProcess(path, "", image, failure) ? "" : "its image does not read whole";
    }
    default:
      return "it is not a FITS or TIFF file";
  }
}

}  // namespace

bool completeOutput(const std::string& path, std::string& why) {
  const auto work = [&](int toParent) {
    const std::string problem = problemOf(path);
    const std::uint32_t length = static_cast<std::uint32_t>(problem.size());
    return writeAll(toParent, &length, sizeof length) && writeAll(toParent, problem.data(), problem.size()) ? 0 : 1;
  };
  Child child;
  std::string error;
  if (!startChild("checking an output", 0, work, child, error)) {
    why = error;
    return false;
  }
  std::uint32_t length = 0;
  // The limit keeps a garbled length from sizing the string below.
  bool received = readAll(child.fromChild, &length, sizeof length) && length < 4096;
  std::string problem(received ? length : 0, '\0');
  received = received && readAll(child.fromChild, problem.data(), length);
  // The child is finished before any verdict, also when reading from it failed.
  const int status = finishChild(child);
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "it is damaged: reading it failed inside the image library";
    return false;
  }
  why = problem;
  return problem.empty();
}

}  // namespace cli
