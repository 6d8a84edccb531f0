// What a run tells while it goes, on stderr: on a terminal a line that changes in place
// (the stage an input is in, then the bar of its iterations, driven by the titles the
// plug-in gives its result window, "Iteration i/n" before each iteration) and a closing
// line an input; elsewhere (a log, GNU parallel, a batch system) plain lines, one as each
// input starts and one as it ends, and a batch's summary; or one JSON object a line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace cli {

enum class ProgressStyle { Quiet, Bar, Lines, Json };

// --quiet silences; --progress asks for "bar", "lines" or "json"; "" (or "auto") is a
// bar on a terminal and lines elsewhere.
ProgressStyle progressStyleFor(bool quiet, const std::string& asked, bool terminal);

class Progress {
 public:
  // enabled: draw at all (a terminal, and not --quiet). planes: how many activations
  // the whole job has, for the ETA.
  Progress(std::FILE* out, bool enabled, int planes);

  void startPlane(int plane);  // 0-based
  void onTitle(const std::string& title);
  void finish();  // ends the line, if one was drawn
  // Text drawn before the bar (a batch's "3/30 m51.fits ").
  void setPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool drawn() const { return drawn_; }
  void forgetLine() { drawn_ = false; }
  // The iterations of the plane that ran last (0 before its first title).
  long iterations() const { return lastCount_; }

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
  long lastCount_ = 0;
  std::string prefix_;
};

// The whole run's progress: every input of a batch from its start to its end.
class BatchProgress {
 public:
  BatchProgress(std::FILE* out, ProgressStyle style, int inputs);

  void inputStarted(int index, const std::string& input);  // 0-based
  // What the input is going through: "reading", "estimating the PSF", "writing".
  void stage(const std::string& what);
  void startPlane(int plane, int planes);
  void onTitle(const std::string& title);
  // status: "ok", "skipped", "exists", "failed" or "usage", as the run report says it.
  void inputEnded(const std::string& output, const std::string& status, const std::string& message, double seconds);
  void finished(double seconds);
  // Before other text goes to the same stream: the line drawn in place is cleared.
  void clearLine();

 private:
  std::string counter() const;  // "3/30 " in a batch, "" for a single input
  void emitJson(const nlohmann::json& object);  // one line of --progress json

  std::FILE* out_;
  ProgressStyle style_;
  int inputs_;
  int index_ = 0;
  std::string input_;
  bool lineDrawn_ = false;
  Progress bar_;
  int done_ = 0, skipped_ = 0, failed_ = 0, exists_ = 0;
};

// A name as a terminal or a log may show it: control bytes (and DEL) as \xNN, a
// backslash doubled, so that a file name cannot move the cursor or end a line.
std::string printableName(const std::string& name);

}  // namespace cli
