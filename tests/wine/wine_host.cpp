// A Windows test host for deconvolution.dll, run under Wine.
//
// It loads the DLL the way a host application does, answers the host commands with a
// log of each one, and acts on the plug-in's dialog as a user would: a thread timer set
// before pi_activate fires inside the dialog's modal loop and performs the scenario's
// steps one tick at a time. Windows are looked up among this thread's own windows only,
// so tests running in parallel never see each other's dialogs.
//
//   wine_host.exe <scenario> --dll <path> [options]
//
// The host checks what it can itself, prints one "FAIL:" line per broken expectation
// and exits with 1 when there was any. The "run" scenario also writes what the plug-in
// showed (field texts, titles, the pixels of every refresh) to --out, for a comparison
// with the native build made by compare-with-native.sh.
//
// The command numbers, control ids and texts are written out here on purpose rather
// than taken from the plug-in's headers: a wrong constant there must not go unnoticed.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// --- What the host speaks ---------------------------------------------------------

constexpr std::int32_t CMD_GET_PIXELS = 0;
constexpr std::int32_t CMD_GET_SIZE = 1;
constexpr std::int32_t CMD_REFRESH = 2;
constexpr std::int32_t CMD_NEW_IMAGE = 14;
constexpr std::int32_t CMD_SET_TITLE = 18;
constexpr std::int32_t CMD_GET_TITLE = 19;
constexpr std::int32_t EDITION_OFFSET = 32;
const char* const EDITION = "QKV Nebrosat Light";

constexpr int ID_OK = 1;
constexpr int ID_CANCEL = 2;
constexpr int ID_ABOUT = 1004;
constexpr int ID_ITERATIONS = 1008;
constexpr int ID_MINOR = 1013;
constexpr int ID_MAJOR_CENTER = 1014;
constexpr int ID_MAJOR_CORNER = 1015;
constexpr int ID_SHOW_PSF = 1019;
constexpr int ID_CENTRAL_X = 1020;
constexpr int ID_CENTRAL_Y = 1022;
constexpr int ID_COMA = 1024;
constexpr int ID_TRACKING = 1025;
const int FIELD_IDS[] = {ID_ITERATIONS, ID_MINOR, ID_MAJOR_CENTER, ID_MAJOR_CORNER, ID_CENTRAL_X,
                         ID_CENTRAL_Y};

const char* const DIALOG_CAPTION = "Richardson-Lucy Deconvolution Dialog";
const char* const ABOUT_CAPTION = "About Deconvolution Plugin";
const char* const ABOUT_TEXT = "Richardson-Lucy deconvolution.\nImplemented by Brevalt.";

using HostFn = std::int32_t(WINAPI*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t);

// --- Checks -----------------------------------------------------------------------

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
  ++failures;
}

void expect(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

void expectEq(const std::string& actual, const std::string& expected, const std::string& what) {
  if (actual != expected) fail(what + ": got \"" + actual + "\", expected \"" + expected + "\"");
}

void expectEq(long long actual, long long expected, const std::string& what) {
  if (actual != expected)
    fail(what + ": got " + std::to_string(actual) + ", expected " + std::to_string(expected));
}

// --- The host's windows and its callback ------------------------------------------

struct HostWindow {
  std::int32_t width = 0, height = 0;
  std::vector<float> pixels;
  std::string title;
  std::vector<std::string> titles;  // every title set, in order
  int refreshes = 0;
};

struct LoggedCommand {
  std::int32_t command;  // as received
  std::int32_t a, b, c;
};

// Handle h is windows[h - 1]; handle 1 is the source image, the rest the plug-in made.
// A deque, because titles and pixels handed out stay where they are as windows are added.
std::deque<HostWindow> windows;
std::vector<LoggedCommand> commandLog;
std::int32_t getPixelsStatus = 1;
// A host that misbehaves, for the host-faults scenario.
bool nullSourcePixels = false;        // HOST_GET_PIXELS: status 1, but a null pointer
int failNewImageFrom = 0;             // HOST_NEW_IMAGE answers 0 from this window on (2 = the first made)
std::int32_t reportedWidth = 0, reportedHeight = 0;  // non-zero: HOST_GET_SIZE reports these
bool editionHost = false;
std::string outDir;
int refreshSeq = 0;
std::FILE* refreshList = nullptr;
std::function<void(std::int32_t handle)> onSetTitle;

HostWindow* windowFor(std::int32_t handle) {
  if (handle < 1 || handle > static_cast<std::int32_t>(windows.size())) {
    fail("host command names unknown window " + std::to_string(handle));
    return nullptr;
  }
  return &windows[handle - 1];
}

void dumpRefresh(std::int32_t handle, const HostWindow& w) {
  if (outDir.empty()) return;
  char name[64];
  std::snprintf(name, sizeof name, "refresh-%03d.raw", refreshSeq);
  std::string path = outDir + "/" + name;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(w.pixels.data(), sizeof(float), w.pixels.size(), f);
    std::fclose(f);
  } else {
    fail("cannot write " + path);
  }
  // Windows by order of creation, so that the two hosts' handles need not agree.
  std::fprintf(refreshList, "%03d created-window %d %dx%d \"%s\"\n", refreshSeq, handle - 2,
               w.width, w.height, w.title.c_str());
  ++refreshSeq;
}

