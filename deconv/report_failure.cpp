// The one way the subsystem's commands tell the user they stopped short.
#include "deconv/deconv_internal.h"
#include "platform/ui.h"

void reportFailure(HWND dialog, const char* text) {
  MessageBoxA(dialog, text, "Deconvolution", MB_OK | MB_ICONERROR);
}
