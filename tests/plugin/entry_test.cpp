// The exports and the host wrapper: registration, the edition offset and how an
// activation begins.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "plugin/shell.h"
#include "plugin_fixture.h"

namespace {

using EntryTest = PluginTest;

// Both buffers start full of 'x', so the first byte past each text shows where writing stopped: 13
// characters and a NUL fill name[0] to name[13], leaving name[14] untouched, and 30 characters and
// a NUL leave description[31].
TEST_F(EntryTest, RegistersNameAndDescriptionWithTheirNuls) {
  host::NativeHost app;
  char name[20];
  char description[40];
  std::memset(name, 'x', sizeof name);
  std::memset(description, 'x', sizeof description);
  EXPECT_EQ(pi_initialize(app.callback(), name, description, app.mainWindow()), 1);
  EXPECT_EQ(std::memcmp(name, "Deconvolution", 14), 0);
  EXPECT_EQ(name[14], 'x');
  EXPECT_EQ(std::memcmp(description, "Richardson-Lucy deconvolution.", 31), 0);
  EXPECT_EQ(description[31], 'x');
}

TEST_F(EntryTest, OnlyTheExactEditionTitleSetsTheFlag) {
  struct Case {
    const char* title;
    int flag;
    const char* stored;
  };
  // The comparison is exact in case, length and trailing blanks. In the last row the first 23
  // characters are kept, which still leaves " Edit" after the edition title, so cutting cannot
  // turn a longer title into a match.
  const Case cases[] = {
      {"QKV Nebrosat Light", 1, "QKV Nebrosat Light"},
      {"qkv nebrosat light", 0, "qkv nebrosat light"},
      {"QKV Nebrosat Light ", 0, "QKV Nebrosat Light "},
      {"QKV Nebrosat Lightning", 0, "QKV Nebrosat Lightning"},
      {"QKV Nebrosat Ligh", 0, "QKV Nebrosat Ligh"},
      {"", 0, ""},
      // Cut to 23 characters before the comparison.
      {"QKV Nebrosat Light Edition 2", 0, "QKV Nebrosat Light Edit"},
  };
  for (const Case& c : cases) {
    startHost(c.title);
    EXPECT_EQ(plugin.editionFlag, c.flag) << '"' << c.title << '"';
    EXPECT_STREQ(plugin.hostWindowTitle, c.stored);
    // EXPECT_STREQ stops at the first NUL, so this byte needs a check of its own.
    EXPECT_EQ(plugin.hostWindowTitle[24], '\0');
  }
  // A later registration with another title clears the flag again.
  startHost("QKV Nebrosat Light");
  startHost("Native host");
  EXPECT_EQ(plugin.editionFlag, 0);
}

// The offset of 32 depends on where a command is sent from, not on its number: the opening pixel
// request goes out as 0, while the later one in the same activation goes out as 0 + 32.
TEST_F(EntryTest, EditionOffsetsEveryCommandButTheTwoDirectOnes) {
  struct Case {
    const char* title;
    std::vector<std::int32_t> commands;
  };
  const Case cases[] = {
      {"Native host", {HOST_GET_PIXELS, HOST_GET_SIZE, HOST_GET_TITLE, HOST_NEW_IMAGE, HOST_GET_PIXELS,
                       HOST_SET_TITLE, HOST_REFRESH}},
      {"QKV Nebrosat Light", {0, 1, 19 + 32, 14 + 32, 0 + 32, 18 + 32, 2 + 32}},
  };
  for (const Case& c : cases) {
    startHost(c.title);
    HostImage image = addSmallImage();
    EXPECT_EQ(activate(image, nullptr), IDCANCEL);
    EXPECT_EQ(commandNumbers(), c.commands) << c.title;
    // The flag stays as registration set it, for the whole life of the plug-in.
    EXPECT_EQ(plugin.editionFlag, c.commands[2] == 51 ? 1 : 0);
  }
}

TEST_F(EntryTest, CallHostAddsTheOffsetAndPassesEverythingElseUnchanged) {
  startHost("QKV Nebrosat Light");
  HostWord seenCommand = -1, seen1 = 0, seen2 = 0, seen3 = 0;
  // The fixture's forward calls the interceptor after the host has already answered, and what it
  // returns replaces that answer. So 12345 can reach the caller only if callHost hands the result
  // back unchanged.
  interceptor = [&](std::int32_t command, HostWord a, HostWord b, HostWord c, HostWord) -> HostWord {
    seenCommand = command;
    seen1 = a;
    seen2 = b;
    seen3 = c;
    return 12345;
  };
  EXPECT_EQ(callHost(HOST_SET_TITLE, 7, 8, 9), 12345);
  EXPECT_EQ(seenCommand, 50);
  EXPECT_EQ(seen1, 7);
  EXPECT_EQ(seen2, 8);
  EXPECT_EQ(seen3, 9);
  startHost("Native host");
  // startHost leaves the interceptor in place, so seenCommand is overwritten here, this time with
  // the plain 18 instead of 18 + 32 = 50.
  callHost(HOST_SET_TITLE, 7, 8, 9);
  EXPECT_EQ(seenCommand, 18);
}

TEST_F(EntryTest, PixelStatusOtherThanOneOrTwoEndsTheActivationAtOnce) {
  for (std::int32_t status : {0, 3, -1, 100}) {
    host::NativeHost& app = startHost();
    HostImage image = addSmallImage();
    // The status belongs to the host object, and startHost makes a new one each round, so it has
    // to be set after that call.
    app.getPixelsStatus = status;
    EXPECT_EQ(activate(image, nullptr), status);
    EXPECT_EQ(commandNumbers(), std::vector<std::int32_t>{HOST_GET_PIXELS}) << status;
    EXPECT_FALSE(dialogSeen);
    EXPECT_TRUE(boxes.empty());
  }
  for (std::int32_t status : {1, 2}) {
    host::NativeHost& app = startHost();
    HostImage image = addSmallImage("Source");
    app.getPixelsStatus = status;
    EXPECT_EQ(activate(image, [](HWND dialog) { headless::click(dialog, IDCANCEL); }), IDCANCEL);
    EXPECT_TRUE(dialogSeen) << status;
    EXPECT_EQ(plugin.width, 48);
    EXPECT_EQ(plugin.height, 40);
    EXPECT_STREQ(plugin.hostTitle, "Source");
    // Equal addresses, not just equal values: the plug-in refers to the host's own pixel buffer,
    // which the host keeps owning.
    EXPECT_EQ(plugin.hostPixels, app.window(image).pixels.data());
  }
}

TEST_F(EntryTest, ActivationResetsTheModelToComa) {
  startHost();
  HostImage image = addSmallImage();
  plugin.psfModel = TrackingError;
  // Starts as the value that must not be seen, so the test also fails if the dialog never opens
  // and the lambda never runs.
  PsfModel seen = TrackingError;
  activate(image, [&](HWND) { seen = plugin.psfModel; });
  EXPECT_EQ(seen, ComaFieldCurvature);
}

TEST_F(EntryTest, UnusableImagesAreRefusedWithAMessageAndNoDialog) {
  struct Case {
    const char* what;
    std::function<void(host::NativeHost&)> arrange;
  };
  const Case cases[] = {
      {"null pixels", [](host::NativeHost& app) { app.nullSourcePixels = true; }},
      {"width 0", [](host::NativeHost& app) { app.reportedWidth = 0; }},
      {"negative height",
       [](host::NativeHost&) {
         // The host has already stored its size when this runs. The third argument carries the
         // address of the height, so the write replaces the reported 40 with -3 before the plug-in
         // reads it.
         interceptor = [](std::int32_t command, HostWord, HostWord, HostWord height, HostWord answer) {
           if (command == HOST_GET_SIZE) *reinterpret_cast<std::int32_t*>(height) = -3;
           return answer;
         };
       }},
      {"too big for a plane",
       [](host::NativeHost& app) {
         // 70000 * 70000 is 4.9e9 pixels, more than a 32-bit count can hold even before
         // multiplying by four bytes each.
         app.reportedWidth = 70000;
         app.reportedHeight = 70000;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::NativeHost& app = startHost();
    HostImage image = addSmallImage();
    c.arrange(app);
    // The record lasts for the whole test, so without this the count of one below would include
    // boxes from earlier cases.
    boxes.clear();
    HWND parent = headless::createWindow("parent");
    EXPECT_EQ(activate(image, nullptr, parent), 0);
    EXPECT_FALSE(dialogSeen);
    EXPECT_TRUE(app.createdWindows().empty());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, parent);
    EXPECT_EQ(boxes[0].caption, "Deconvolution");
    EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR);
    EXPECT_FALSE(boxes[0].text.empty());
    headless::destroyWindow(parent);
    // The interceptor is static and outlives the case. Left set, it would give the next image a
    // height of -3 as well.
    interceptor = nullptr;
  }
}

TEST_F(EntryTest, NullTitleIsTakenAsEmpty) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage();
  app.nullTitle = true;
  EXPECT_EQ(activate(image, nullptr), IDCANCEL);
  ASSERT_NE(plugin.hostTitle, nullptr);
  EXPECT_STREQ(plugin.hostTitle, "");
}