std::int32_t WINAPI hostCallback(std::int32_t command, std::int32_t a, std::int32_t b,
                                 std::int32_t c) {
  commandLog.push_back({command, a, b, c});
  std::int32_t cmd = command;
  if (editionHost && cmd >= EDITION_OFFSET) cmd -= EDITION_OFFSET;
  switch (cmd) {
    case CMD_GET_PIXELS: {
      HostWindow* w = windowFor(a);
      if (!w) return 0;
      *reinterpret_cast<float**>(b) = a == 1 && nullSourcePixels ? nullptr : w->pixels.data();
      return a == 1 ? getPixelsStatus : 1;
    }
    case CMD_GET_SIZE: {
      HostWindow* w = windowFor(a);
      if (!w) return 0;
      *reinterpret_cast<std::int32_t*>(b) = reportedWidth ? reportedWidth : w->width;
      *reinterpret_cast<std::int32_t*>(c) = reportedHeight ? reportedHeight : w->height;
      return 1;
    }
    case CMD_REFRESH: {
      HostWindow* w = windowFor(a);
      if (!w) return 0;
      ++w->refreshes;
      dumpRefresh(a, *w);
      return 1;
    }
    case CMD_NEW_IMAGE: {
      // This host cannot make windows beyond 64 M pixels, nor any once told to fail.
      if (failNewImageFrom && static_cast<int>(windows.size()) + 1 >= failNewImageFrom) return 0;
      if (static_cast<long long>(a) * b > (1LL << 26)) return 0;
      HostWindow w;
      w.width = a;
      w.height = b;
      w.pixels.assign(static_cast<std::size_t>(a) * static_cast<std::size_t>(b), 0.0f);
      windows.push_back(std::move(w));
      return static_cast<std::int32_t>(windows.size());
    }
    case CMD_SET_TITLE: {
      HostWindow* w = windowFor(a);
      if (!w) return 0;
      w->title = reinterpret_cast<const char*>(b);
      w->titles.push_back(w->title);
      if (onSetTitle) onSetTitle(a);
      return 1;
    }
    case CMD_GET_TITLE: {
      HostWindow* w = windowFor(a);
      if (!w) return 0;
      return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(w->title.c_str()));
    }
    default:
      fail("unknown host command " + std::to_string(command));
      return 0;
  }
}

// A source image made with integer steps only: sky with a gradient and cone-shaped
// stars on a grid. Scenarios that do not compare with the native build use it.
std::vector<float> syntheticImage(std::int32_t width, std::int32_t height) {
  std::vector<float> px(static_cast<std::size_t>(width) * height);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) px[x + y * width] = 100.0f + 0.05f * x + 0.03f * y;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int s = 0; s < 120; ++s) {
    std::int32_t cx = 3 + static_cast<std::int32_t>(next() % (width - 6));
    std::int32_t cy = 3 + static_cast<std::int32_t>(next() % (height - 6));
    float peak = 200.0f + static_cast<float>(next() % 2000);
    for (std::int32_t dy = -3; dy <= 3; ++dy)
      for (std::int32_t dx = -3; dx <= 3; ++dx) {
        std::int32_t r2 = dx * dx + dy * dy;
        if (r2 < 10) px[(cx + dx) + (cy + dy) * width] += peak * (10 - r2) / 10.0f;
      }
  }
  return px;
}

// --- Finding and driving windows of this thread -----------------------------------

