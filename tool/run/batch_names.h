// The names of a batch, by the rules every front end keeps: where an input's output
// goes, and the checks that span the batch before anything runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

// The output a batch writes for input: OUTPUTDIR/STEM+SUFFIX.EXT, EXT being format
// ("fits", "tif", "fits.fz") or, where format is "", the input's own.
std::string batchOutputName(const std::string& input, const std::string& outputDir, const std::string& suffix,
                            const std::string& format);

// The PREFIX of an input's pictures (--report PREFIX): PREFIX itself where the run has one
// input, PREFIX-STEM for each input of several.
std::string picturePrefixFor(const std::string& prefix, const std::string& input, std::size_t inputs);
// The pictures drawn under a prefix: PREFIX-stars.png and PREFIX-widths.png, and
// PREFIX-compare.png where the run has a result (not an estimate).
std::vector<std::string> picturesOf(const std::string& prefix, bool estimate);

// No input given twice, no output that is an input, no two outputs that are one file,
// however each is spelt (fileIdentity). outputs: every file the jobs write, and the
// batch's own (its report). The first problem found; "" when there is none.
std::string batchNamesProblem(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

}  // namespace cli
