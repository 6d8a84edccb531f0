// What the plug-in tests share: a native host registered with the plug-in linked into
// the test, a record of message boxes, and helpers to act as the dialog's user.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/plugin_state.h"
#include "host/native_host.h"
#include "image/plane.h"
#include "platform/headless_ui.h"
#include "plugin/plugin.h"
#include "resources/resource_ids.h"

struct ShownBox {
  HWND owner;
  std::string text;
  std::string caption;
  unsigned type;
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes.clear();
    headless::setMessageBoxHandler([this](HWND owner, const char* text, const char* caption, unsigned type) {
      boxes.push_back({owner, text, caption, type});
      return IDOK;
    });
  }
  void TearDown() override {
    headless::setDialogUser({});
    headless::setMessageBoxHandler({});
    interceptor = nullptr;
    hostApp.reset();
  }

  // A fresh host with the given main-window title, registered with the plug-in.
  host::NativeHost& startHost(const std::string& mainTitle = "Native host") {
    // The preview window lives as long as the library, but the host that made it is
    // about to go: the plug-in starts as if freshly loaded.
    freePlane(plugin.psfCanvas);
    plugin.psfCanvas = nullptr;
    plugin.psfWindow = 0;
    plugin.psfPixels = nullptr;
    plugin.psfWidth = 0;
    plugin.psfHeight = 0;
    hostApp = std::make_unique<host::NativeHost>(mainTitle);
    char name[64];
    char description[64];
    EXPECT_EQ(pi_initialize(&PluginTest::forward, name, description, hostApp->mainWindow()), 1);
    return *hostApp;
  }

  // A flat image with a little structure; too small for stars, which is fine for the
  // dialog's own behaviour.
  HostImage addSmallImage(const std::string& title = "Small") {
    std::vector<float> pixels(static_cast<std::size_t>(48 * 40));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 100.0f + static_cast<float>(i % 7);
    return hostApp->addImage(48, 40, std::move(pixels), title);
  }

  // Runs pi_activate with the given user acting on the dialog.
  std::int32_t activate(HostImage image, std::function<void(HWND)> user, HWND parent = nullptr) {
    dialogSeen = false;
    headless::setDialogUser([this, user](HWND dialog) {
      dialogSeen = true;
      if (user) user(dialog);
    });
    std::int32_t result = pi_activate(image, parent);
    headless::setDialogUser({});
    return result;
  }

  std::vector<std::int32_t> commandNumbers() const {
    std::vector<std::int32_t> numbers;
    for (const host::Command& c : hostApp->log()) numbers.push_back(c.command);
    return numbers;
  }

  // Every command reaches the current host through here; a test may look at or change
  // a command on its way, or answer it itself.
  static HostWord WINAPI forward(std::int32_t command, HostWord a, HostWord b, HostWord c) {
    HostWord answer = hostApp->callback()(command, a, b, c);
    return interceptor ? interceptor(command, a, b, c, answer) : answer;
  }

  static inline std::unique_ptr<host::NativeHost> hostApp;
  static inline std::function<HostWord(std::int32_t, HostWord, HostWord, HostWord, HostWord answer)> interceptor;
  std::vector<ShownBox> boxes;
  bool dialogSeen = false;
};
