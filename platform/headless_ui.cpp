// The headless dialog layer: the Windows dialog services the plug-in calls, kept in
// memory, with a driver for hosts and tests that act as the user.
//
// What it mirrors from the Windows dialog manager, because the plug-in relies on it:
// controls are built from the template in its order; EndDialog only marks the dialog,
// whose controls stay readable until DialogBoxParamA returns; edit controls with
// ES_UPPERCASE raise letters whether typed or set, ES_NUMBER refuses typed non-digits
// but not text set by the program; GetDlgItemInt translates only a whole decimal
// number. Every handle is checked against the set of live windows, so a stale or
// foreign handle fails the call instead of touching freed memory.
#include "platform/headless_ui.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

struct HeadlessWindow {
  enum class Kind { TopLevel, Dialog, Control };
  Kind kind = Kind::TopLevel;
  std::string text;

  // Controls.
  HeadlessWindow* parent = nullptr;
  int id = 0;
  std::string className;  // lower case
  std::uint32_t style = 0;
  bool enabled = true;
  bool checked = false;

  // Dialogs.
  const DialogTemplate* dialogTemplate = nullptr;
  DLGPROC procedure = nullptr;
  HWND owner = nullptr;
  std::vector<std::unique_ptr<HeadlessWindow>> controls;
  bool ending = false;
  INT_PTR result = 0;
};

namespace {

std::set<HWND> liveWindows;
headless::DialogUser dialogUser;
headless::MessageBoxHandler messageBoxHandler;

bool isLive(HWND window) { return window != nullptr && liveWindows.count(window) != 0; }

HWND liveDialog(HWND window) {
  return isLive(window) && window->kind == HeadlessWindow::Kind::Dialog ? window : nullptr;
}

HWND findControl(HWND dialog, int id) {
  if (!liveDialog(dialog)) return nullptr;
  for (auto& control : dialog->controls) {
    if (control->id == id) return control.get();
  }
  return nullptr;
}

std::string lowerCase(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isEdit(HWND control) { return control->className == "edit"; }
bool isButton(HWND control) { return control->className == "button"; }
bool isRadioButton(HWND control) { return isButton(control) && (control->style & 0xF) == BS_RADIOBUTTON; }
bool isDefaultPushButton(HWND control) {
  return isButton(control) && (control->style & 0xF) == BS_DEFPUSHBUTTON;
}

std::string raiseLetters(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

INT_PTR callProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!dialog->procedure) return 0;
  return dialog->procedure(dialog, message, wParam, lParam);
}

INT_PTR sendCommandTo(HWND dialog, int id, WORD notification) {
  HWND control = findControl(dialog, id);
  return callProcedure(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), notification),
                       reinterpret_cast<LPARAM>(control));
}

// Text set by the program: an upper-case edit control raises it, as the real one does,
// and an edit control tells its dialog that its text changed.
void setControlText(HWND control, const char* text) {
  std::string value = text ? text : "";
  if (isEdit(control) && (control->style & ES_UPPERCASE)) value = raiseLetters(value);
  control->text = value;
  if (isEdit(control)) sendCommandTo(control->parent, control->id, EN_CHANGE);
}

// The resource id carried by a template name: MAKEINTRESOURCE or the "#101" form.
bool templateId(LPCSTR name, int& id) {
  auto value = reinterpret_cast<std::uintptr_t>(name);
  if (value <= 0xFFFF) {
    id = static_cast<int>(value);
    return true;
  }
  if (name[0] != '#' || name[1] == '\0') return false;
  long parsed = 0;
  for (const char* p = name + 1; *p; ++p) {
    if (*p < '0' || *p > '9' || parsed > 0xFFFF) return false;
    parsed = parsed * 10 + (*p - '0');
  }
  if (parsed > 0xFFFF) return false;
  id = static_cast<int>(parsed);
  return true;
}

// A dialog that can still take input from its user.
HWND acceptingDialog(HWND dialog) {
  HWND live = liveDialog(dialog);
  return live && !live->ending ? live : nullptr;
}

}  // namespace

// --- The dialog services -------------------------------------------------------------

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!isLive(window)) return 0;
  if (message == WM_GETTEXT) {
    auto* buffer = reinterpret_cast<char*>(lParam);
    if (!buffer || wParam == 0) return 0;
    std::size_t count = std::min<std::size_t>(window->text.size(), wParam - 1);
    std::memcpy(buffer, window->text.data(), count);
    buffer[count] = '\0';
    return static_cast<LRESULT>(count);
  }
  if (window->kind == HeadlessWindow::Kind::Dialog) {
    return callProcedure(window, message, wParam, lParam);
  }
  return 0;
}