std::string windowText(HWND w) {
  char buf[512] = {};
  SendMessageA(w, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
  return buf;
}

struct WindowSearch {
  const char* caption;
  HWND found;
};

BOOL CALLBACK matchDialogCaption(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<WindowSearch*>(p);
  char cls[64] = {};
  GetClassNameA(w, cls, sizeof cls);
  if (std::strcmp(cls, "#32770") == 0 && windowText(w) == s->caption) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

// A dialog or message box of this thread by its caption.
HWND findThreadWindow(const char* caption) {
  WindowSearch search{caption, nullptr};
  EnumThreadWindows(GetCurrentThreadId(), matchDialogCaption, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND dialogWindow() { return findThreadWindow(DIALOG_CAPTION); }

std::string fieldText(HWND dialog, int id) { return windowText(GetDlgItem(dialog, id)); }

bool isChecked(HWND dialog, int id) {
  return SendMessageA(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool isEnabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != 0; }

// Actions are posted, not sent, so that they run from the modal loop after the tick
// that made them has returned (a message box opened by one would otherwise nest the
// next ticks inside this one).
void clickButton(HWND dialog, int id) { PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

void pressKey(HWND dialog, int fieldId, WPARAM key) {
  HWND field = GetDlgItem(dialog, fieldId);
  PostMessageA(field, WM_KEYDOWN, key, 1);
  PostMessageA(field, WM_KEYUP, key, 0xC0000001);
}

// Long texts do not fit narrow fields as typed characters, so they are set directly.
void setField(HWND dialog, int id, const std::string& text) {
  SetDlgItemTextA(dialog, id, text.c_str());
}

// The static text of a message box (the one child that has text and is no button).
std::string messageBoxText(HWND box) {
  std::string text;
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    char cls[64] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (_stricmp(cls, "Static") == 0 && !windowText(child).empty()) text = windowText(child);
  }
  return text;
}

// --- Scenario steps on the timer ----------------------------------------------------

// Each step runs on its own tick; a step returning false is retried on the next tick
// (it waits for something, such as a message box, to appear).
using Step = std::function<bool(HWND dialog)>;
std::vector<Step> steps;
std::size_t nextStep = 0;
int ticksWaiting = 0;
bool inTick = false;

void CALLBACK onTick(HWND, UINT, UINT_PTR, DWORD) {
  if (inTick || nextStep >= steps.size()) return;
  inTick = true;
  HWND dialog = dialogWindow();
  if (!dialog) {
    if (++ticksWaiting > 200) {
      fail("the dialog did not appear");
      nextStep = steps.size();
    }
  } else if (steps[nextStep](dialog)) {
    ++nextStep;
    ticksWaiting = 0;
  } else if (++ticksWaiting > 200) {
    fail("step " + std::to_string(nextStep) + " waited in vain");
    nextStep = steps.size();
  }
  inTick = false;
}

// The last resort of a scenario that went wrong: the dialog still open after its steps.
void escapeIfStuck(HWND dialog) { PostMessageA(dialog, WM_COMMAND, ID_CANCEL, 0); }

// --- Loading and starting --------------------------------------------------------

struct Plugin {
  HMODULE module = nullptr;
  FARPROC initialize = nullptr, activate = nullptr, finalize = nullptr;
};

std::string windowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  return path;
}

int libraryLoads = 0;  // LoadLibrary calls on the DLL that succeeded

Plugin loadPlugin(const std::string& path) {
  Plugin p;
  p.module = LoadLibraryA(windowsPath(path).c_str());
  if (p.module) ++libraryLoads;
  if (!p.module) {
    fail("LoadLibrary(" + path + ") failed with error " + std::to_string(GetLastError()));
    std::exit(1);
  }
  p.initialize = GetProcAddress(p.module, "pi_initialize");
  p.activate = GetProcAddress(p.module, "pi_activate");
  p.finalize = GetProcAddress(p.module, "pi_finalize");
  if (!p.initialize || !p.activate || !p.finalize) {
    fail("the DLL lacks one of pi_initialize, pi_activate, pi_finalize");
    std::exit(1);
  }
  return p;
}

// Calls a function with the given 32-bit arguments and reports how many bytes of them
// the callee left on the stack: 0 for the Windows standard calling convention.
std::uint32_t callMeasuringStack(FARPROC fn, const std::uint32_t* args, int count,
                                 std::int32_t* leftOnStack) {
  std::uint32_t result;
  std::int32_t left;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "movl %[n], %%ecx\n\t"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl -4(%[args],%%ecx,4)\n\t"
      "decl %%ecx\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%[fn]\n\t"
      "movl %%esi, %%edx\n\t"
      "subl %%esp, %%edx\n\t"
      "movl %%esi, %%esp\n\t"
      : "=a"(result), "=d"(left)
      : [fn] "r"(fn), [args] "r"(args), [n] "r"(count)
      : "ecx", "esi", "memory", "cc");
  *leftOnStack = left;
  return result;
}

HWND createMainWindow(const std::string& title) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "DeconvTestHostMain";
  RegisterClassA(&wc);
  HWND w = CreateWindowExA(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 300,
                           200, nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) {
    fail("cannot create the main window");
    std::exit(1);
  }
  return w;
}

struct Options {
  std::string scenario;
  std::string dll;
  std::string mainTitle = "Test Host";
  std::string imagePath;  // raw float32; without it the synthetic image
  std::int32_t width = 200, height = 180;
  std::string imageTitle = "M51.fit";
  std::string iterations = "3";
  std::string model = "coma";
  std::vector<std::pair<int, std::string>> fields;  // set before Ok
  int showPsf = 0;
  std::string close = "esc";  // how "dialog" ends: esc or cancel
  int expectOffset = -1;      // edition: 1 when GET_TITLE must carry the offset
  std::string fault;          // host-faults: which one
};

struct Session {
  Plugin plugin;
  HWND mainWindow = nullptr;
  std::vector<float> sourceCopy;
};

void initializePlugin(Session& s);

Session start(const Options& o) {
  Session s;
  s.plugin = loadPlugin(o.dll);
  s.mainWindow = createMainWindow(o.mainTitle);
  editionHost = o.mainTitle == EDITION;

  HostWindow source;
  source.width = o.width;
  source.height = o.height;
  if (o.imagePath.empty()) {
    source.pixels = syntheticImage(o.width, o.height);
  } else {
    source.pixels.resize(static_cast<std::size_t>(o.width) * o.height);
    std::FILE* f = std::fopen(windowsPath(o.imagePath).c_str(), "rb");
    if (!f || std::fread(source.pixels.data(), sizeof(float), source.pixels.size(), f) !=
                  source.pixels.size()) {
      fail("cannot read " + o.imagePath);
      std::exit(1);
    }
    std::fclose(f);
  }
  source.title = o.imageTitle;
  windows.push_back(source);
  s.sourceCopy = source.pixels;
  initializePlugin(s);
  return s;
}

// pi_initialize as the host calls it once after loading, with its checks.
void initializePlugin(Session& s) {
  char name[64], description[64];
  std::memset(name, 0x55, sizeof name);
  std::memset(description, 0x55, sizeof description);
  std::uint32_t args[4] = {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&hostCallback)),
                           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name)),
                           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(description)),
                           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s.mainWindow))};
  std::int32_t left = 0;
  std::uint32_t r = callMeasuringStack(s.plugin.initialize, args, 4, &left);
  expectEq(r, 1, "pi_initialize result");
  expectEq(left, 0, "bytes pi_initialize left on the stack");
  expectEq(std::string(name), "Deconvolution", "name");
  expectEq(std::string(description), "Richardson-Lucy deconvolution.", "description");
  // Exactly the texts and their NUL: the host's buffers may be no larger.
  expect(static_cast<unsigned char>(name[14]) == 0x55, "pi_initialize wrote past the name");
  expect(static_cast<unsigned char>(description[31]) == 0x55,
         "pi_initialize wrote past the description");
}

// Runs pi_activate with the scenario's steps on the timer; returns its result.
std::int32_t activate(Session& s, std::vector<Step> scenarioSteps) {
  steps = std::move(scenarioSteps);
  nextStep = 0;
  ticksWaiting = 0;
  // A final step that closes a dialog its scenario left open, so the run always ends.
  steps.push_back([](HWND dialog) {
    fail("the dialog was still open after the scenario's steps");
    escapeIfStuck(dialog);
    return true;
  });
  UINT_PTR timer = SetTimer(nullptr, 0, 20, onTick);
  std::uint32_t args[2] = {1, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s.mainWindow))};
  std::int32_t left = 0;
  auto r = static_cast<std::int32_t>(callMeasuringStack(s.plugin.activate, args, 2, &left));
  KillTimer(nullptr, timer);
  expectEq(left, 0, "bytes pi_activate left on the stack");
  // Every scenario step but the safety net must have run.
  if (nextStep + 1 < steps.size()) fail("the dialog ended before step " + std::to_string(nextStep));
  return r;
}

void finalize(Session& s) {
  std::uint32_t args[1] = {0};
  std::int32_t left = 0;
  callMeasuringStack(s.plugin.finalize, args, 1, &left);
  expectEq(left, 0, "bytes pi_finalize left on the stack");
}

DWORD WINAPI unloadFully(LPVOID module) {
  // As often as this process loaded it, so that the last FreeLibrary unloads it.
  for (int i = 0; i < libraryLoads; ++i) FreeLibrary(static_cast<HMODULE>(module));
  return 0;
}

// A host may unload the plug-in after pi_finalize. The unloading runs the DLL's
// destructors under the loader lock, where waiting for one of its own threads would
// never end; so it runs on a thread of its own here, with a time limit.
void expectUnloads(Session& s) {
  HMODULE module = s.plugin.module;
  // Every LoadLibrary of this process on the DLL, so that the last one unloads it.
  HANDLE t = CreateThread(nullptr, 0, unloadFully, module, 0, nullptr);
  DWORD waited = WaitForSingleObject(t, 10000);
  expect(waited == WAIT_OBJECT_0, "FreeLibrary did not return within 10 s");
  if (waited == WAIT_OBJECT_0) CloseHandle(t);
  else std::_Exit(1);  // the loader lock is held for good: nothing else can finish
}

