#include "tool/job/plugin_run.h"

#include <strings.h>

#include <cstring>
#include <exception>
#include <tuple>
#include <stdexcept>

#include "base/window_titles.h"
#include "platform/headless_ui.h"
#include "platform/large_pages.h"
#include "resources/resource_ids.h"

namespace cli {

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

const char* modelName(Model model) { return model == Model::Tracking ? "tracking" : "coma"; }

namespace {

std::string notAccepted(const std::string& text, int id) {
  return "the dialog did not accept \"" + text + "\" in field " + std::to_string(id);
}

}  // namespace

bool typedWithoutDialog(const DialogFields& given, FieldTexts& used, std::string& problem) {
  used = FieldTexts{};
  const std::tuple<const std::optional<std::string>*, std::string*, int, bool> edits[] = {
      {&given.iterations, &used.iterations, IDC_ITERATIONS, true},
      {&given.minorRadius, &used.minorRadius, IDC_MINOR_RADIUS, false},
      {&given.majorCenter, &used.majorCenter, IDC_MAJOR_CENTER, false},
      {&given.majorCorner, &used.majorCorner, IDC_MAJOR_CORNER, false},
      {&given.centerX, &used.centerX, IDC_CENTRAL_X, true},
      {&given.centerY, &used.centerY, IDC_CENTRAL_Y, true}};
  for (const auto& [text, field, id, whole] : edits) {
    if (!*text) continue;
    std::string held;
    for (const char c : **text) {
      if (whole && (c < '0' || c > '9')) continue;
      held += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (strcasecmp(held.c_str(), (*text)->c_str()) != 0) {
      problem = notAccepted(**text, id);
      return false;
    }
    *field = held;
  }
  if (given.model) used.model = *given.model;
  return true;
}

namespace {

// Gives a window's pixels back to the system: the host keeps every window for the
// process's life, and `pixels = {}` would empty the vector but keep its memory.
void freePixels(std::vector<float>& pixels) { std::vector<float>().swap(pixels); }

FieldTexts readFields(HWND dialog) {
  FieldTexts f;
  f.iterations = headless::controlText(dialog, IDC_ITERATIONS);
  f.minorRadius = headless::controlText(dialog, IDC_MINOR_RADIUS);
  f.majorCenter = headless::controlText(dialog, IDC_MAJOR_CENTER);
  f.majorCorner = headless::controlText(dialog, IDC_MAJOR_CORNER);
  f.centerX = headless::controlText(dialog, IDC_CENTRAL_X);
  f.centerY = headless::controlText(dialog, IDC_CENTRAL_Y);
  f.model = headless::isChecked(dialog, IDC_TRACKING) ? Model::Tracking : Model::Coma;
  return f;
}

// The plug-in's one way to tell why it stops is a message box for a person. Some of its
// messages mean that memory ran short: "The image is too large to process (W x H
// pixels)." where a plane cannot be set aside (an image within the job's size limits is
// never too large for it otherwise), "There is not enough memory to process this
// image." as its dialog starts, and "Not enough memory to run the deconvolution." or
// "... to show the PSFs." later. Here, and only here, its words are turned into a kind.
Reason reasonOfPluginMessage(const std::string& told) {
  static const char* const memory[] = {"The image is too large to process", "There is not enough memory",
                                       "Not enough memory"};
  for (const char* start : memory)
    if (told.compare(0, std::strlen(start), start) == 0) return Reason::Memory;
  return Reason::PluginFailed;
}

}  // namespace

PluginRunner::PluginRunner() = default;

PluginRunner::~PluginRunner() {
  if (entry_.finalize) entry_.finalize(0);
  headless::setDialogUser({});
}

void PluginRunner::startJob() {
  if (entry_.resetState) entry_.resetState();
}

bool PluginRunner::load(const std::string& libraryPath, std::string& error) {
  entry_ = host::loadPlugin(libraryPath, error);
  if (!entry_.activate) return false;
  host_ = std::make_unique<host::NativeHost>("deconvolve");
  host_->onSetTitle = [this](HostImage, const std::string& title) {
    if (onTitle) onTitle(title);
  };
  char name[14] = {};
  char description[31] = {};
  if (entry_.initialize(host_->callback(), name, description, host_->mainWindow()) != 1) {
    error = libraryPath + ": the plug-in refused to register";
    entry_ = {};
    return false;
  }
  return true;
}

bool PluginRunner::run(const float* pixels, int width, int height, const std::string& title,
                       const DialogFields& given, bool estimateOnly, bool showPsf,
                       PlaneResult& out, Failure& error,
                       const std::function<bool(DialogFields&)>& complete) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> sourcePixels;
  reserveLarge(sourcePixels, count);
  sourcePixels.assign(pixels, pixels + count);
  return run(std::move(sourcePixels), width, height, title, given, estimateOnly, showPsf, out, error, complete);
}

bool PluginRunner::run(std::vector<float> pixels, int width, int height, const std::string& title,
                       const DialogFields& given, bool estimateOnly, bool showPsf,
                       PlaneResult& out, Failure& error,
                       const std::function<bool(DialogFields&)>& complete) {
  return activate(pixels, false, width, height, title, given, estimateOnly, showPsf, out, error, complete);
}

bool PluginRunner::runLent(std::vector<float>& lent, int width, int height, const std::string& title,
                           const DialogFields& given, bool estimateOnly, bool showPsf, PlaneResult& out,
                           Failure& error, const std::function<bool(DialogFields&)>& complete) {
  return activate(lent, true, width, height, title, given, estimateOnly, showPsf, out, error, complete);
}

bool PluginRunner::activate(std::vector<float>& pixels, bool giveBack, int width, int height,
                            const std::string& title, const DialogFields& given, bool estimateOnly,
                            bool showPsf, PlaneResult& out, Failure& error,
                            const std::function<bool(DialogFields&)>& complete) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pixels.size() != count) throw std::invalid_argument("PluginRunner::run: the pixels are not width x height");
  host_->makeCurrent();
  const std::size_t createdBefore = host_->createdWindows().size();
  // The window first, then the pixels: a window that cannot be made leaves them with
  // their owner.
  const HostImage source = host_->addImage(width, height, {}, title);
  host_->window(source).pixels = std::move(pixels);
  // The plug-in is done with the source once the activation is over, however it ends:
  // its pixels go back to a lender, or are freed. The window the dialog start made for
  // the result holds the image as it was shown until Ok; what a run does not take of it
  // is freed too, and so are the working planes the plug-in keeps for its next start:
  // the tool has no more use for either, and a restoration or the next job runs after.
  // (The "PSFs" window stays: the plug-in draws into it again at the next Show PSF.)
  struct AfterActivation {
    PluginRunner& runner;
    HostImage source;
    std::size_t createdBefore;
    std::vector<float>& pixels;
    bool giveBack;
    bool ended = false;
    ~AfterActivation() {
      host::Window& window = runner.host_->window(source);
      if (giveBack) pixels = std::move(window.pixels);
      freePixels(window.pixels);
      if (!ended) return;
      const auto& created = runner.host_->createdWindows();
      // The dialog start makes the result window before any other.
      if (created.size() > createdBefore && created[createdBefore] != runner.host_->findWindowTitled(PSF_WINDOW_TITLE))
        freePixels(runner.host_->window(created[createdBefore]).pixels);
      if (runner.entry_.releasePlanes) runner.entry_.releasePlanes();
    }
  } after{*this, source, createdBefore, pixels, giveBack};

  bool sawDialog = false;
  std::string problem;
  // What the plug-in tells its user in a message box is the reason a run stops short;
  // it belongs in the tool's own message.
  std::string told;
  DialogFields fields = given;
  bool declined = false;
  headless::setMessageBoxHandler([&told](HWND, const char* text, const char*, unsigned) {
    told = text;
    return IDOK;
  });
  auto actAsUser = [&](HWND dialog) {
    sawDialog = true;
    out.estimate = readFields(dialog);
    if (estimateOnly) {
      headless::pressEscape(dialog);
      return;
    }
    if (complete && !complete(fields)) {
      declined = true;
      headless::pressEscape(dialog);
      return;
    }
    const std::pair<const std::optional<std::string>*, int> edits[] = {
        {&fields.iterations, IDC_ITERATIONS},   {&fields.minorRadius, IDC_MINOR_RADIUS},
        {&fields.majorCenter, IDC_MAJOR_CENTER}, {&fields.majorCorner, IDC_MAJOR_CORNER},
        {&fields.centerX, IDC_CENTRAL_X},        {&fields.centerY, IDC_CENTRAL_Y}};
    for (const auto& [text, id] : edits) {
      if (!*text) continue;
      // The fields raise letters and the integer ones drop anything but digits; what
      // the caller checked beforehand must arrive unchanged, or the run would use
      // another number than the one asked for.
      if (!headless::typeText(dialog, id, **text) ||
          strcasecmp(headless::controlText(dialog, id).c_str(), (*text)->c_str()) != 0) {
        problem = notAccepted(**text, id);
        headless::pressEscape(dialog);
        return;
      }
    }
    if (fields.model) headless::click(dialog, *fields.model == Model::Tracking ? IDC_TRACKING : IDC_COMA);
    out.used = readFields(dialog);
    if (showPsf) {
      headless::click(dialog, IDC_SHOW_PSF);
      const HostImage psf = host_->findWindowTitled(PSF_WINDOW_TITLE);
      if (!psf || host_->window(psf).pixels.size() != count) {
        problem = "the plug-in showed no PSF preview";
        headless::pressEscape(dialog);
        return;
      }
      out.psf = host_->window(psf).pixels;
    }
    if (stopBeforeOk) {
      headless::pressEscape(dialog);
      return;
    }
    if (!headless::pressEnter(dialog)) problem = "the dialog did not take Ok";
  };
  // Like the host, the user never throws into the plug-in's dialog: a failure here is
  // kept and raised once the activation has returned.
  std::exception_ptr userFault;
  headless::setDialogUser([&](HWND dialog) {
    try {
      actAsUser(dialog);
    } catch (...) {
      userFault = std::current_exception();
      headless::pressEscape(dialog);
    }
  });
  const std::int32_t status = entry_.activate(source, host_->mainWindow());
  after.ended = true;
  headless::setDialogUser({});
  headless::setMessageBoxHandler({});
  const std::string because = told.empty() ? "" : ": the plug-in says \"" + told + "\"";
  const Reason reason = reasonOfPluginMessage(told);
  if (userFault) std::rethrow_exception(userFault);
  if (const std::exception_ptr fault = host_->takeFault()) std::rethrow_exception(fault);

  if (declined) {
    error = {};
    return false;
  }
  if (!problem.empty()) {
    error = {reason, problem + because};
    return false;
  }
  if (!sawDialog) {
    error = {reason, "the plug-in opened no dialog (activation status " + std::to_string(status) + ")" + because};
    return false;
  }
  if (estimateOnly || stopBeforeOk) return true;
  if (status != 1) {
    error = {reason, "the plug-in's run ended with status " + std::to_string(status) + because};
    return false;
  }
  const auto& created = host_->createdWindows();
  if (created.size() <= createdBefore) {
    error = {Reason::PluginFailed, "the plug-in opened no result window"};
    return false;
  }
  host::Window& result = host_->window(created[createdBefore]);
  out.resultTitle = result.title;
  if (result.pixels.size() != count || result.title.find(RESULT_TITLE_MARK) == std::string::npos) {
    error = {reason, "the plug-in did not finish its run (result window titled \"" + result.title + "\")" + because};
    return false;
  }
  out.result = std::move(result.pixels);
  result.pixels = {};
  return true;
}

}  // namespace cli
