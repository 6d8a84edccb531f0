// The one way the subsystem's commands tell the user they stopped short.
#include "base/window_titles.h"
#include "deconv/deconv_internal.h"
#include "platform/ui.h"

void reportFailure(HWND dialog, const char* text) {
  MessageBoxA(dialog, text, MESSAGE_CAPTION, MB_OK | MB_ICONERROR);
}