std::vector<std::int32_t> commandNumbers() {
  std::vector<std::int32_t> n;
  for (const auto& c : commandLog) n.push_back(c.command);
  return n;
}

std::string join(const std::vector<std::int32_t>& v) {
  std::string s;
  for (auto x : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(x);
  }
  return s;
}

void expectSourceUnchanged(const Session& s) {
  expect(std::memcmp(windows[0].pixels.data(), s.sourceCopy.data(),
                     s.sourceCopy.size() * sizeof(float)) == 0,
         "the host image was changed");
}

Step closeWith(const std::string& how) {
  return [how](HWND dialog) {
    if (how == "cancel")
      clickButton(dialog, ID_CANCEL);
    else
      pressKey(dialog, ID_ITERATIONS, VK_ESCAPE);
    return true;
  };
}

// --- Scenarios ----------------------------------------------------------------------

// The entry points: plain names only, stdcall, pi_finalize harmless before any run.
int scenarioExports(const Options& o) {
  HMODULE m = LoadLibraryA(windowsPath(o.dll).c_str());
  if (!m) {
    fail("LoadLibrary failed");
    return 1;
  }
  ++libraryLoads;
  for (const char* decorated : {"pi_initialize@16", "_pi_initialize@16", "pi_activate@8",
                                "_pi_activate@8", "pi_finalize@4", "_pi_finalize@4"})
    expect(GetProcAddress(m, decorated) == nullptr, std::string("decorated export ") + decorated);
  Plugin p = loadPlugin(o.dll);
  Session s;
  s.plugin = p;
  finalize(s);  // before pi_initialize: nothing to do, nothing to break
  Options quiet = o;
  Session t = start(quiet);  // name, description, stack of pi_initialize
  getPixelsStatus = 0;
  std::int32_t r = activate(t, {});
  expectEq(r, 0, "pi_activate result when the host refuses the pixels");
  finalize(t);
  return 0;
}

// The edition check decides the offset on the one command pi_activate sends through
// the wrapper; the two direct calls never carry it.
int scenarioEdition(const Options& o) {
  Session s = start(o);
  std::int32_t r = activate(s, {closeWith("esc")});
  expectEq(r, 2, "pi_activate result after Esc");
  auto n = commandNumbers();
  if (n.size() < 3) {
    fail("fewer than three commands: " + join(n));
    return 0;
  }
  expectEq(n[0], CMD_GET_PIXELS, "first command");
  expectEq(n[1], CMD_GET_SIZE, "second command");
  expectEq(n[2], CMD_GET_TITLE + (o.expectOffset ? EDITION_OFFSET : 0),
           "title query for main window \"" + o.mainTitle + "\"");
  if (!o.expectOffset)
    for (std::size_t i = 3; i < n.size(); ++i)
      expect(n[i] < EDITION_OFFSET, "offset command " + std::to_string(n[i]) + " from a plain host");
  return 0;
}

// Only statuses 1 and 2 of the first HOST_GET_PIXELS let the activation go on.
int scenarioStatus(const Options& o) {
  Session s = start(o);
  std::vector<std::int32_t> goOn[2];
  for (std::int32_t status : {0, 3, -1, 1, 2}) {
    commandLog.clear();
    getPixelsStatus = status;
    bool proceeds = status == 1 || status == 2;
    std::int32_t r = activate(s, proceeds ? std::vector<Step>{closeWith("esc")} : std::vector<Step>{});
    std::string tag = "status " + std::to_string(status);
    auto n = commandNumbers();
    if (proceeds) {
      expectEq(r, 2, tag + ": pi_activate after Esc");
      goOn[status - 1] = n;
    } else {
      expectEq(r, status, tag + ": pi_activate result");
      expectEq(join(n), "0", tag + ": commands sent");
      expect(dialogWindow() == nullptr, tag + ": a dialog was opened");
    }
  }
  expect(goOn[0].size() > 3, "status 1 went no further than " + join(goOn[0]));
  expectEq(join(goOn[1]), join(goOn[0]), "commands after status 2 against status 1");
  return 0;
}

// The dialog as it opens, the model switch, About, and the way it is closed.
int scenarioDialog(const Options& o) {
  Session s = start(o);
  std::vector<std::string> fieldsAtOpen;
  std::vector<Step> st;
  st.push_back([&](HWND d) {
    expectEq(windowText(d), DIALOG_CAPTION, "dialog caption");
    expect(GetWindow(d, GW_OWNER) == s.mainWindow, "dialog owned by the window given to pi_activate");
    expectEq(fieldText(d, ID_ITERATIONS), "10", "iterations at open");
    expect(isChecked(d, ID_COMA), "Coma checked at open");
    expect(!isChecked(d, ID_TRACKING), "Tracking unchecked at open");
    expect(isEnabled(d, ID_CENTRAL_X) && isEnabled(d, ID_CENTRAL_Y), "centre fields enabled at open");
    for (int id : FIELD_IDS) fieldsAtOpen.push_back(fieldText(d, id));
    char cx[16];
    std::snprintf(cx, sizeof cx, "%4d", o.width / 2);
    expectEq(fieldText(d, ID_CENTRAL_X), cx, "centre x at open");
    std::snprintf(cx, sizeof cx, "%4d", o.height / 2);
    expectEq(fieldText(d, ID_CENTRAL_Y), cx, "centre y at open");
    expectEq(static_cast<long long>(windows.size()), 2, "windows after the dialog start");
    if (windows.size() >= 2) {
      const HostWindow& result = windows[1];
      expectEq(result.title, "Orig Image", "result window title");
      expectEq(result.refreshes, 1, "result window refreshes at open");
      expect(result.width == o.width && result.height == o.height, "result window size");
      expect(result.pixels == s.sourceCopy, "result window does not hold the host image");
    }
    clickButton(d, ID_TRACKING);
    return true;
  });
  st.push_back([&](HWND d) {
    expect(isChecked(d, ID_TRACKING) && !isChecked(d, ID_COMA), "Tracking checked after its click");
    expect(!isEnabled(d, ID_CENTRAL_X) && !isEnabled(d, ID_CENTRAL_Y), "centre fields disabled");
    PostMessageA(d, WM_COMMAND, MAKEWPARAM(ID_COMA, BN_DOUBLECLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(d, ID_COMA)));
    return true;
  });
  st.push_back([&](HWND d) {
    expect(isChecked(d, ID_COMA) && !isChecked(d, ID_TRACKING), "Coma checked after a double click");
    expect(isEnabled(d, ID_CENTRAL_X) && isEnabled(d, ID_CENTRAL_Y), "centre fields enabled again");
    clickButton(d, ID_ABOUT);
    return true;
  });
  st.push_back([&](HWND) {
    HWND box = findThreadWindow(ABOUT_CAPTION);
    if (!box) return false;
    expectEq(messageBoxText(box), ABOUT_TEXT, "About text");
    expect(GetWindow(box, GW_OWNER) == dialogWindow(), "About box owned by the dialog");
    PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    return true;
  });
  st.push_back([&](HWND d) {
    if (findThreadWindow(ABOUT_CAPTION)) return false;
    for (std::size_t i = 0; i < fieldsAtOpen.size(); ++i)
      expectEq(fieldText(d, FIELD_IDS[i]), fieldsAtOpen[i], "field after the model switch and About");
    return true;
  });
  std::size_t commandsBeforeClose = 0;
  st.push_back([&](HWND) {
    commandsBeforeClose = commandLog.size();
    return true;
  });
  st.push_back(closeWith(o.close));
  std::int32_t r = activate(s, st);
  expectEq(r, 2, "pi_activate after " + o.close);
  expectEq(static_cast<long long>(commandLog.size()), static_cast<long long>(commandsBeforeClose),
           "host commands after " + o.close);
  if (windows.size() >= 2) expectEq(windows[1].title, "Orig Image", "result window after " + o.close);
  expectSourceUnchanged(s);
  finalize(s);
  return 0;
}

