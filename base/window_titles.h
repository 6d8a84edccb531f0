// The texts the plug-in puts in window titles. A host driving the plug-in recognises its
// windows and follows its progress by them, so the plug-in, the tool and the hosts all
// take them from here.
#pragma once

constexpr char ORIGINAL_TITLE[] = "Orig Image";  // the result window at dialog start
constexpr char PSF_WINDOW_TITLE[] = "PSFs";      // the Show PSF window

// The two formats are macros so that they stay literals the compiler checks against
// their arguments.
#define DECONV_PROGRESS_PREFIX "Iteration "
#define DECONV_RESULT_MARK " Deconvolved ("
// Before each iteration: "Iteration i/n".
constexpr char PROGRESS_TITLE_PREFIX[] = DECONV_PROGRESS_PREFIX;
#define PROGRESS_TITLE_FORMAT DECONV_PROGRESS_PREFIX "%d/%d"
// At the end, after the image's title: " Deconvolved ( 10 Iters)".
constexpr char RESULT_TITLE_MARK[] = DECONV_RESULT_MARK;
#define RESULT_TITLE_SUFFIX_FORMAT DECONV_RESULT_MARK "%3d Iters)"

// The caption of every message box the plug-in shows.
constexpr char MESSAGE_CAPTION[] = "Deconvolution";
