// The native half of the comparison with the DLL: the same run as the Windows test
// host's "run" scenario, through the native host and the headless dialog layer, writing
// the same record (field texts, the title and pixels of every refresh) to --out.
//   native_run --dll <libdeconvolution.so> --image <raw> --width W --height H --out DIR
//              [--image-title T] [--iterations N] [--model coma|tracking]
//              [--field ID=TEXT]... [--show-psf N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/native_host.h"
#include "platform/headless_ui.h"
#include "starfield/starfield.h"

namespace {

// The order here is the order of the lines in fields.txt. The Windows host lists the same ids in
// the same order, so the two files can be compared line by line.
const int FIELD_IDS[] = {1008, 1013, 1014, 1015, 1020, 1022};
constexpr int ID_OK = 1, ID_SHOW_PSF = 1019, ID_COMA = 1024, ID_TRACKING = 1025;

int usage() {
  std::fprintf(stderr, "usage: native_run --dll LIB --image RAW --width W --height H --out DIR "
                       "[--image-title T] [--iterations N] [--model coma|tracking] "
                       "[--field ID=TEXT]... [--show-psf N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dll, image, out, imageTitle = "M51.fit", iterations = "3", model = "coma";
  int width = 0, height = 0, showPsf = 0;
  std::vector<std::pair<int, std::string>> fields;
  // Options are read as name and value pairs, and a lone last argument is never looked at here. It
  // makes argc even, which the check after the loop rejects: with argc 4, the pair at 1 and 2 is
  // read, the loop stops at 3, and usage is printed.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--dll") dll = v;
    else if (a == "--image") image = v;
    else if (a == "--width") width = std::atoi(v.c_str());
    else if (a == "--height") height = std::atoi(v.c_str());
    else if (a == "--out") out = v;
    else if (a == "--image-title") imageTitle = v;
    else if (a == "--iterations") iterations = v;
    else if (a == "--model") model = v;
    else if (a == "--show-psf") showPsf = std::atoi(v.c_str());
    else if (a == "--field") {
      // Only the first '=' splits, so the text may hold more of them: "1013=2=3" sets control 1013
      // to "2=3".
      auto eq = v.find('=');
      if (eq == std::string::npos) return usage();
      fields.emplace_back(std::atoi(v.substr(0, eq).c_str()), v.substr(eq + 1));
    } else return usage();
  }
  if (argc % 2 == 0 || dll.empty() || image.empty() || out.empty() || width <= 0 || height <= 0)
    return usage();

  std::string error;
  host::PluginEntryPoints plugin = host::loadPlugin(dll, error);
  if (!plugin.initialize) {
    std::fprintf(stderr, "native_run: %s\n", error.c_str());
    return 1;
  }
  std::vector<float> pixels;
  // The cast comes before the product, so the pixel count is computed as size_t and not as int.
  if (!readRawFloats(image, pixels, static_cast<std::size_t>(width) * height)) {
    std::fprintf(stderr, "native_run: cannot read %s\n", image.c_str());
    return 1;
  }

  host::NativeHost h("Test Host");
  HostImage source = h.addImage(width, height, pixels, imageTitle);
  std::FILE* list = std::fopen((out + "/refreshes.txt").c_str(), "w");
  if (!list) {
    std::fprintf(stderr, "native_run: cannot write to %s\n", out.c_str());
    return 1;
  }
  int seq = 0;
  h.onRefresh = [&](HostImage handle) {
    const host::Window& w = h.window(handle);
    // The position among the created windows, not the handle, goes into the record: 0 for the
    // first one made, and -1 for a window not in that list, such as the source. The Windows host
    // gets the same numbers from handle - 2.
    int created = -1;
    for (std::size_t i = 0; i < h.createdWindows().size(); ++i)
      if (h.createdWindows()[i] == handle) created = static_cast<int>(i);
    char name[64];
    std::snprintf(name, sizeof name, "/refresh-%03d.raw", seq);
    writeRawFloats(out + name, w.pixels);
    std::fprintf(list, "%03d created-window %d %dx%d \"%s\"\n", seq, created, w.width, w.height,
                 w.title.c_str());
    ++seq;
  };

  // The fields are written out before anything is changed, so fields.txt shows what the dialog
  // held when this function was called.
  headless::setDialogUser([&](HWND d) {
    if (std::FILE* f = std::fopen((out + "/fields.txt").c_str(), "w")) {
      for (int id : FIELD_IDS) std::fprintf(f, "%d \"%s\"\n", id, headless::controlText(d, id).c_str());
      std::fprintf(f, "coma %d tracking %d\n", headless::isChecked(d, ID_COMA) ? 1 : 0,
                   headless::isChecked(d, ID_TRACKING) ? 1 : 0);
      std::fclose(f);
    }
    if (model == "tracking") headless::click(d, ID_TRACKING);
    for (const auto& [id, text] : fields) SetDlgItemTextA(d, id, text.c_str());
    for (int i = 0; i < showPsf; ++i) headless::click(d, ID_SHOW_PSF);
    // Set after the --field texts, so --iterations (or its default of 3) wins over a --field
    // 1008=TEXT.
    SetDlgItemTextA(d, 1008, iterations.c_str());
    headless::click(d, ID_OK);
  });

  char name[64] = {}, description[64] = {};
  plugin.initialize(h.callback(), name, description, h.mainWindow());
  std::int32_t r = plugin.activate(source, h.mainWindow());
  plugin.finalize(0);
  headless::setDialogUser({});
  // The refresh callback prints to this file, so it is closed only after activate and finalize
  // have returned.
  std::fclose(list);
  if (std::FILE* f = std::fopen((out + "/result.txt").c_str(), "w")) {
    std::fprintf(f, "activate %d\n", r);
    std::fclose(f);
  }
  // The exit code is 0 whatever activate returned; that value is left to result.txt.
  return 0;
}