// Show PSF twice: one "PSFs" window, made once and refreshed twice.
int scenarioShowPsf(const Options& o) {
  Session s = start(o);
  std::vector<Step> st;
  st.push_back([](HWND d) {
    clickButton(d, ID_SHOW_PSF);
    return true;
  });
  st.push_back([](HWND d) {
    clickButton(d, ID_SHOW_PSF);
    return true;
  });
  st.push_back(closeWith("cancel"));
  std::int32_t r = activate(s, st);
  expectEq(r, 2, "pi_activate after Cancel");
  std::vector<int> psfs;
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (windows[i].title == "PSFs") psfs.push_back(static_cast<int>(i));
  expectEq(static_cast<long long>(psfs.size()), 1, "windows titled PSFs");
  expectEq(static_cast<long long>(windows.size()), 3, "host windows (source, result, PSFs)");
  if (psfs.size() == 1) {
    const HostWindow& p = windows[psfs[0]];
    expectEq(p.refreshes, 2, "PSFs refreshes");
    expect(p.width == o.width && p.height == o.height, "PSFs window size");
    bool any = false;
    for (float v : p.pixels) any = any || v != 0.0f;
    expect(any, "PSFs window is blank");
  }
  expectSourceUnchanged(s);
  return 0;
}

// Ok (or Enter): the progress titles, the final title, the refreshes, the source kept.
int scenarioOk(const Options& o, bool byEnter, bool unloadAfterwards) {
  Session s = start(o);
  bool okSeenDisabled = true, running = false;
  onSetTitle = [&](std::int32_t) {
    HWND d = dialogWindow();
    // The run happens inside the Ok command, with the dialog marked to end.
    if (running && d && isEnabled(d, ID_OK)) okSeenDisabled = false;
  };
  std::vector<Step> st;
  st.push_back([&](HWND d) {
    setField(d, ID_ITERATIONS, o.iterations);
    running = true;
    if (byEnter)
      pressKey(d, ID_MINOR, VK_RETURN);
    else
      clickButton(d, ID_OK);
    return true;
  });
  std::int32_t r = activate(s, st);
  onSetTitle = nullptr;
  expectEq(r, 1, std::string("pi_activate after ") + (byEnter ? "Enter" : "Ok"));
  expect(okSeenDisabled, "Ok stays enabled during the run");
  expect(dialogWindow() == nullptr, "the dialog outlived pi_activate");
  if (windows.size() < 2) {
    fail("no result window");
    return 0;
  }
  const HostWindow& result = windows[1];
  int n = std::atoi(o.iterations.c_str());
  std::vector<std::string> expected{"Orig Image"};
  for (int i = 0; i < n; ++i) expected.push_back("Iteration " + std::to_string(i) + "/" + std::to_string(n));
  char final[128];
  std::snprintf(final, sizeof final, "%s Deconvolved (%3d Iters)", o.imageTitle.c_str(), n);
  expected.push_back(final);
  std::string got, want;
  for (const auto& t : result.titles) got += "[" + t + "]";
  for (const auto& t : expected) want += "[" + t + "]";
  expectEq(got, want, "result window titles");
  expectEq(result.refreshes, n + 2, "result window refreshes (the original, each iteration, the end)");
  expect(result.pixels != s.sourceCopy, "the result equals the original");
  expectSourceUnchanged(s);
  if (unloadAfterwards) {
    finalize(s);
    expectUnloads(s);
  }
  return 0;
}

// --- The dialog template as the DLL carries it ------------------------------------

struct ExpectedControl {
  int id;
  const char* className;  // lower case
  const char* text;
  short x, y, width, height;
  std::uint32_t style;
};

