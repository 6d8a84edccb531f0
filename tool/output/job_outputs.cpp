/*
 * Checks a job's output names before the work and writes its files after it. checkOutputs looks
 * for clashes and then tests each path; writeOutputs runs writeEveryOutput, which has each picture
 * written under a name reserved in one PendingFiles set and commits the set last. The list from
 * names() drives the checks, while the writing builds its preview names itself, so the two must
 * agree. A failure travels back as false, with badName holding the file in hand and the Failure
 * holding the reason.
 */
#include "tool/output/job_outputs.h"

#include <new>

#include "tool/input/file_format.h"
#include "tool/input/fits_file.h"
#include "tool/output/file_identity.h"
#include "tool/output/output_files.h"
#include "tool/output/png_file.h"
#include "tool/output/psf_mosaic.h"
#include "tool/output/stretch.h"
#include "tool/input/tiff_file.h"

namespace cli {

namespace {

// The format comes from finalName because tmp no longer ends in the extension: out.png is reserved
// as something like ./.out.png.part-4321-1. Only PNG uses stretch and bottomUp, and only FITS and
// TIFF take the history.
bool writeAs(const std::string& finalName, const std::string& tmp, const Image& image,
             const std::vector<std::string>& history, const Stretch& stretch, bool bottomUp, std::string& error) {
  switch (formatFromName(finalName)) {
    case FileFormat::Fits:
      return writeFits(tmp, image, history, error);
    case FileFormat::Tiff:
      return writeTiff(tmp, image, history, error);
    case FileFormat::Png:
      return writePng(tmp, image, stretch, bottomUp, error);
    default:
      error = "unknown output format";
      return false;
  }
}

bool writeEveryOutput(const Image& input, const JobResult& job, const JobOutputs& outputs, bool force,
                      std::string& badName, Failure& failure, const ResultWriter& writeResult) {
  // A writer's failure is the file's (a full disk, say); the commit's says its kind.
  failure.reason = Reason::WriteFailed;
  // The writers fill the message through this reference. The reason set above stays even when
  // everything succeeds, so the returned bool alone tells success.
  std::string& error = failure.message;
  // FITS rows run upwards; a preview shows them as a FITS viewer would.
  const bool bottomUp = input.format == FileFormat::Fits;
  // Its destructor discards whatever is uncommitted, so each early return below, and an exception
  // too, removes the temporary files.
  PendingFiles pending;
  auto write = [&](const std::string& name, const Image& picture, const std::vector<std::string>& lines,
                   const Stretch& stretch) {
    // Set before anything that can fail or throw, so that writeOutputs can still name the file
    // when memory runs out.
    badName = name;
    const std::string tmp = pending.reserve(name);
    return writeAs(name, tmp, picture, lines, stretch, bottomUp, error);
  };
  if (writeResult) {
    badName = outputs.result;
    if (!writeResult(pending.reserve(outputs.result), error)) return false;
  } else if (!write(outputs.result, job.result, job.history, Stretch{})) {
    return false;
  }
  if (outputs.wantPsf()) {
    std::vector<std::string> psfHistory = job.history;
    // The note becomes the second line, after the run's first, so job.history must hold at least
    // one line.
    psfHistory.insert(psfHistory.begin() + 1, "deconvolve: the PSF preview (\"PSFs\" window) of this run");
    // FITS and TIFF hold the window exactly; a picture shows its PSFs enlarged.
    const Image mosaic = psfMosaic(job.psf);
    // Each tile is scaled to its own peak: a gentler curve than the whole window's shows
    // the core's shape as well as the wings.
    Stretch mosaicStretch = peakStretch(mosaic);
    for (float& m : mosaicStretch.midtones) m = 0.15f;
    const bool psfPicture = formatFromName(outputs.psf) == FileFormat::Png;
    // The name is tested again because a preview prefix alone also leads here, with psf empty.
    if (!outputs.psf.empty() && !write(outputs.psf, psfPicture ? mosaic : job.psf, psfHistory,
                                       psfPicture ? mosaicStretch : peakStretch(job.psf)))
      return false;
    if (!outputs.previewPrefix.empty()) {
      const Stretch look = autoStretch(input);  // one stretch for both, so they compare
      if (!write(outputs.previewPrefix + "-input.png", input, {}, look) ||
          !write(outputs.previewPrefix + "-result.png", job.result, {}, look) ||
          !write(outputs.previewPrefix + "-psf.png", mosaic, {}, mosaicStretch))
        return false;
    }
  }
  return pending.commit(force, badName, failure);
}

}  // namespace

// With result a.fits, no psf and prefix p, this gives a.fits, p-input.png, p-result.png,
// p-psf.png. A suffix changed here must change in writeEveryOutput too, or a file is written
// unchecked.
std::vector<std::string> JobOutputs::names() const {
  std::vector<std::string> all{result};
  if (!psf.empty()) all.push_back(psf);
  if (!previewPrefix.empty())
    for (const char* what : {"-input.png", "-result.png", "-psf.png"}) all.push_back(previewPrefix + what);
  return all;
}

// Each name is compared with the input and then with the names before it, so of two clashing
// outputs badName is the later one.
Failure findClashes(const std::string& input, const JobOutputs& outputs, std::string& badName) {
  const std::vector<std::string> names = outputs.names();
  std::vector<std::string> ids;
  const std::string inputId = fileIdentity(input);
  for (std::size_t i = 0; i < names.size(); ++i) {
    badName = names[i];
    ids.push_back(fileIdentity(names[i]));
    if (ids[i] == inputId) return {Reason::Usage, "is the input file, which is never modified"};
    for (std::size_t j = 0; j < i; ++j)
      if (ids[i] == ids[j])
        return {Reason::Usage, names[i] == names[j] ? "named for two outputs"
                                                    : "is the same file as " + names[j] + ", named for two outputs"};
  }
  badName.clear();
  return {};
}

// Stops at the first problem. The commit tests for existing files again when force is off, since
// one may appear during the run.
Failure checkOutputs(const std::string& input, const JobOutputs& outputs, bool force, std::string& badName) {
  Failure problem = findClashes(input, outputs, badName);
  if (problem.reason != Reason::None) return problem;
  for (const std::string& name : outputs.names()) {
    problem = checkOutputPath(name, force);
    if (problem.reason != Reason::None) {
      badName = name;
      return problem;
    }
  }
  return {};
}

bool writeOutputs(const Image& input, const JobResult& job, const JobOutputs& outputs, bool force,
                  std::string& badName, Failure& error, const ResultWriter& writeResult) {
  // Covers an allocation that fails before the first file is begun.
  badName = outputs.result;
  try {
    return writeEveryOutput(input, job, outputs, force, badName, error, writeResult);
  } catch (const std::bad_alloc&) {
    // badName is the file being written; the pending files are already removed.
    error = {Reason::Memory, "memory ran short: not enough memory to write the file"};
    return false;
  }
}

}  // namespace cli
