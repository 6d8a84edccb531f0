// Ids of the dialog template and its controls. Plain macros, because the Windows
// resource compiler reads this file too.
#pragma once

#define IDD_DECONVOLUTION 101

#define IDC_ABOUT 1004
#define IDC_ITERATIONS 1008
#define IDC_ITERATIONS_LABEL 1012
#define IDC_MINOR_RADIUS 1013
#define IDC_MAJOR_CENTER 1014
#define IDC_MAJOR_CORNER 1015
#define IDC_MINOR_RADIUS_LABEL 1016
#define IDC_MAJOR_CENTER_LABEL 1017
#define IDC_MAJOR_CORNER_LABEL 1018
#define IDC_SHOW_PSF 1019
#define IDC_CENTRAL_X 1020
#define IDC_CENTRAL_X_LABEL 1021
#define IDC_CENTRAL_Y 1022
#define IDC_CENTRAL_Y_LABEL 1023
#define IDC_COMA 1024
#define IDC_TRACKING 1025
