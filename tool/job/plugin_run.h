// Runs the plug-in the way its user would: the tool is the host application (through
// host::NativeHost) and the person at the dialog (through the headless dialog layer).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/native_host.h"
#include "tool/job/failure.h"

namespace cli {

enum class Model { Coma, Tracking };

// What the user types into the dialog. A field left empty keeps what the dialog shows
// when it opens, as for a user who only presses Ok. The texts go into the fields as
// typed, so they are read exactly as the dialog would read them.
struct DialogFields {
  std::optional<std::string> iterations;
  std::optional<std::string> minorRadius;
  std::optional<std::string> majorCenter;
  std::optional<std::string> majorCorner;
  std::optional<std::string> centerX;
  std::optional<std::string> centerY;
  std::optional<Model> model;
};

// The dialog's fields, as texts, at one moment.
struct FieldTexts {
  std::string iterations, minorRadius, majorCenter, majorCorner, centerX, centerY;
  Model model = Model::Coma;
};

struct PlaneResult {
  FieldTexts estimate;        // what the dialog showed when it opened
  FieldTexts used;            // what it held when Ok was pressed
  std::vector<float> result;  // the result window's pixels at the end
  std::vector<float> psf;     // the "PSFs" window, when asked for
  std::string resultTitle;
};

class PluginRunner {
 public:
  PluginRunner();
  ~PluginRunner();

  // Loads the library and registers it with the host. Once per process.
  bool load(const std::string& libraryPath, std::string& error);

  // A job of its own begins: the plug-in is put back as a freshly loaded library holds
  // itself (its star table), so that what ran before in the process does not reach this
  // job's estimate. The planes of one image's job share one state, as one host's would.
  void startJob();

  // One activation on one plane. estimateOnly: look at the estimate, then Cancel.
  // showPsf: press Show PSF after typing the fields and keep the "PSFs" window.
  // complete, when given, is called once the dialog shows its estimate and before
  // anything is typed: it may fill in more of the fields (work that can go on while the
  // plug-in opens its dialog), or return false to leave the dialog with Esc, and run
  // then returns false with an empty error. A failure's kind is Memory where the
  // plug-in says memory ran short.
  bool run(const float* pixels, int width, int height, const std::string& title,
           const DialogFields& fields, bool estimateOnly, bool showPsf, PlaneResult& out,
           Failure& error, const std::function<bool(DialogFields&)>& complete = {});
  // The same with pixels of the caller's own that it has no more use for (width x height
  // of them): the host's image window takes them as they are, without a copy.
  bool run(std::vector<float> pixels, int width, int height, const std::string& title,
           const DialogFields& fields, bool estimateOnly, bool showPsf, PlaneResult& out,
           Failure& error, const std::function<bool(DialogFields&)>& complete = {});
  // The same with pixels lent for the activation: the host's image window holds them as
  // they are (the buffer itself, so a pointer into it stays valid for a reader beside the
  // run), and they are back in `lent`, unchanged, when this returns or throws. While
  // the activation runs `lent` is empty.
  bool runLent(std::vector<float>& lent, int width, int height, const std::string& title,
               const DialogFields& fields, bool estimateOnly, bool showPsf, PlaneResult& out,
               Failure& error, const std::function<bool(DialogFields&)>& complete = {});

  // Type the fields (and press Show PSF when asked), then leave the dialog with Esc
  // instead of Ok: a run that wants the fields as the dialog reads them, and no result
  // (run returns true with `used` filled and `result` empty).
  bool stopBeforeOk = false;

  // Every title the plug-in sets on any window, as it is set.
  std::function<void(const std::string&)> onTitle;

 private:
  bool activate(std::vector<float>& pixels, bool giveBack, int width, int height, const std::string& title,
                const DialogFields& fields, bool estimateOnly, bool showPsf, PlaneResult& out, Failure& error,
                const std::function<bool(DialogFields&)>& complete);

  std::unique_ptr<host::NativeHost> host_;
  host::PluginEntryPoints entry_;
};

// The fields as the dialog holds them once `given` is typed into it, without opening it:
// for a run that needs nothing else of the dialog (every PSF field given). Its radius
// fields raise letters ("1e0" reads "1E0") and its whole-number fields drop anything but
// digits, as the typing in PluginRunner::run meets them; a text that would not arrive
// unchanged is refused as there. Fields not typed hold nothing, the model is Coma unless
// given, as the dialog opens. False with `problem` set when a text is refused.
bool typedWithoutDialog(const DialogFields& given, FieldTexts& used, std::string& problem);

// Trims the blanks the dialog pads its numbers with.
std::string trimmed(const std::string& text);
// "coma" or "tracking", as the tool's option and its outputs spell the models.
const char* modelName(Model model);

}  // namespace cli
