/*
 * Follows a run through window titles and reports it as a redrawn bar, plain lines or JSON events.
 * BatchProgress holds one Progress and passes titles to it in all styles, because the iteration
 * counts it reports come from there even when no bar is drawn. For an input the calls run
 * inputStarted, stage and startPlane as needed, onTitle for the titles, then inputEnded; finished
 * closes the batch. The bar is replaced at an image's first plane and at an input's end, which
 * resets its counts and prefix.
 */
#include "tool/report/progress.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/window_titles.h"
#include "tool/report/json_out.h"

namespace cli {

Progress::Progress(std::FILE* out, bool enabled, int planes)
    : out_(out), enabled_(enabled), planes_(planes), planeStart_(Clock::now()) {}

void Progress::startPlane(int plane) {
  plane_ = plane;
  planeStart_ = Clock::now();
}

// Accepts a title only if it is used up to its last character: "Iteration 3/10" passes, while
// "Iteration 3/", "Iteration 3/10 x" and "Iteration 11/10" do not. The positive count it demands
// is what lets render divide by it.
bool Progress::parseIteration(const std::string& title, long& index, long& count) {
  static const std::string prefix = PROGRESS_TITLE_PREFIX;
  if (title.compare(0, prefix.size(), prefix) != 0) return false;
  const char* p = title.c_str() + prefix.size();
  char* end = nullptr;
  index = std::strtol(p, &end, 10);
  if (end == p || *end != '/') return false;
  p = end + 1;
  count = std::strtol(p, &end, 10);
  return end != p && *end == '\0' && count > 0 && index >= 0 && index <= count;
}

std::string Progress::render(int plane, int planes, long index, long count, double etaSeconds) {
  constexpr int WIDTH = 30;
  // Integer division rounds down: 3 of 10 gives 30 * 3 / 10 = 9 marks, then the head and 20
  // spaces. With index at most count it cannot pass WIDTH, and a full bar has no head.
  const int filled = static_cast<int>(WIDTH * index / count);
  std::string bar(static_cast<std::size_t>(filled), '=');
  if (filled < WIDTH) bar += '>';
  bar.resize(WIDTH, ' ');
  std::string text;
  if (planes > 1) text += "plane " + std::to_string(plane + 1) + "/" + std::to_string(planes) + " ";
  text += "[" + bar + "] " + std::to_string(index) + "/" + std::to_string(count);
  // A negative time means that there is no estimate yet.
  if (etaSeconds >= 0) {
    // Rounded to the nearest second; 3725 then shows as 1:02:05 and 75 as 1:15.
    const long s = static_cast<long>(etaSeconds + 0.5);
    char eta[32];
    if (s >= 3600)
      std::snprintf(eta, sizeof eta, "  ETA %ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
      std::snprintf(eta, sizeof eta, "  ETA %ld:%02ld", s / 60, s % 60);
    text += eta;
  }
  return text;
}

void Progress::onTitle(const std::string& title) {
  long index = 0, count = 0;
  if (!parseIteration(title, index, count)) {
    // The final title: the last iteration is done.
    if (count_ > 0 && title.find(RESULT_TITLE_MARK) != std::string::npos) {
      index = count = count_;
      // Ends this plane's run: another result title is ignored until an iteration title sets the
      // count again. lastCount_ keeps the number for iterations().
      count_ = 0;
    } else {
      return;
    }
  } else {
    count_ = count;
  }
  lastCount_ = count;
  // The title with index 0 comes before any iteration is done, so restarting the clock here keeps
  // the preparation out of the time per iteration.
  if (index == 0) planeStart_ = Clock::now();
  double eta = -1;
  if (index > 0) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - planeStart_).count();
    const double perIteration = elapsed / static_cast<double>(index);
    // Later planes are taken to need as many iterations as this one. On the first of 3 planes, at
    // 3 of 10 after 6 s, 7 + 2 * 10 = 27 are left at 2 s each, so the ETA is 54 s.
    const long left = (count - index) + static_cast<long>(planes_ - 1 - plane_) * count;
    eta = perIteration * static_cast<double>(left);
  }
  // Comes after the counts are updated, so iterations() is right with drawing switched off too.
  if (!enabled_) return;
  // The carriage return goes back to the start of the line, and the escape sequence erases what a
  // longer earlier text left behind it.
  std::fprintf(out_, "\r%s%s\033[K", prefix_.c_str(), render(plane_, planes_, index, count, eta).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Progress::finish() {
  if (enabled_ && drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  drawn_ = false;
}

ProgressStyle progressStyleFor(bool quiet, const std::string& asked, bool terminal) {
  if (quiet) return ProgressStyle::Quiet;
  if (asked == "json") return ProgressStyle::Json;
  if (asked == "lines") return ProgressStyle::Lines;
  if (asked == "bar") return ProgressStyle::Bar;
  // Any other word ends up here too and is treated like "auto".
  return terminal ? ProgressStyle::Bar : ProgressStyle::Lines;
}

std::string printableName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the doubling, a name that really contains the characters \x0a would look the same as
    // one with an escaped newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
      out += c;
    }
  }
  return out;
}

namespace {

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

}  // namespace

BatchProgress::BatchProgress(std::FILE* out, ProgressStyle style, int inputs)
    : out_(out), style_(style), inputs_(inputs), bar_(out, style == ProgressStyle::Bar, 1) {}

