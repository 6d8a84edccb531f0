#include "resources/deconvolution_dialog.h"

namespace {

// In template order, which is also the tab and z order. Styles include WS_CHILD and
// WS_VISIBLE; Ok is the default push button, the radio buttons are plain (not
// automatic) ones, each starting a group of its own.
const DialogControl controls[] = {
    {IDOK, "button", "Ok", 6, 146, 50, 14, 0x50010001},
    {IDCANCEL, "button", "Cancel", 64, 146, 50, 14, 0x50010000},
    {IDC_ABOUT, "button", "About", 147, 146, 31, 14, 0x50000000},
    {IDC_SHOW_PSF, "button", "Show PSF", 11, 110, 51, 14, 0x50000000},
    {IDC_ITERATIONS, "edit", "", 11, 130, 22, 12, 0x50832008},
    {IDC_MINOR_RADIUS, "edit", "", 11, 30, 22, 12, 0x50830008},
    {IDC_MAJOR_CENTER, "edit", "", 11, 45, 22, 12, 0x50830008},
    {IDC_MAJOR_CORNER, "edit", "", 11, 60, 22, 12, 0x50830008},
    {IDC_CENTRAL_X, "edit", "", 11, 75, 22, 12, 0x50832008},
    {IDC_CENTRAL_Y, "edit", "", 11, 90, 22, 12, 0x50832008},
    {IDC_ITERATIONS_LABEL, "static", "Iterations", 35, 132, 80, 8, 0x50020000},
    {IDC_MINOR_RADIUS_LABEL, "static", "Minor Radius", 35, 32, 80, 8, 0x50020000},
    {IDC_MAJOR_CENTER_LABEL, "static", "Major Radius (at center)", 35, 47, 80, 8, 0x50020000},
    {IDC_MAJOR_CORNER_LABEL, "static", "Major Radius (at corner)", 35, 62, 80, 8, 0x50020000},
    {IDC_CENTRAL_X_LABEL, "static", "Central x", 35, 77, 80, 8, 0x50020000},
    {IDC_CENTRAL_Y_LABEL, "static", "Central y", 35, 92, 80, 8, 0x50020000},
    {IDC_COMA, "button", "Coma/Field-Curvature", 6, 9, 90, 12, 0x50020004},
    {IDC_TRACKING, "button", "Tracking Error", 102, 9, 60, 12, 0x50020004},
};

}  // namespace

// WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_3DLOOK | DS_CENTER | DS_SETFONT: no system
// menu, so no close box.
const DialogTemplate deconvolutionDialog = {
    0x80C008C4, "Richardson-Lucy Deconvolution Dialog", "MS Sans Serif", 8, 0, 0, 186, 166,
    controls, static_cast<int>(sizeof controls / sizeof controls[0]),
};

const DialogTemplate* findPluginDialog(int resourceId) {
  return resourceId == IDD_DECONVOLUTION ? &deconvolutionDialog : nullptr;
}