INT_PTR DialogBoxParamA(HINSTANCE module, LPCSTR templateName, HWND owner, DLGPROC dialogProc,
                        LPARAM initParam) {
  int id = 0;
  if (!module || !module->findDialog || !templateName || !templateId(templateName, id)) return -1;
  const DialogTemplate* dialogTemplate = module->findDialog(id);
  if (!dialogTemplate) return -1;

  auto dialog = std::make_unique<HeadlessWindow>();
  dialog->kind = HeadlessWindow::Kind::Dialog;
  dialog->text = dialogTemplate->caption ? dialogTemplate->caption : "";
  dialog->dialogTemplate = dialogTemplate;
  dialog->procedure = dialogProc;
  dialog->owner = isLive(owner) ? owner : nullptr;
  HWND handle = dialog.get();
  liveWindows.insert(handle);
  for (int i = 0; i < dialogTemplate->controlCount; ++i) {
    const DialogControl& source = dialogTemplate->controls[i];
    auto control = std::make_unique<HeadlessWindow>();
    control->kind = HeadlessWindow::Kind::Control;
    control->parent = handle;
    control->id = source.id;
    control->className = lowerCase(source.className);
    control->style = source.style;
    control->enabled = (source.style & WS_DISABLED) == 0;
    control->text = source.text ? source.text : "";
    if (isEdit(control.get()) && (source.style & ES_UPPERCASE)) {
      control->text = raiseLetters(control->text);
    }
    liveWindows.insert(control.get());
    handle->controls.push_back(std::move(control));
  }

  callProcedure(handle, WM_INITDIALOG, 0, initParam);
  if (!handle->ending && dialogUser) {
    // A copy: the user may install another user for a nested dialog.
    headless::DialogUser user = dialogUser;
    user(handle);
  }
  if (!handle->ending) {
    // The user walked away: Esc, and if the procedure ignores even that, the dialog is
    // ended as cancelled so that the call returns.
    sendCommandTo(handle, IDCANCEL, BN_CLICKED);
    if (!handle->ending) {
      handle->ending = true;
      handle->result = IDCANCEL;
    }
  }

  INT_PTR result = handle->result;
  for (auto& control : handle->controls) liveWindows.erase(control.get());
  liveWindows.erase(handle);
  return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  HWND live = liveDialog(dialog);
  if (!live) return FALSE;
  // The first end wins, as the dialog manager leaves its loop on the first request.
  if (!live->ending) {
    live->ending = true;
    live->result = result;
  }
  return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) { return findControl(dialog, id); }

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
  HWND control = findControl(dialog, id);
  if (!control) return FALSE;
  char text[16];
  if (isSigned) {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  } else {
    std::snprintf(text, sizeof text, "%u", value);
  }
  setControlText(control, text);
  return TRUE;
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
  if (translated) *translated = FALSE;
  HWND control = findControl(dialog, id);
  if (!control) return 0;
  const char* p = control->text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (isSigned && *p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') return 0;
  // Accumulated as magnitude; the limit is 2^31 for a negative number, 2^31 - 1 for a
  // positive signed one and 2^32 - 1 unsigned.
  const std::uint64_t limit = isSigned ? (negative ? 0x80000000ull : 0x7FFFFFFFull) : 0xFFFFFFFFull;
  std::uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    if (magnitude > limit) return 0;
  }
  if (*p != '\0') return 0;
  if (translated) *translated = TRUE;
  std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
  return negative ? static_cast<UINT>(0u - bits) : static_cast<UINT>(bits);
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  HWND control = findControl(dialog, id);
  if (!control) return FALSE;
  setControlText(control, text);
  return TRUE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  buffer[0] = '\0';
  HWND control = findControl(dialog, id);
  if (!control) return 0;
  std::size_t count = std::min<std::size_t>(control->text.size(), static_cast<std::size_t>(maxCount - 1));
  std::memcpy(buffer, control->text.data(), count);
  buffer[count] = '\0';
  return static_cast<UINT>(count);
}

BOOL EnableWindow(HWND window, BOOL enable) {
  if (!isLive(window)) return FALSE;
  // Non-zero when the window was disabled before, as on Windows.
  BOOL wasDisabled = window->enabled ? FALSE : TRUE;
  window->enabled = enable != FALSE;
  return wasDisabled;
}

BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
  if (!liveDialog(dialog)) return FALSE;
  for (auto& control : dialog->controls) {
    if (control->id >= firstId && control->id <= lastId && isButton(control.get())) {
      control->checked = control->id == checkId;
    }
  }
  return TRUE;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  if (!messageBoxHandler) return IDOK;
  headless::MessageBoxHandler handler = messageBoxHandler;
  return handler(isLive(owner) ? owner : nullptr, text ? text : "", caption ? caption : "Error", type);
}

// --- The driver ----------------------------------------------------------------------

namespace headless {

HWND createWindow(std::string_view title) {
  auto* window = new HeadlessWindow();
  window->text = std::string(title);
  liveWindows.insert(window);
  return window;
}

void destroyWindow(HWND window) {
  if (!isLive(window) || window->kind != HeadlessWindow::Kind::TopLevel) return;
  liveWindows.erase(window);
  delete window;
}

void setDialogUser(DialogUser user) { dialogUser = std::move(user); }

void setMessageBoxHandler(MessageBoxHandler handler) { messageBoxHandler = std::move(handler); }

bool typeText(HWND dialog, int id, std::string_view text) {
  HWND control = findControl(acceptingDialog(dialog), id);
  if (!control || !control->enabled || !isEdit(control)) return false;
  std::string accepted;
  for (char c : text) {
    // The number style refuses the key, with a beep, rather than changing it.
    if ((control->style & ES_NUMBER) && (c < '0' || c > '9')) continue;
    accepted += c;
  }
  if (control->style & ES_UPPERCASE) accepted = raiseLetters(accepted);
  control->text = accepted;
  sendCommandTo(dialog, id, EN_CHANGE);
  return true;
}

bool click(HWND dialog, int id) {
  HWND control = findControl(acceptingDialog(dialog), id);
  if (!control || !control->enabled || !isButton(control)) return false;
  sendCommandTo(dialog, id, BN_CLICKED);
  return true;
}

bool doubleClick(HWND dialog, int id) {
  if (!click(dialog, id)) return false;
  // The second press of a double click: a radio button reports it as a double click,
  // a push button as one more click. The first may have ended the dialog or disabled
  // the button; then the second press reaches nothing.
  HWND control = findControl(acceptingDialog(dialog), id);
  if (control && control->enabled) {
    sendCommandTo(dialog, id, isRadioButton(control) ? BN_DOUBLECLICKED : BN_CLICKED);
  }
  return true;
}

bool pressEnter(HWND dialog) {
  HWND live = acceptingDialog(dialog);
  if (!live) return false;
  // No focus is modelled, so Enter always goes to the default push button, the first
  // one in the template (IDOK when there is none). The dialog manager sends nothing
  // when that button is disabled.
  int id = IDOK;
  for (auto& control : live->controls) {
    if (isDefaultPushButton(control.get())) {
      id = control->id;
      break;
    }
  }
  HWND button = findControl(live, id);
  if (button && !button->enabled) return false;
  sendCommandTo(live, id, BN_CLICKED);
  return true;
}

bool pressEscape(HWND dialog) {
  HWND live = acceptingDialog(dialog);
  if (!live) return false;
  sendCommandTo(live, IDCANCEL, BN_CLICKED);
  return true;
}

INT_PTR sendCommand(HWND dialog, int id, WORD notification) {
  HWND live = liveDialog(dialog);
  if (!live) return 0;
  return sendCommandTo(live, id, notification);
}

std::string controlText(HWND dialog, int id) {
  HWND control = findControl(dialog, id);
  return control ? control->text : std::string();
}

bool isEnabled(HWND dialog, int id) {
  HWND control = findControl(dialog, id);
  return control && control->enabled;
}

bool isChecked(HWND dialog, int id) {
  HWND control = findControl(dialog, id);
  return control && control->checked;
}

bool isEnding(HWND dialog) {
  HWND live = liveDialog(dialog);
  return live && live->ending;
}

std::string caption(HWND dialog) {
  HWND live = liveDialog(dialog);
  return live ? live->text : std::string();
}

const DialogTemplate* dialogTemplate(HWND dialog) {
  HWND live = liveDialog(dialog);
  return live ? live->dialogTemplate : nullptr;
}

HWND owner(HWND dialog) {
  HWND live = liveDialog(dialog);
  return live ? live->owner : nullptr;
}

}  // namespace headless