std::string BatchProgress::counter() const {
  return inputs_ > 1 ? std::to_string(index_ + 1) + "/" + std::to_string(inputs_) + " " : "";
}

void BatchProgress::emitJson(const nlohmann::json& object) {
  std::fputs(jsonText(object).c_str(), out_);
  // Flushed per object, so that a reader on a pipe sees an event when it happens.
  std::fflush(out_);
}

void BatchProgress::clearLine() {
  // The line in place may come from stage() or from the bar, and each keeps its own flag.
  if (style_ == ProgressStyle::Bar && (lineDrawn_ || bar_.drawn())) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  }
  lineDrawn_ = false;
  bar_.forgetLine();
}

void BatchProgress::inputStarted(int index, const std::string& input) {
  // Set before counter() is called below, which builds its text from index_.
  index_ = index;
  input_ = input;
  bar_.setPrefix(counter() + printableName(input) + " ");
  switch (style_) {
    case ProgressStyle::Lines:
      std::fprintf(out_, "%s%s: started\n", counter().c_str(), printableName(input).c_str());
      std::fflush(out_);
      break;
    case ProgressStyle::Json: {
      nlohmann::json start = {{"event", "start"}, {"index", index + 1}, {"inputs", inputs_}};
      putFileName(start, "input", input);
      emitJson(start);
      break;
    }
    // Bar and Quiet print nothing yet; a bar's line first appears with a stage or an iteration.
    default:
      break;
  }
}

void BatchProgress::stage(const std::string& what) {
  if (style_ == ProgressStyle::Bar) {
    std::fprintf(out_, "\r%s%s: %s\033[K", counter().c_str(), printableName(input_).c_str(), what.c_str());
    std::fflush(out_);
    lineDrawn_ = true;
  } else if (style_ == ProgressStyle::Json) {
    emitJson({{"event", "stage"}, {"index", index_ + 1}, {"stage", what}});
  }
}

void BatchProgress::startPlane(int plane, int planes) {
  if (plane == 0) {  // a new image: its planes' iterations make one bar's ETA
    bar_ = Progress(out_, style_ == ProgressStyle::Bar, planes);
    // The new Progress starts with an empty prefix, so it has to be set again.
    bar_.setPrefix(counter() + printableName(input_) + " ");
  }
  bar_.startPlane(plane);
}

void BatchProgress::onTitle(const std::string& title) {
  // Goes first: the bar takes in the count that iterations() returns below.
  bar_.onTitle(title);
  if (style_ != ProgressStyle::Json) return;
  long index = 0, count = 0;
  if (!Progress::parseIteration(title, index, count) && title.find(RESULT_TITLE_MARK) != std::string::npos &&
      bar_.iterations() > 0)
    index = count = bar_.iterations();  // the final title: the last iteration is done
  if (count > 0)
    emitJson({{"event", "iteration"}, {"index", index_ + 1}, {"iteration", index}, {"iterations", count}});
}

void BatchProgress::inputEnded(const std::string& output, const std::string& status, const std::string& message,
                               double elapsed) {
  if (status == "ok") ++done_;
  else if (status == "skipped") ++skipped_;
  else if (status == "exists") ++exists_;
  else ++failed_;
  // Read before the bar is replaced, which sets it back to 0. The reset keeps an input that ends
  // before its first iteration from reporting the count of the one before.
  const long iterations = bar_.iterations();
  bar_ = Progress(out_, style_ == ProgressStyle::Bar, 1);
  if (style_ == ProgressStyle::Quiet) return;
  if (style_ == ProgressStyle::Json) {
    nlohmann::json end = {{"event", "end"},           {"index", index_ + 1},   {"inputs", inputs_},
                          {"output", nullptr},        {"status", status},      {"iterations", iterations},
                          {"seconds", elapsed},       {"message", message}};
    putFileName(end, "input", input_);
    // Without an output name the member stays null.
    if (!output.empty()) putFileName(end, "output", output);
    emitJson(end);
    return;
  }
  clearLine();
  std::string line = counter() + printableName(input_);
  if (!output.empty()) line += " -> " + printableName(output);
  // Reads, for example, "3/30 a.fits -> b.fits: done, 10 iterations, 4.2 s". The message is not
  // part of this line; only the JSON event carries it.
  line += ": " + (status == "ok" ? std::string("done") : status);
  if (status == "ok") line += ", " + std::to_string(iterations) + (iterations == 1 ? " iteration" : " iterations");
  line += ", " + seconds(elapsed);
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void BatchProgress::finished(double elapsed) {
  if (style_ == ProgressStyle::Quiet) return;
  if (style_ == ProgressStyle::Json) {
    // The JSON summary is written for a single input as well, since this branch returns before the
    // test below.
    emitJson({{"event", "summary"}, {"inputs", inputs_},   {"done", done_},        {"skipped", skipped_},
              {"failed", failed_},  {"exists", exists_},   {"seconds", elapsed}});
    return;
  }
  // A single input's closing line says it all (GNU parallel runs one a process).
  if (inputs_ == 1) return;
  std::fprintf(out_, "deconvolve: %d %s: %d done, %d skipped, %d failed, %d exist already, %s\n", inputs_,
               inputs_ == 1 ? "input" : "inputs", done_, skipped_, failed_, exists_, seconds(elapsed).c_str());
  std::fflush(out_);
}

}  // namespace cli
