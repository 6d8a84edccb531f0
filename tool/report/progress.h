// The progress bar on stderr, driven by the titles the plug-in gives its result window
// ("Iteration i/n" before each iteration).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace cli {

class Progress {
 public:
  // enabled: draw at all (a terminal, and not --quiet). planes: how many activations
  // the whole job has, for the ETA.
  Progress(std::FILE* out, bool enabled, int planes);

  void startPlane(int plane);  // 0-based
  void onTitle(const std::string& title);
  void finish();  // ends the line, if one was drawn

  // "Iteration 3/10" -> 3 and 10; false for any other title.
  static bool parseIteration(const std::string& title, long& index, long& count);
  // The bar itself, for a given state: "plane 1/3 [=====>    ]  3/10  ETA 0:12".
  static std::string render(int plane, int planes, long index, long count, double etaSeconds);

 private:
  using Clock = std::chrono::steady_clock;
  std::FILE* out_;
  bool enabled_;
  int planes_;
  int plane_ = 0;
  bool drawn_ = false;
  Clock::time_point planeStart_;
  long count_ = 0;  // iterations of the current plane's run, once its first title came
};

}  // namespace cli
