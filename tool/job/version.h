// The tool's version as its outputs say it (HISTORY, the report, --version): the
// project's, which the build defines; the one fallback for a build that does not.
#pragma once

#ifndef DECONV_VERSION
#define DECONV_VERSION "0.0.0"
#endif
