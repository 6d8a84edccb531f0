#include "base/window_titles.h"
#include "tool/report/progress.h"

#include <cstdlib>


namespace cli {

Progress::Progress(std::FILE* out, bool enabled, int planes)
    : out_(out), enabled_(enabled), planes_(planes), planeStart_(Clock::now()) {}

void Progress::startPlane(int plane) {
  plane_ = plane;
  planeStart_ = Clock::now();
}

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
  const int filled = static_cast<int>(WIDTH * index / count);
  std::string bar(static_cast<std::size_t>(filled), '=');
  if (filled < WIDTH) bar += '>';
  bar.resize(WIDTH, ' ');
  std::string text;
  if (planes > 1) text += "plane " + std::to_string(plane + 1) + "/" + std::to_string(planes) + " ";
  text += "[" + bar + "] " + std::to_string(index) + "/" + std::to_string(count);
  if (etaSeconds >= 0) {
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
      count_ = 0;
    } else {
      return;
    }
  } else {
    count_ = count;
  }
  if (index == 0) planeStart_ = Clock::now();
  double eta = -1;
  if (index > 0) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - planeStart_).count();
    const double perIteration = elapsed / static_cast<double>(index);
    const long left = (count - index) + static_cast<long>(planes_ - 1 - plane_) * count;
    eta = perIteration * static_cast<double>(left);
  }
  if (!enabled_) return;
  std::fprintf(out_, "\r%s\033[K", render(plane_, planes_, index, count, eta).c_str());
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

}  // namespace cli
