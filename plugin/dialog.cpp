// The parameters dialog: its start, which shows the image and estimates the PSF, and
// the dispatch of its commands.
#include <initializer_list>

#include "base/plugin_state.h"
#include "base/window_titles.h"
#include "deconv/deconv.h"
#include "image/plane.h"
#include "plugin/shell.h"
#include "psf/params.h"
#include "resources/resource_ids.h"

namespace {

constexpr char ABOUT_TEXT[] = "Richardson-Lucy deconvolution.\nImplemented by Brevalt.";
constexpr char ABOUT_CAPTION[] = "About Deconvolution Plugin";
constexpr UINT ABOUT_TYPE = 0x40;  // MB_OK | MB_ICONINFORMATION
constexpr int DEFAULT_ITERATIONS = 10;

// The dialog cannot start: the user hears why, and it ends as if cancelled.
void abandonStart(HWND dialog, const char* text) {
  MessageBoxA(dialog, text, MESSAGE_CAPTION, MB_OK | MB_ICONERROR);
  releaseWorkingPlanes();
  EndDialog(dialog, IDCANCEL);
}

void startDialog(HWND dialog) {
  // An earlier dialog start leaves its planes behind: all seven after Cancel, three
  // after a completed run. They are released here, when this start replaces them.
  releaseWorkingPlanes();
  SetDlgItemInt(dialog, IDC_ITERATIONS, DEFAULT_ITERATIONS, FALSE);

  plugin.resultWindow = callHost(HOST_NEW_IMAGE, plugin.width, plugin.height, 0);
  if (!plugin.resultWindow) {
    abandonStart(dialog, "The host could not open a window for the result.");
    return;
  }
  plugin.resultPixels = nullptr;
  callHost(HOST_GET_PIXELS, plugin.resultWindow, reinterpret_cast<HostWord>(&plugin.resultPixels), 0);
  if (!plugin.resultPixels) {
    abandonStart(dialog, "The host gave no pixels for the result window.");
    return;
  }

  // The estimate first: it shows the original before the other six are made.
  plugin.estimate = allocBackedPlane();
  if (!plugin.estimate) {
    abandonStart(dialog, "There is not enough memory to process this image.");
    return;
  }
  copyPlane(plugin.hostPixels, plugin.estimate);
  copyPlane(plugin.estimate, plugin.resultPixels);
  callHost(HOST_SET_TITLE, plugin.resultWindow, reinterpret_cast<HostWord>(ORIGINAL_TITLE), 0);
  callHost(HOST_REFRESH, plugin.resultWindow, 1, 1);

  for (int i = 1; i < WORKING_PLANE_COUNT; ++i) {
    *workingPlanes[i] = allocBackedPlane();
    if (!*workingPlanes[i]) {
      abandonStart(dialog, "There is not enough memory to process this image.");
      return;
    }
  }
  copyPlane(plugin.hostPixels, plugin.observed);
  estimatePsf(dialog);
}

// Radius fields the PSF cannot be formed from are refused: the user is told, and the
// command does nothing, so the fields can be corrected.
bool radiiUsable(HWND dialog) {
  const char* problem = psfFieldsProblem(dialog);
  if (!problem) return true;
  MessageBoxA(dialog, problem, MESSAGE_CAPTION, MB_OK | MB_ICONWARNING);
  return false;
}

// Ok and Show PSF work on the planes of this dialog start. After a completed run they
// are gone; a command that still reaches the ending dialog then does nothing.
bool planesPresent() { return plugin.estimate && plugin.blurred; }

void runOk(HWND dialog) {
  if (!planesPresent() || !radiiUsable(dialog)) return;
  EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
  EndDialog(dialog, IDOK);
  // The run releases its four planes, whichever way it ends.
  runDeconvolution(dialog);
}

void switchModel(HWND dialog, int id) {
  CheckRadioButton(dialog, IDC_COMA, IDC_TRACKING, id);
  const BOOL centreUsed = id == IDC_COMA ? TRUE : FALSE;
  EnableWindow(GetDlgItem(dialog, IDC_CENTRAL_X), centreUsed);
  EnableWindow(GetDlgItem(dialog, IDC_CENTRAL_Y), centreUsed);
  plugin.psfModel = id == IDC_COMA ? ComaFieldCurvature : TrackingError;
}

}  // namespace

// A negative major radius has no square root. A radius beyond MAX_PSF_RADIUS, or one
// that reads as infinite ("1e40" in a float), would make the blur's pass count grow
// with its square until a run could not end in any useful time, or turn every pixel
// into NaN; the run cannot be interrupted, so such values are refused up front. A
// negative minor radius is harmless: only its square is used.
const char* psfFieldsProblem(HWND dialog) {
  for (int id : {IDC_MINOR_RADIUS, IDC_MAJOR_CENTER, IDC_MAJOR_CORNER}) {
    const float radius = readRadiusField(dialog, id);
    if (id != IDC_MINOR_RADIUS && radius < 0.0f) return "The major radius must not be negative.";
    if (!(radius >= -MAX_PSF_RADIUS && radius <= MAX_PSF_RADIUS)) return PSF_RADIUS_TOO_LARGE;
  }
  return nullptr;
}

INT_PTR CALLBACK deconvolutionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    startDialog(dialog);
    return FALSE;
  }
  if (message != WM_COMMAND) return FALSE;

  // The notification code is not looked at: a double click is one more click.
  switch (LOWORD(wParam)) {
    case IDOK:
      runOk(dialog);
      return TRUE;
    case IDCANCEL:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    case IDC_ABOUT:
      MessageBoxA(dialog, ABOUT_TEXT, ABOUT_CAPTION, ABOUT_TYPE);
      return FALSE;
    case IDC_SHOW_PSF:
      if (planesPresent() && radiiUsable(dialog)) showPsfPreview(dialog);
      return FALSE;
    case IDC_COMA:
    case IDC_TRACKING:
      switchModel(dialog, LOWORD(wParam));
      return FALSE;
    default:
      return FALSE;
  }
}
