/*
 * Answers the plug-in's commands in-process from a list of image windows. A command enters through
 * the static trampoline, which passes it to the current host's handle(), where it is logged and
 * then dispatched on its number. Source images come in through addImage() and new windows through
 * HOST_NEW_IMAGE; both share one handle sequence, and created_ tells them apart. A host must be
 * current before the plug-in calls back, otherwise every command is answered 0.
 */
#include "host/native_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>

#include "platform/headless_ui.h"
#include "platform/large_pages.h"

namespace host {

NativeHost* NativeHost::current_ = nullptr;

PluginEntryPoints loadPlugin(const std::string& path, std::string& error) {
  PluginEntryPoints entry;
  // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at a later call into
  // the plug-in.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    error = why ? why : "cannot load the library";
    return entry;
  }
  auto initialize = reinterpret_cast<PiInitializeFn>(dlsym(library, "pi_initialize"));
  auto activate = reinterpret_cast<PiActivateFn>(dlsym(library, "pi_activate"));
  auto finalize = reinterpret_cast<PiFinalizeFn>(dlsym(library, "pi_finalize"));
  if (!initialize || !activate || !finalize) {
    error = path + " is not a plug-in: it lacks pi_initialize, pi_activate or pi_finalize";
    dlclose(library);
    return entry;
  }
  // Filled in only once all three are found, so a failed load returns nothing but null pointers.
  entry.initialize = initialize;
  entry.activate = activate;
  entry.finalize = finalize;
  entry.resetState = reinterpret_cast<PiNativeResetStateFn>(dlsym(library, "pi_native_reset_state"));
  entry.releasePlanes = reinterpret_cast<PiNativeReleasePlanesFn>(dlsym(library, "pi_native_release_planes"));
  return entry;
}

NativeHost::NativeHost(std::string mainWindowTitle)
    : mainWindow_(headless::createWindow(mainWindowTitle)),
      edition_(mainWindowTitle == EDITION_TITLE) {
  makeCurrent();
}

NativeHost::~NativeHost() {
  // A host made current after this one stays current when this one is destroyed.
  if (current_ == this) current_ = nullptr;
  headless::destroyWindow(mainWindow_);
}

void NativeHost::makeCurrent() { current_ = this; }

HostCallback NativeHost::callback() const { return &NativeHost::trampoline; }

// The handle is the list size after the append, so the first image gets 1 and 0 stays free to mean
// none. Windows are never removed, and each is held by pointer, so handles and Window references
// survive later additions.
HostImage NativeHost::addImage(std::int32_t width, std::int32_t height, std::vector<float> pixels,
                               std::string title) {
  auto w = std::make_unique<Window>();
  w->width = width;
  w->height = height;
  w->pixels = std::move(pixels);
  w->title = std::move(title);
  windows_.push_back(std::move(w));
  return static_cast<HostImage>(windows_.size());
}

bool NativeHost::hasWindow(HostImage handle) const {
  return handle >= 1 && static_cast<std::size_t>(handle) <= windows_.size();
}

Window& NativeHost::window(HostImage handle) {
  if (!hasWindow(handle)) throw std::out_of_range("no such host window");
  return *windows_[static_cast<std::size_t>(handle) - 1];
}

HostImage NativeHost::findWindowTitled(const std::string& prefix) const {
  // Walks backwards so that the newest of several matching windows wins; source images are not in
  // created_ and cannot match.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    const Window& w = *windows_[static_cast<std::size_t>(*it) - 1];
    if (w.title.compare(0, prefix.size(), prefix) == 0) return *it;
  }
  return 0;
}

HostWord WINAPI NativeHost::trampoline(std::int32_t command, HostWord a, HostWord b, HostWord c) {
  if (!current_) return 0;
  try {
    return current_->handle(command, a, b, c);
  } catch (const StopRun&) {
    // Must come before the catch-all, which would otherwise store the stop as a fault and let the
    // run go on.
    throw;
  } catch (...) {
    if (!current_->fault_) current_->fault_ = std::current_exception();
    return 0;
  }
}

HostWord NativeHost::handle(std::int32_t command, HostWord a, HostWord b, HostWord c) {
  // Logged before the offset is subtracted and before any check, so refused and unknown commands
  // appear too.
  log_.push_back({command, a, b, c});
  // Commands from the offset up are read less the offset when the main window's title
  // is the edition title.
  if (edition_ && command >= EDITION_COMMAND_OFFSET) command -= EDITION_COMMAND_OFFSET;
  // Separates the plug-in's own windows from source images: the simulated pixel failures below
  // apply to source images only.
  const bool created = std::find(created_.begin(), created_.end(), a) != created_.end();
  switch (command) {
    case HOST_GET_PIXELS: {
      if (!hasWindow(a) || b == 0) return 0;
      auto out = reinterpret_cast<float**>(b);
      Window& w = window(a);
      *out = (nullSourcePixels && !created) ? nullptr : w.pixels.data();
      return created ? 1 : getPixelsStatus;
    }
    case HOST_GET_SIZE: {
      if (!hasWindow(a)) return 0;
      Window& w = window(a);
      // Either output pointer may be null and is then skipped.
      if (b) *reinterpret_cast<std::int32_t*>(b) = reportedWidth >= 0 ? reportedWidth : w.width;
      if (c) *reinterpret_cast<std::int32_t*>(c) = reportedHeight >= 0 ? reportedHeight : w.height;
      return 1;
    }
    case HOST_REFRESH:
      if (!hasWindow(a)) return 0;
      ++window(a).refreshCount;
      if (onRefresh) onRefresh(a);
      return 1;
    case HOST_NEW_IMAGE: {
      // Refused before the casts below, where a negative size would turn into a huge count.
      if (failNewImage || a <= 0 || b <= 0) return 0;
      auto w = std::make_unique<Window>();
      w->width = static_cast<std::int32_t>(a);
      w->height = static_cast<std::int32_t>(b);
      const std::size_t count = static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
      reserveLarge(w->pixels, count);
      w->pixels.assign(count, 0.0f);
      windows_.push_back(std::move(w));
      const auto handle = static_cast<HostImage>(windows_.size());
      created_.push_back(handle);
      return handle;
    }
    case HOST_SET_TITLE: {
      if (!hasWindow(a) || b == 0) return 0;
      Window& w = window(a);
      w.title = reinterpret_cast<const char*>(b);
      w.titleHistory.push_back(w.title);
      if (onSetTitle) onSetTitle(a, w.title);
      return 1;
    }
    case HOST_GET_TITLE:
      if (!hasWindow(a) || nullTitle) return 0;
      // Points into the window's own string, so it holds only until that title is next set.
      return reinterpret_cast<HostWord>(window(a).title.c_str());
    default:
      return 0;
  }
}

}  // namespace host