TEST_F(EntryTest, FinalizeIsHarmlessAtAnyTime) {
  pi_finalize(0);
  startHost();
  HostImage image = addSmallImage();
  pi_finalize(0);
  // Activation works straight after finalizing, with no new startHost, so the registration has to
  // survive pi_finalize.
  EXPECT_EQ(activate(image, [](HWND dialog) { headless::pressEscape(dialog); }), IDCANCEL);
  pi_finalize(0);
  EXPECT_EQ(activate(image, [](HWND dialog) { headless::pressEscape(dialog); }), IDCANCEL);
}

TEST_F(EntryTest, ActivationBeforeRegistrationSendsNothing) {
  // A null callback stands for the state before registration. The old value is put back at the end
  // because the plug-in state is shared by the tests in this process.
  const HostCallback registered = plugin.hostCallback;
  plugin.hostCallback = nullptr;
  EXPECT_EQ(pi_activate(1, nullptr), 0);
  EXPECT_EQ(callHost(HOST_REFRESH, 1, 1, 1), 0);
  plugin.hostCallback = registered;
}

TEST_F(EntryTest, WithoutItsDialogTemplateActivationReturnsTheServiceFailure) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage("Kept");
  const HINSTANCE module = plugin.moduleInstance;
  ASSERT_NE(module, nullptr) << "the stand-in for the process-attach call stored the module";
  plugin.moduleInstance = nullptr;
  plugin.psfModel = TrackingError;
  EXPECT_EQ(activate(image, nullptr), -1);
  // Restored before the checks, so that a failing one cannot leave later tests without the module.
  plugin.moduleInstance = module;
  EXPECT_FALSE(dialogSeen);
  EXPECT_TRUE(app.createdWindows().empty());
  // What the activation learnt before the dialog stays.
  EXPECT_STREQ(plugin.hostTitle, "Kept");
  EXPECT_EQ(plugin.width, 48);
  EXPECT_EQ(plugin.psfModel, ComaFieldCurvature);
}