const ExpectedControl EXPECTED_CONTROLS[] = {
    {1, "button", "Ok", 6, 146, 50, 14, 0x50010001},
    {2, "button", "Cancel", 64, 146, 50, 14, 0x50010000},
    {1004, "button", "About", 147, 146, 31, 14, 0x50000000},
    {1019, "button", "Show PSF", 11, 110, 51, 14, 0x50000000},
    {1008, "edit", "", 11, 130, 22, 12, 0x50832008},
    {1013, "edit", "", 11, 30, 22, 12, 0x50830008},
    {1014, "edit", "", 11, 45, 22, 12, 0x50830008},
    {1015, "edit", "", 11, 60, 22, 12, 0x50830008},
    {1020, "edit", "", 11, 75, 22, 12, 0x50832008},
    {1022, "edit", "", 11, 90, 22, 12, 0x50832008},
    {1012, "static", "Iterations", 35, 132, 80, 8, 0x50020000},
    {1016, "static", "Minor Radius", 35, 32, 80, 8, 0x50020000},
    {1017, "static", "Major Radius (at center)", 35, 47, 80, 8, 0x50020000},
    {1018, "static", "Major Radius (at corner)", 35, 62, 80, 8, 0x50020000},
    {1021, "static", "Central x", 35, 77, 80, 8, 0x50020000},
    {1023, "static", "Central y", 35, 92, 80, 8, 0x50020000},
    {1024, "button", "Coma/Field-Curvature", 6, 9, 90, 12, 0x50020004},
    {1025, "button", "Tracking Error", 102, 9, 60, 12, 0x50020004},
};

// Reads the standard (not extended) dialog template format: a header, then each
// control's record aligned to 4 bytes, with texts as UTF-16 or as 0xFFFF and a number.
class TemplateReader {
 public:
  explicit TemplateReader(const std::uint8_t* data) : base_(data), p_(data) {}
  std::uint32_t dword() {
    std::uint32_t v;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }
  std::uint16_t word() {
    std::uint16_t v;
    std::memcpy(&v, p_, 2);
    p_ += 2;
    return v;
  }
  short shortValue() { return static_cast<short>(word()); }
  // A name or an ordinal; an ordinal comes back as "#<number>".
  std::string nameOrOrdinal() {
    std::uint16_t first = word();
    if (first == 0xFFFF) return "#" + std::to_string(word());
    std::string s;
    for (std::uint16_t c = first; c != 0; c = word()) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
  }
  void alignDword() {
    while ((p_ - base_) % 4) ++p_;
  }
  void skip(std::size_t n) { p_ += n; }

 private:
  const std::uint8_t* base_;
  const std::uint8_t* p_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Template 101 of the DLL, field by field, against the expected dialog.
int scenarioTemplate(const Options& o) {
  Plugin p = loadPlugin(o.dll);
  HRSRC found = FindResourceA(p.module, MAKEINTRESOURCEA(101), MAKEINTRESOURCEA(5));  // RT_DIALOG
  if (!found) {
    fail("the DLL has no dialog template 101");
    return 0;
  }
  auto* data = static_cast<const std::uint8_t*>(LockResource(LoadResource(p.module, found)));
  TemplateReader r(data);
  std::uint32_t style = r.dword();
  expect(style != 0xFFFF0001, "template 101 is an extended template");
  expectEq(style, 0x80C008C4u, "dialog style");
  expectEq(r.dword(), 0, "dialog extended style");
  std::uint16_t count = r.word();
  expectEq(count, 18, "control count");
  short x = r.shortValue(), y = r.shortValue(), cx = r.shortValue(), cy = r.shortValue();
  expect(x == 0 && y == 0 && cx == 186 && cy == 166, "dialog position and size");
  expectEq(r.nameOrOrdinal(), "", "dialog menu");
  expectEq(r.nameOrOrdinal(), "", "dialog class");
  expectEq(r.nameOrOrdinal(), DIALOG_CAPTION, "dialog caption");
  expectEq(r.word(), 8, "font size");
  expectEq(r.nameOrOrdinal(), "MS Sans Serif", "font");
  const char* atoms[] = {"button", "edit", "static"};  // ordinals 0x80, 0x81, 0x82
  for (std::uint16_t i = 0; i < count && i < 18; ++i) {
    const ExpectedControl& e = EXPECTED_CONTROLS[i];
    std::string tag = "control " + std::to_string(i + 1) + " (" + std::to_string(e.id) + ")";
    r.alignDword();
    expectEq(r.dword(), e.style, tag + " style");
    expectEq(r.dword(), 0, tag + " extended style");
    short ix = r.shortValue(), iy = r.shortValue(), icx = r.shortValue(), icy = r.shortValue();
    expect(ix == e.x && iy == e.y && icx == e.width && icy == e.height, tag + " position and size");
    expectEq(r.word(), e.id, tag + " id");
    std::string cls = r.nameOrOrdinal();
    if (cls.size() > 1 && cls[0] == '#') {
      int ordinal = std::atoi(cls.c_str() + 1);
      cls = ordinal >= 0x80 && ordinal <= 0x82 ? atoms[ordinal - 0x80] : cls;
    }
    expectEq(lower(cls), e.className, tag + " class");
    expectEq(r.nameOrOrdinal(), e.text, tag + " text");
    r.skip(r.word());  // creation data
  }
  return 0;
}

// What typing does in the real edit controls: capitals everywhere, digits only where
// the field is a number, and no host command from any edit notification.
int scenarioTyping(const Options& o) {
  Session s = start(o);
  std::size_t commandsAtOpen = 0;
  auto typeInto = [](HWND d, int id, const char* text) {
    HWND field = GetDlgItem(d, id);
    SetWindowTextA(field, "");
    for (const char* c = text; *c; ++c) PostMessageA(field, WM_CHAR, static_cast<unsigned char>(*c), 1);
  };
  std::vector<Step> st;
  st.push_back([&](HWND d) {
    commandsAtOpen = commandLog.size();
    typeInto(d, ID_MINOR, "2e");  // short: a field without ES_AUTOHSCROLL refuses what overflows
    typeInto(d, ID_MAJOR_CENTER, "x2");
    typeInto(d, ID_ITERATIONS, "1x2");
    typeInto(d, ID_CENTRAL_X, "-7");
    return true;
  });
  st.push_back([&](HWND d) {
    expectEq(fieldText(d, ID_MINOR), "2E", "radius field after typing 2e");
    expectEq(fieldText(d, ID_MAJOR_CENTER), "X2", "radius field after typing x2");
    expectEq(fieldText(d, ID_ITERATIONS), "12", "iterations after typing 1x2");
    expectEq(fieldText(d, ID_CENTRAL_X), "7", "centre x after typing -7");
    expectEq(static_cast<long long>(commandLog.size()), static_cast<long long>(commandsAtOpen),
             "host commands while typing");
    return true;
  });
  st.push_back(closeWith("esc"));
  expectEq(activate(s, st), 2, "pi_activate after Esc");
  return 0;
}

// The whole run with what it showed written to --out, for the comparison with the
// native build: the field texts the estimation wrote, every refresh's title and pixels.
int scenarioRun(const Options& o) {
  Session s = start(o);
  std::vector<Step> st;
  st.push_back([&](HWND d) {
    std::FILE* f = std::fopen((outDir + "/fields.txt").c_str(), "wb");
    for (int id : FIELD_IDS) std::fprintf(f, "%d \"%s\"\n", id, fieldText(d, id).c_str());
    std::fprintf(f, "coma %d tracking %d\n", isChecked(d, ID_COMA), isChecked(d, ID_TRACKING));
    std::fclose(f);
    if (o.model == "tracking") clickButton(d, ID_TRACKING);
    return true;
  });
  st.push_back([&](HWND d) {
    for (const auto& [id, text] : o.fields) setField(d, id, text);
    return true;
  });
  for (int i = 0; i < o.showPsf; ++i)
    st.push_back([](HWND d) {
      clickButton(d, ID_SHOW_PSF);
      return true;
    });
  st.push_back([&](HWND d) {
    setField(d, ID_ITERATIONS, o.iterations);
    clickButton(d, ID_OK);
    return true;
  });
  std::int32_t r = activate(s, st);
  std::FILE* f = std::fopen((outDir + "/result.txt").c_str(), "wb");
  std::fprintf(f, "activate %d\n", r);
  std::fclose(f);
  expectSourceUnchanged(s);
  return 0;
}

// --- Threads and unloading ----------------------------------------------------------

int threadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    fail("no thread snapshot");
    return -1;
  }
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snapshot);
  return n;
}

