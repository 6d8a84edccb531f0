// Native only: the headless dialog layer's side towards hosts, tests and the plug-in's
// own resources.
//
// A module (the plug-in's HINSTANCE) carries its dialog templates as DialogTemplate
// tables, the way a Windows module carries its resource section. DialogBoxParamA builds
// the controls from the table, sends WM_INITDIALOG, and then hands the dialog to the
// DialogUser that the host installed: the user acts on the dialog through the functions
// below, each of which is delivered synchronously on the calling thread, exactly as the
// dialog manager would deliver the matching window messages. When the user returns
// and the dialog has not been ended, the layer presses Esc for it (a user who walks
// away cancels); should the procedure ignore even that, the dialog is ended with
// IDCANCEL, so DialogBoxParamA always returns. It returns -1 when the module has no
// template of that id.
//
// SetDlgItemTextA and SetDlgItemInt on an edit field send the dialog EN_CHANGE, as a
// single-line edit control does; an ES_UPPERCASE field raises letters whether typed or
// set, ES_NUMBER refuses only typed non-digits. GetDlgItemInt translates blanks, then
// digits ('-' first only when signed) and nothing after them, within the 32-bit range;
// anything else is not translated and reads 0.
//
// Handles are checked: a call with a handle that is not a live window (for instance a
// dialog that has returned) fails as it would on Windows, and touches no memory.
#pragma once

#ifndef _WIN32
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/dialog_template.h"
#include "platform/ui.h"

namespace headless {

// A top-level window of the host, such as its main window, answering WM_GETTEXT.
HWND createWindow(std::string_view title);
void destroyWindow(HWND window);

// Runs inside DialogBoxParamA once WM_INITDIALOG has been handled (unless the
// initialisation already ended the dialog). Cleared with an empty function.
using DialogUser = std::function<void(HWND dialog)>;
void setDialogUser(DialogUser user);

// Answers MessageBoxA; without a handler a box is answered with IDOK. The handler sees
// the box as a user would (owner, text, caption, type) and returns the button pressed.
using MessageBoxHandler =
    std::function<int(HWND owner, const char* text, const char* caption, unsigned type)>;
void setMessageBoxHandler(MessageBoxHandler handler);

// --- Acting as the user, while the dialog runs -------------------------------------
// Each returns false when the action cannot happen (no such control, control disabled,
// dialog already ending); then nothing is sent.

// Types text into an edit field after selecting all of it: the field keeps what the
// control would accept (ES_NUMBER drops non-digits, ES_UPPERCASE raises letters), and
// the dialog procedure receives EN_CHANGE.
bool typeText(HWND dialog, int id, std::string_view text);
// A mouse click on a button: WM_COMMAND with the id and BN_CLICKED. Only buttons take
// clicks. A click checks no radio button by itself: the template's are plain ones.
bool click(HWND dialog, int id);
// BN_CLICKED, then BN_DOUBLECLICKED for a radio button or a second BN_CLICKED for a
// push button, unless the first ended the dialog or disabled the button.
bool doubleClick(HWND dialog, int id);
// Enter sends the default push button's id (the first BS_DEFPUSHBUTTON of the
// template, IDOK without one); focus is not modelled. As with the dialog manager,
// Enter sends nothing while that button is disabled. Esc sends IDCANCEL.
bool pressEnter(HWND dialog);
bool pressEscape(HWND dialog);
// Any WM_COMMAND, as another source might send it, even to a dialog that is ending.
// Returns what the procedure returned.
INT_PTR sendCommand(HWND dialog, int id, WORD notification);

// --- Looking at the dialog --------------------------------------------------------
std::string controlText(HWND dialog, int id);
bool isEnabled(HWND dialog, int id);
bool isChecked(HWND dialog, int id);
bool isEnding(HWND dialog);
std::string caption(HWND dialog);
const DialogTemplate* dialogTemplate(HWND dialog);
// The owner window DialogBoxParamA was given (nullptr when none or not a live window).
HWND owner(HWND dialog);

}  // namespace headless
#endif