// The shipped shared library: exactly the three entry points and the native state reset,
// and a working plug-in behind them with its dialog template, loaded the way a host
// loads it.
TEST_F(EntryTest, SharedLibraryExportsOnlyTheEntryPointsAndRuns) {
  // Lists dynamic symbols that the library itself defines, leaving out those it imports.
  std::string command = std::string("nm -D --defined-only ") + DECONV_PLUGIN_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char address[64], kind[8], symbol[400];
    // Each field width is one less than its array, leaving room for the NUL.
    if (std::sscanf(line, "%63s %7s %399s", address, kind, symbol) == 3) exported.insert(symbol);
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  // Comparing whole sets makes an extra export fail just as a missing one does.
  EXPECT_EQ(exported, (std::set<std::string>{"pi_activate", "pi_finalize", "pi_initialize", "pi_native_release_planes",
                                              "pi_native_reset_state"}));

  std::string error;
  // The loaded library has its own plug-in state, apart from the copy linked into this test. It is
  // therefore driven through the returned entry points, and the fixture's startHost and activate,
  // which use the linked copy, are not used.
  host::PluginEntryPoints loaded = host::loadPlugin(DECONV_PLUGIN_LIBRARY, error);
  ASSERT_NE(loaded.initialize, nullptr) << error;
  host::NativeHost app;
  // Exactly the 14 and 31 bytes that registration writes, NULs included.
  char name[14];
  char description[31];
  ASSERT_EQ(loaded.initialize(app.callback(), name, description, app.mainWindow()), 1);
  EXPECT_STREQ(name, "Deconvolution");
  std::vector<float> pixels(48 * 40, 5.0f);
  HostImage image = app.addImage(48, 40, pixels, "Loaded");
  std::string iterations;
  headless::setDialogUser([&](HWND dialog) {
    // Read while the dialog is still open, since Escape ends it.
    iterations = headless::controlText(dialog, IDC_ITERATIONS);
    headless::pressEscape(dialog);
  });
  EXPECT_EQ(loaded.activate(image, nullptr), IDCANCEL);
  EXPECT_EQ(iterations, "10");
  loaded.finalize(0);
}

}  // namespace