// What one activation showed: the estimate's field texts, the commands sent (by number:
// the handles differ from one activation to the next), and every window it made.
struct Showing {
  std::int32_t result = 0;
  std::string fields;
  std::vector<std::int32_t> commands;
  std::vector<std::string> titles;
  std::vector<std::vector<float>> pixels;
};

// One activation on `image` as the source: Show PSF, then Ok with two iterations.
Showing showOn(Session& s, const std::vector<float>& image) {
  windows[0].pixels = image;
  s.sourceCopy = image;
  commandLog.clear();
  const std::size_t firstMade = windows.size();
  Showing shown;
  std::vector<Step> st;
  st.push_back([&](HWND d) {
    for (int id : FIELD_IDS) shown.fields.append("[").append(fieldText(d, id)).append("]");
    clickButton(d, ID_SHOW_PSF);
    return true;
  });
  st.push_back([](HWND d) {
    setField(d, ID_ITERATIONS, "2");
    clickButton(d, ID_OK);
    return true;
  });
  shown.result = activate(s, st);
  shown.commands = commandNumbers();
  for (std::size_t i = firstMade; i < windows.size(); ++i) {
    shown.titles.push_back(windows[i].title);
    shown.pixels.push_back(windows[i].pixels);
  }
  expectSourceUnchanged(s);
  return shown;
}

void expectSameShowing(const Showing& got, const Showing& first, const std::string& what) {
  expectEq(got.result, first.result, what + ": pi_activate");
  expectEq(got.fields, first.fields, what + ": the estimate's fields");
  expectEq(join(got.commands), join(first.commands), what + ": host commands");
  std::string gotTitles, firstTitles;
  for (const auto& t : got.titles) gotTitles += "[" + t + "]";
  for (const auto& t : first.titles) firstTitles += "[" + t + "]";
  expectEq(gotTitles, firstTitles, what + ": the windows made");
  expect(got.pixels == first.pixels, what + ": the pixels of the windows made differ");
}

const char* fileName(const std::string& path) {
  const char* name = path.c_str();
  for (const char* c = name; *c; ++c)
    if (*c == '/' || *c == '\\') name = c + 1;
  return name;
}

// A host that unloads its plug-ins after use and loads them again: no thread of the
// plug-in outlives pi_activate, FreeLibrary unloads it, and the library loaded again
// starts as in a new process. The image for the comparison has stars in its upper half
// only, so the star table's cells of the lower half keep whatever they held: nothing in
// a fresh library, the full image's stars in one that survived.
int scenarioReload(const Options& o) {
  const std::vector<float> full = syntheticImage(o.width, o.height);
  std::vector<float> upperHalf = full;
  for (std::size_t i = static_cast<std::size_t>(o.height / 2) * o.width; i < upperHalf.size(); ++i)
    upperHalf[i] = 100.0f;

  Session s = start(o);
  const int threadsBefore = threadsOfThisProcess();
  const Showing first = showOn(s, upperHalf);
  expectEq(threadsOfThisProcess(), threadsBefore, "threads after the first pi_activate");
  expectEq(first.result, 1, "pi_activate after Ok");
  showOn(s, full);
  expectEq(threadsOfThisProcess(), threadsBefore, "threads after the second pi_activate");
  // Within one library's life the table and the PSFs window stay, as they should: this
  // is what a library that survived its unloading would show.
  const Showing kept = showOn(s, upperHalf);
  expect(kept.commands != first.commands && kept.pixels != first.pixels,
         "the same library after the full image shows what it showed first: the image does not "
         "tell a kept star table from a fresh one");
  finalize(s);
  expectUnloads(s);
  libraryLoads = 0;
  const std::string module = fileName(o.dll);
  expect(GetModuleHandleA(module.c_str()) == nullptr, module + " is still loaded after FreeLibrary");

  Session again;
  again.plugin = loadPlugin(o.dll);
  again.mainWindow = s.mainWindow;
  initializePlugin(again);
  expectSameShowing(showOn(again, upperHalf), first, "the library loaded again");
  expectEq(threadsOfThisProcess(), threadsBefore, "threads after pi_activate of the library loaded again");
  finalize(again);
  expectUnloads(again);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: wine_host <exports|edition|status|dialog|template|typing|show-psf|ok|enter|unload|reload|run> --dll PATH\n"
               "  [--main-title T] [--expect-offset 0|1] [--image RAW --width W --height H]\n"
               "  [--image-title T] [--iterations N] [--model coma|tracking] [--field ID=TEXT]...\n"
               "  [--show-psf N] [--close esc|cancel] [--out DIR]\n");
  return 2;
}

// --- Host faults ----------------------------------------------------------------------

