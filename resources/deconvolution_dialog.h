// Native only: the plug-in's dialog template, as the headless dialog layer reads it.
// deconvolution.rc describes the same dialog for the Windows build; a test keeps the
// two in step.
#pragma once

#ifndef _WIN32
#include "platform/dialog_template.h"
#include "platform/ui.h"
#include "resources/resource_ids.h"

extern const DialogTemplate deconvolutionDialog;

// The module's templates by resource id: deconvolutionDialog for IDD_DECONVOLUTION,
// nullptr for any other id.
const DialogTemplate* findPluginDialog(int resourceId);
#endif
