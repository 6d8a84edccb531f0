// The dialog's fields with any text in them, through the real plug-in on a small image:
// the integer fields must read as a whole unsigned (or signed) decimal number within 32
// bits or as 0; the radius fields must be either refused with a message before anything
// runs, or give a blur of at most the documented number of passes; Show PSF and Ok must
// then run to their end; and the host's image must stay as it was.
//
// Input: up to seven texts separated by line feeds, for the iteration, minor, major at
// centre, major at corner, centre x and centre y fields, then a byte of flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/plugin_state.h"
#include "base/window_titles.h"
#include "host/native_host.h"
#include "image/plane.h"
#include "platform/headless_ui.h"
#include "plugin/plugin.h"
#include "plugin/shell.h"
#include "psf/blur_plan.h"
#include "psf/params.h"
#include "resources/resource_ids.h"

namespace {

constexpr std::int32_t WIDTH = 32;
constexpr std::int32_t HEIGHT = 24;
constexpr int FIELDS[] = {IDC_ITERATIONS, IDC_MINOR_RADIUS, IDC_MAJOR_CENTER, IDC_MAJOR_CORNER,
                          IDC_CENTRAL_X,  IDC_CENTRAL_Y};
// Runs longer than this would only slow the search down; their plans are still checked.
constexpr std::int32_t MAX_PASSES_RUN = 2;
constexpr std::uint64_t MAX_ITERATIONS_RUN = 1;

void check(bool condition) {
  if (!condition) std::abort();
}

// What GetDlgItemInt has to translate: blanks, then (signed only) one '-', then
// decimal digits to the end of the text, within the 32-bit range.
bool referenceInt(const std::string& text, bool isSigned, std::uint32_t& value) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return false;
  bool negative = false;
  if (isSigned && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == text.size()) return false;
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  if (isSigned && magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return false;
  value = negative ? 0u - static_cast<std::uint32_t>(magnitude) : static_cast<std::uint32_t>(magnitude);
  return true;
}

void checkIntField(HWND dialog, int id) {
  const std::string text = headless::controlText(dialog, id);
  for (BOOL isSigned : {FALSE, TRUE}) {
    std::uint32_t expected = 0;
    const bool translatable = referenceInt(text, isSigned != FALSE, expected);
    BOOL translated = TRUE;
    const UINT value = GetDlgItemInt(dialog, id, &translated, isSigned);
    check((translated != FALSE) == translatable);
    check(value == (translatable ? expected : 0u));
  }
}

std::vector<float> sourceImage() {
  std::vector<float> pixels(static_cast<std::size_t>(WIDTH * HEIGHT));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 100.0f + static_cast<float>((i * 37) % 11);
  pixels[WIDTH * 12 + 16] = 5000.0f;
  return pixels;
}

int boxes = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<float> source = sourceImage();
  // A host of its own for every input, so that nothing accumulates; the preview
  // window the plug-in keeps for its life belonged to the previous one.
  host::NativeHost app("Fuzz host");
  char name[14];
  char description[31];
  pi_initialize(app.callback(), name, description, app.mainWindow());
  freePlane(plugin.psfCanvas);
  plugin.psfCanvas = nullptr;
  plugin.psfWindow = 0;
  plugin.psfPixels = nullptr;
  headless::setMessageBoxHandler([](HWND, const char*, const char*, unsigned) {
    ++boxes;
    return IDOK;
  });

  std::vector<std::string> texts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (texts.size() < 6) {
    const std::size_t end = rest.find('\n');
    texts.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(end + 1);
  }
  const std::uint8_t flags = rest.empty() ? 0 : static_cast<std::uint8_t>(rest.back());
  // Typed text goes through the fields' filters; text set by a program (or pasted)
  // reaches even the digit-only fields unfiltered.
  const bool setDirectly = flags & 1;
  const bool tracking = flags & 2;

  const HostImage image = app.addImage(WIDTH, HEIGHT, source, "Fuzz");
  boxes = 0;
  bool ran = false;
  headless::setDialogUser([&](HWND dialog) {
    for (std::size_t n = 0; n < texts.size(); ++n) {
      // Text is NUL-terminated on its way into a control, as on Windows.
      const std::string text(texts[n].c_str());
      if (setDirectly) {
        SetDlgItemTextA(dialog, FIELDS[n], text.c_str());
      } else {
        headless::typeText(dialog, FIELDS[n], text);
      }
    }
    if (tracking) headless::click(dialog, IDC_TRACKING);
    for (int id : {IDC_ITERATIONS, IDC_CENTRAL_X, IDC_CENTRAL_Y}) checkIntField(dialog, id);

    const char* problem = psfFieldsProblem(dialog);
    if (problem) {
      // Refused with a message, and nothing happens: the dialog stays open.
      headless::click(dialog, IDC_SHOW_PSF);
      headless::pressEnter(dialog);
      check(boxes == 2);
      check(!headless::isEnding(dialog));
      headless::pressEscape(dialog);
      return;
    }
    const PsfParams params = readPsfParams(dialog);
    const auto plan = std::make_unique<BlurPlan>();
    planBlur(params, WIDTH, HEIGHT, plugin.psfModel, *plan);
    // A radius of MAX_PSF_RADIUS gives (100 * 100) / 2 + 1 passes.
    check(plan->passes >= 1 && plan->passes <= 5001);
    if (plan->passes > MAX_PASSES_RUN) {
      headless::pressEscape(dialog);
      return;
    }
    headless::click(dialog, IDC_SHOW_PSF);
    const std::uint32_t iterations = GetDlgItemInt(dialog, IDC_ITERATIONS, nullptr, FALSE);
    if (iterations <= MAX_ITERATIONS_RUN) {
      ran = headless::pressEnter(dialog);
    } else {
      headless::pressEscape(dialog);
    }
  });
  const std::int32_t status = pi_activate(image, app.mainWindow());
  headless::setDialogUser({});

  check(status == (ran ? IDOK : IDCANCEL));
  check(std::memcmp(app.window(image).pixels.data(), source.data(),
                    source.size() * sizeof(float)) == 0);
  if (ran) {
    check(app.findWindowTitled(std::string("Fuzz") + RESULT_TITLE_MARK) != 0);
  }
  return 0;
}