const char* const ERROR_CAPTION = "Deconvolution";
std::vector<std::string> boxesAnswered;

// Answers the plug-in's error boxes, which may come before any dialog exists.
void CALLBACK answerBoxes(HWND, UINT, UINT_PTR, DWORD) {
  if (HWND box = findThreadWindow(ERROR_CAPTION)) {
    boxesAnswered.push_back(messageBoxText(box));
    PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
  } else if (HWND dialog = dialogWindow()) {
    // The start went through after all: nothing more to see.
    PostMessageA(dialog, WM_COMMAND, ID_CANCEL, 0);
  }
}

std::int32_t activateAnsweringBoxes(Session& s) {
  UINT_PTR timer = SetTimer(nullptr, 0, 20, answerBoxes);
  std::uint32_t args[2] = {1, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(s.mainWindow))};
  std::int32_t left = 0;
  auto r = static_cast<std::int32_t>(callMeasuringStack(s.plugin.activate, args, 2, &left));
  KillTimer(nullptr, timer);
  return r;
}

bool answered(const char* part) {
  for (const std::string& text : boxesAnswered)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

// What a host can get wrong: pixels that are not there, windows it cannot make, an
// image too large for the planes of a 32-bit process. Each ends with a message box,
// no crash and the host image unchanged.
int scenarioHostFaults(const Options& o) {
  Session s = start(o);
  if (o.fault == "null-pixels") {
    nullSourcePixels = true;
    expectEq(activateAnsweringBoxes(s), 0, "pi_activate without the host's pixels");
    expect(answered("no pixels"), "no box told of the missing pixels");
    expectEq(static_cast<long long>(windows.size()), 1, "windows made without pixels");
  } else if (o.fault == "no-result-window") {
    failNewImageFrom = 2;
    expectEq(activateAnsweringBoxes(s), 2, "pi_activate without a result window");
    expect(answered("could not open a window"), "no box told of the missing window");
    expect(dialogWindow() == nullptr, "the dialog stayed open");
  } else if (o.fault == "too-large") {
    // 1.6 GB a plane: within the 32-bit byte count, far beyond what the address space
    // of a 32-bit process can hand out in one piece, let alone seven times.
    reportedWidth = 20000;
    reportedHeight = 20000;
    const std::int32_t r = activateAnsweringBoxes(s);
    expect(r == 0 || r == 2, "pi_activate on an image too large: " + std::to_string(r));
    expect(answered("too large") || answered("not enough memory") || answered("could not open"),
           "no box told that the image is too large");
    std::printf("too-large: pi_activate %d, box \"%s\"\n", r,
                boxesAnswered.empty() ? "" : boxesAnswered[0].c_str());
  } else if (o.fault == "too-large-for-seven") {
    // 256 MB a plane: the host holds two such windows, and the dialog start's seven
    // planes run out of address space part of the way through.
    const std::int32_t r = activateAnsweringBoxes(s);
    expectEq(r, 2, "pi_activate when the planes run out");
    expect(answered("not enough memory"), "no box told that memory ran out");
  } else if (o.fault == "no-psf-window") {
    failNewImageFrom = 3;
    std::vector<Step> st;
    st.push_back([](HWND d) {
      clickButton(d, ID_SHOW_PSF);
      return true;
    });
    st.push_back([](HWND) {
      HWND box = findThreadWindow(ERROR_CAPTION);
      if (!box) return false;
      boxesAnswered.push_back(messageBoxText(box));
      PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
      return true;
    });
    st.push_back([](HWND d) {
      if (findThreadWindow(ERROR_CAPTION)) return false;
      expect(isEnabled(d, ID_OK), "Ok disabled after a failed Show PSF");
      return true;
    });
    st.push_back(closeWith("esc"));
    expectEq(activate(s, st), 2, "pi_activate after a failed Show PSF");
    expect(answered("PSFs window"), "no box told of the missing PSFs window");
  } else {
    fail("unknown fault " + o.fault);
  }
  expectSourceUnchanged(s);
  finalize(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Options o;
  o.scenario = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--dll") o.dll = v;
    else if (a == "--main-title") o.mainTitle = v;
    else if (a == "--expect-offset") o.expectOffset = std::atoi(v.c_str());
    else if (a == "--image") o.imagePath = v;
    else if (a == "--width") o.width = std::atoi(v.c_str());
    else if (a == "--height") o.height = std::atoi(v.c_str());
    else if (a == "--image-title") o.imageTitle = v;
    else if (a == "--iterations") o.iterations = v;
    else if (a == "--model") o.model = v;
    else if (a == "--show-psf") o.showPsf = std::atoi(v.c_str());
    else if (a == "--close") o.close = v;
    else if (a == "--fault") o.fault = v;
    else if (a == "--out") outDir = windowsPath(v);
    else if (a == "--field") {
      auto eq = v.find('=');
      if (eq == std::string::npos) return usage();
      o.fields.emplace_back(std::atoi(v.substr(0, eq).c_str()), v.substr(eq + 1));
    } else return usage();
  }
  if (o.dll.empty()) return usage();
  if (!outDir.empty()) {
    refreshList = std::fopen((outDir + "/refreshes.txt").c_str(), "wb");
    if (!refreshList) {
      fail("cannot write to " + outDir);
      return 1;
    }
  }

  if (o.scenario == "exports") scenarioExports(o);
  else if (o.scenario == "edition") scenarioEdition(o);
  else if (o.scenario == "status") scenarioStatus(o);
  else if (o.scenario == "dialog") scenarioDialog(o);
  else if (o.scenario == "template") scenarioTemplate(o);
  else if (o.scenario == "typing") scenarioTyping(o);
  else if (o.scenario == "show-psf") scenarioShowPsf(o);
  else if (o.scenario == "ok") scenarioOk(o, false, false);
  else if (o.scenario == "enter") scenarioOk(o, true, false);
  else if (o.scenario == "unload") scenarioOk(o, false, true);
  else if (o.scenario == "host-faults") scenarioHostFaults(o);
  else if (o.scenario == "reload") scenarioReload(o);
  else if (o.scenario == "run") {
    if (outDir.empty()) return usage();
    scenarioRun(o);
  } else return usage();

  if (refreshList) std::fclose(refreshList);
  std::printf("%s: %s\n", o.scenario.c_str(), failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
