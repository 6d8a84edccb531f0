// The parameters dialog: what it shows when it opens and what each command does.
#include <algorithm>
#include <cstring>

#include "plugin_fixture.h"

namespace {

using DialogTest = PluginTest;

// The order matters to users of fieldTexts: the iterations come first, so texts[0] is that field.
constexpr int EDIT_FIELDS[] = {IDC_ITERATIONS, IDC_MINOR_RADIUS, IDC_MAJOR_CENTER,
                               IDC_MAJOR_CORNER, IDC_CENTRAL_X, IDC_CENTRAL_Y};

// Takes a snapshot of the edit fields in the order of EDIT_FIELDS, so that two calls can be
// compared to show that a command left the typed values alone.
std::vector<std::string> fieldTexts(HWND dialog) {
  std::vector<std::string> texts;
  for (int id : EDIT_FIELDS) texts.push_back(headless::controlText(dialog, id));
  return texts;
}

// Searching backwards from position 0 can match at the very start alone, so rfind works here as a
// starts-with test.
int countTitles(const host::Window& window, const std::string& prefix) {
  return static_cast<int>(std::count_if(window.titleHistory.begin(), window.titleHistory.end(),
                                        [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

TEST_F(DialogTest, OpensWithDefaultsAndTheImageInTheResultWindow) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage();
  // Copied before the activation, so the later comparisons show both that the result window got
  // the same pixels and that the source was not changed.
  const std::vector<float> source = app.window(image).pixels;
  HWND parent = headless::createWindow("parent");
  // The user function returns without pressing anything, and such a dialog ends as cancelled.
  EXPECT_EQ(activate(image,
                     [&](HWND dialog) {
                       EXPECT_EQ(headless::caption(dialog), "Richardson-Lucy Deconvolution Dialog");
                       EXPECT_EQ(headless::owner(dialog), parent);
                       EXPECT_EQ(headless::controlText(dialog, IDC_ITERATIONS), "10");
                       EXPECT_TRUE(headless::isChecked(dialog, IDC_COMA));
                       EXPECT_FALSE(headless::isChecked(dialog, IDC_TRACKING));
                       EXPECT_TRUE(headless::isEnabled(dialog, IDC_CENTRAL_X));
                       EXPECT_TRUE(headless::isEnabled(dialog, IDC_CENTRAL_Y));
                       EXPECT_TRUE(headless::isEnabled(dialog, IDOK));
                     },
                     parent),
            IDCANCEL);
  // The expectations inside the user function run only if a dialog opens; this check keeps the
  // test from passing without them.
  EXPECT_TRUE(dialogSeen);
  // Fatal, because the next line takes the first created window.
  ASSERT_EQ(app.createdWindows().size(), 1u);
  const host::Window& result = app.window(app.createdWindows()[0]);
  EXPECT_EQ(result.width, 48);
  EXPECT_EQ(result.height, 40);
  EXPECT_EQ(result.title, "Orig Image");
  EXPECT_EQ(result.refreshCount, 1);
  ASSERT_EQ(result.pixels.size(), source.size());
  // The bytes are compared, so even a change between 0.0 and -0.0 would show. The size is asserted
  // first to keep memcmp within both buffers.
  EXPECT_EQ(std::memcmp(result.pixels.data(), source.data(), source.size() * sizeof(float)), 0);
  EXPECT_EQ(app.window(image).pixels, source);
  EXPECT_TRUE(boxes.empty());
  headless::destroyWindow(parent);
}

TEST_F(DialogTest, ModelButtonsSwitchTheModelAndTheCentreFields) {
  startHost();
  HostImage image = addSmallImage();
  activate(image, [&](HWND dialog) {
    const auto texts = fieldTexts(dialog);
    struct Step {
      const char* what;
      std::function<bool()> act;
      PsfModel model;
    };
    // The steps build on each other: each one starts from the state the one before it left. The
    // second tracking click therefore tests that choosing the selected model again changes
    // nothing.
    const Step steps[] = {
        {"click tracking", [&] { return headless::click(dialog, IDC_TRACKING); }, TrackingError},
        {"click tracking again", [&] { return headless::click(dialog, IDC_TRACKING); }, TrackingError},
        {"double-click coma", [&] { return headless::doubleClick(dialog, IDC_COMA); }, ComaFieldCurvature},
        // Any notification code counts as a click.
        {"odd notification", [&] { return headless::sendCommand(dialog, IDC_TRACKING, 0x1234) == 0; },
         TrackingError},
        {"click coma", [&] { return headless::click(dialog, IDC_COMA); }, ComaFieldCurvature},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      EXPECT_TRUE(step.act());
      const bool coma = step.model == ComaFieldCurvature;
      // The model changes at the click itself, while the dialog is still open, and not when Ok is
      // pressed.
      EXPECT_EQ(plugin.psfModel, step.model);
      EXPECT_EQ(headless::isChecked(dialog, IDC_COMA), coma);
      EXPECT_EQ(headless::isChecked(dialog, IDC_TRACKING), !coma);
      EXPECT_EQ(headless::isEnabled(dialog, IDC_CENTRAL_X), coma);
      EXPECT_EQ(headless::isEnabled(dialog, IDC_CENTRAL_Y), coma);
      // Disabling the centre fields must not clear them, so their values are still there when the
      // coma model comes back.
      EXPECT_EQ(fieldTexts(dialog), texts);
      EXPECT_FALSE(headless::isEnding(dialog));
    }
    // The last step went back to coma, which enables the centre fields, so tracking has to be
    // chosen again first.
    headless::click(dialog, IDC_TRACKING);
    EXPECT_FALSE(headless::typeText(dialog, IDC_CENTRAL_X, "5")) << "a disabled field takes no typing";
  });
}

TEST_F(DialogTest, EditNotificationsAndUnknownIdsDoNothing) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage();
  activate(image, [&](HWND dialog) {
    const auto texts = fieldTexts(dialog);
    // The log holds the commands sent to the host. An unchanged size at the end shows that neither
    // the notifications nor the typing reached it.
    const std::size_t commandsBefore = app.log().size();
    std::vector<int> ids(std::begin(EDIT_FIELDS), std::end(EDIT_FIELDS));
    // 1012, 1016 and 1023 are controls of the template that are no tab stops; commands carrying
    // their ids must be ignored just like those of the edit fields.
    ids.insert(ids.end(), {0, 3, 1012, 1016, 1023, 9999});
    for (int id : ids) {
      // The braced WORD values give the list a single element type, which the range loop needs in
      // order to deduce it.
      for (WORD code : {EN_CHANGE, WORD{0}, WORD{0x0100}}) {
        EXPECT_EQ(headless::sendCommand(dialog, id, code), 0) << id;
      }
    }
    EXPECT_TRUE(headless::typeText(dialog, IDC_MINOR_RADIUS, "2.5"));
    EXPECT_EQ(app.log().size(), commandsBefore);
    EXPECT_FALSE(headless::isEnding(dialog));
    EXPECT_EQ(plugin.psfModel, ComaFieldCurvature);
    // texts[0] is the iterations field, so typing into the minor radius has not spilled over into
    // it.
    EXPECT_EQ(headless::controlText(dialog, IDC_ITERATIONS), texts[0]);
  });
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DialogTest, CancelEscapeAndWalkingAwayEndWithTwoAndComputeNothing) {
  // The bare command is answered with 1, as Ok is, whereas About and Show PSF are answered with 0
  // and leave the dialog open.
  const std::pair<const char*, std::function<void(HWND)>> ways[] = {
      {"Cancel", [](HWND dialog) { EXPECT_TRUE(headless::click(dialog, IDCANCEL)); }},
      {"Esc", [](HWND dialog) { EXPECT_TRUE(headless::pressEscape(dialog)); }},
      {"IDCANCEL from elsewhere", [](HWND dialog) { EXPECT_EQ(headless::sendCommand(dialog, IDCANCEL, 0), 1); }},
      {"walk away", [](HWND) {}},
  };
  for (const auto& [what, user] : ways) {
    SCOPED_TRACE(what);
    // Each way gets its own host, so the single created window checked below belongs to this
    // round.
    host::NativeHost& app = startHost();
    HostImage image = addSmallImage();
    EXPECT_EQ(activate(image, user), IDCANCEL);
    ASSERT_EQ(app.createdWindows().size(), 1u);
    const host::Window& result = app.window(app.createdWindows()[0]);
    // A run would add its final title to the history, so a single entry proves that none was
    // started. Looking at the current title alone could not show titles set in between.
    EXPECT_EQ(result.titleHistory, std::vector<std::string>{"Orig Image"});
    EXPECT_EQ(result.pixels, app.window(image).pixels);
  }
}

TEST_F(DialogTest, AboutShowsItsBoxAndLeavesTheDialogAsItWas) {
  startHost();
  HostImage image = addSmallImage();
  // The handle is kept for comparison after the dialog has gone; it is not used to reach the
  // dialog again.
  HWND shownFor = nullptr;
  activate(image, [&](HWND dialog) {
    shownFor = dialog;
    const auto texts = fieldTexts(dialog);
    // About is triggered twice, once by a click and once by a bare command, which is why two boxes
    // are expected below.
    EXPECT_TRUE(headless::click(dialog, IDC_ABOUT));
    EXPECT_EQ(headless::sendCommand(dialog, IDC_ABOUT, 0), 0);
    EXPECT_FALSE(headless::isEnding(dialog));
    EXPECT_EQ(fieldTexts(dialog), texts);
  });
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].owner, shownFor);
  EXPECT_EQ(boxes[0].text, "Richardson-Lucy deconvolution.\nImplemented by Brevalt.");
  EXPECT_EQ(boxes[0].caption, "About Deconvolution Plugin");
  // 0x40 is the information icon with a plain OK button, unlike the error icon of the refusal
  // messages.
  EXPECT_EQ(boxes[0].type, 0x40u);
}

TEST_F(DialogTest, TypedLettersShowAsCapitalsAndNumberFieldsTakeOnlyDigits) {
  startHost();
  HostImage image = addSmallImage();
  activate(image, [&](HWND dialog) {
    struct Case {
      int id;
      const char* typed;
      const char* shown;
    };
    // Letters in number fields are dropped one by one, not the whole entry: 1e2 typed as
    // iterations becomes 12, not 100, and -3 becomes 3. The radius fields keep every character and
    // capitalise it, so abc is shown as ABC. Typing replaces the old content, otherwise the
    // default 10 would still stand before the 12.
    const Case cases[] = {
        {IDC_MINOR_RADIUS, "1.5e0", "1.5E0"}, {IDC_MAJOR_CENTER, "abc", "ABC"},
        {IDC_MAJOR_CORNER, "2.0e1", "2.0E1"}, {IDC_ITERATIONS, "1e2", "12"},
        {IDC_CENTRAL_X, "x12", "12"},         {IDC_CENTRAL_Y, "-3", "3"},
    };
    for (const Case& c : cases) {
      EXPECT_TRUE(headless::typeText(dialog, c.id, c.typed));
      EXPECT_EQ(headless::controlText(dialog, c.id), c.shown) << c.id;
    }
  });
}

// Ok disables itself and ends the dialog before the run, which then reads the fields
// of the ending dialog and shows its progress in the result window.
TEST_F(DialogTest, EnterRunsOkWhichEndsTheDialogBeforeTheRun) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage("Small");
  HWND running = nullptr;
  // Both flags start with the opposite of what is expected, so the test fails if no iteration
  // title ever arrives.
  bool okEnabledDuringRun = true;
  bool endingDuringRun = false;
  // The title hook is called in the middle of the run, which makes it the place to look at the
  // dialog's state while the run is going on. The title set before the dialog opens does not start
  // with Iteration and is passed over.
  app.onSetTitle = [&](HostImage, const std::string& title) {
    if (title.rfind("Iteration", 0) == 0 && running) {
      okEnabledDuringRun = headless::isEnabled(running, IDOK);
      endingDuringRun = headless::isEnding(running);
    }
  };
  EXPECT_EQ(activate(image,
                     [&](HWND dialog) {
                       // The handle has to be stored before Enter is pressed, since the hook
                       // ignores titles as long as it is null.
                       running = dialog;
                       EXPECT_TRUE(headless::typeText(dialog, IDC_ITERATIONS, "1"));
                       EXPECT_TRUE(headless::pressEnter(dialog));
                       EXPECT_TRUE(headless::isEnding(dialog));
                     }),
            IDOK);
  ASSERT_EQ(app.createdWindows().size(), 1u);
  const host::Window& result = app.window(app.createdWindows()[0]);
  // Progress counts from zero, so one iteration gives the single title 0/1. The final title pads
  // the count to three characters, hence the two spaces before the 1.
  EXPECT_EQ(result.titleHistory,
            (std::vector<std::string>{"Orig Image", "Iteration 0/1", "Small Deconvolved (  1 Iters)"}));
  EXPECT_FALSE(okEnabledDuringRun);
  EXPECT_TRUE(endingDuringRun);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DialogTest, OkFromAnySourceRunsOnceAndLaterCommandsFindNothingToDo) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage("Small");
  EXPECT_EQ(activate(image,
                     [&](HWND dialog) {
                       // Zero iterations still go through the whole Ok path and set the final
                       // title, but without any iteration in between.
                       headless::typeText(dialog, IDC_ITERATIONS, "0");
                       // The notification code is arbitrary, as Ok goes by the id alone. The
                       // answer 1 is the same for the repeated command below, although that one
                       // does nothing.
                       EXPECT_EQ(headless::sendCommand(dialog, IDOK, 0x0400), 1);
                       // The ending dialog still receives what others send; the planes of
                       // the run are gone, so neither command may touch them.
                       EXPECT_EQ(headless::sendCommand(dialog, IDOK, 0), 1);
                       EXPECT_EQ(headless::sendCommand(dialog, IDC_SHOW_PSF, 0), 0);
                     }),
            IDOK);
  const host::Window& result = app.window(app.createdWindows()[0]);
  // A second run would set the same final title again, which the current title cannot reveal; the
  // history can.
  EXPECT_EQ(countTitles(result, "Small Deconvolved"), 1);
  EXPECT_EQ(result.title, "Small Deconvolved (  0 Iters)");
  EXPECT_EQ(app.createdWindows().size(), 1u) << "no preview window";
  // The run releases these four planes and sets them to null, and that is what the later commands
  // have to cope with.
  EXPECT_EQ(plugin.estimate, nullptr);
  EXPECT_EQ(plugin.blurred, nullptr);
  EXPECT_EQ(plugin.blurInput, nullptr);
  EXPECT_EQ(plugin.work, nullptr);
}

TEST_F(DialogTest, NullHostTitleGivesAFinalTitleWithoutOne) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage();
  // Set after the image is added and before the activation, because the plug-in asks for the title
  // while it starts.
  app.nullTitle = true;
  EXPECT_EQ(activate(image,
                     [&](HWND dialog) {
                       headless::typeText(dialog, IDC_ITERATIONS, "0");
                       headless::pressEnter(dialog);
                     }),
            IDOK);
  // The leading space remains because the final title is the host title followed by a space and
  // the rest, and the host title is empty here.
  EXPECT_EQ(app.window(app.createdWindows()[0]).title, " Deconvolved (  0 Iters)");
}

TEST_F(DialogTest, ShowPsfOpensThePreviewAndKeepsTheDialogOpen) {
  host::NativeHost& app = startHost();
  HostImage image = addSmallImage();
  activate(image, [&](HWND dialog) {
    const auto texts = fieldTexts(dialog);
    EXPECT_TRUE(headless::click(dialog, IDC_SHOW_PSF));
    EXPECT_FALSE(headless::isEnding(dialog));
    EXPECT_EQ(fieldTexts(dialog), texts);
    // Zero means that no window has this title.
    EXPECT_NE(app.findWindowTitled("PSFs"), 0);
  });
}

// A major radius has to have a square root. A negative one is refused before anything
// is computed; the dialog stays open with Ok usable, so the field can be corrected.
TEST_F(DialogTest, NegativeMajorRadiusIsRefusedAndTheDialogStaysUsable) {
  // Both radius fields are tried with both commands, four rounds in all, since Ok and Show PSF
  // each have to refuse the value.
  for (int field : {IDC_MAJOR_CENTER, IDC_MAJOR_CORNER}) {
    for (int command : {IDOK, IDC_SHOW_PSF}) {
      SCOPED_TRACE(std::to_string(field) + " / " + std::to_string(command));
      host::NativeHost& app = startHost();
      HostImage image = addSmallImage();
      boxes.clear();
      HWND shownFor = nullptr;
      EXPECT_EQ(activate(image,
                         [&](HWND dialog) {
                           shownFor = dialog;
                           headless::typeText(dialog, IDC_ITERATIONS, "0");
                           // Both radii are first given valid values, so the field under test is
                           // the sole reason for a refusal. Its leading spaces mean that a look at
                           // the first character would miss the minus sign.
                           headless::typeText(dialog, IDC_MAJOR_CENTER, "1.5");
                           headless::typeText(dialog, IDC_MAJOR_CORNER, "2.5");
                           headless::typeText(dialog, field, "  -0.5");
                           EXPECT_TRUE(headless::click(dialog, command));
                           EXPECT_FALSE(headless::isEnding(dialog));
                           // A successful Ok disables its button; after a refusal it has to be
                           // usable, or the user could not try again.
                           EXPECT_TRUE(headless::isEnabled(dialog, IDOK));
                           // The one window is the result window from the start of the activation,
                           // so Show PSF has not opened a preview.
                           EXPECT_EQ(app.createdWindows().size(), 1u);
                           // A fatal failure here leaves just the user function. The dialog then
                           // ends as cancelled, and the expected IDOK of the activation fails as
                           // well.
                           ASSERT_EQ(boxes.size(), 1u);
                           EXPECT_EQ(boxes[0].owner, shownFor);
                           EXPECT_EQ(boxes[0].caption, "Deconvolution");
                           EXPECT_NE(boxes[0].text.find("negative"), std::string::npos);
                           // Corrected, the same command goes through.
                           headless::typeText(dialog, field, "0");
                           // Zero is the lowest radius allowed, as it still has a square root.
                           EXPECT_TRUE(headless::click(dialog, command));
                           // Show PSF leaves the dialog open, so Enter is needed to end it with
                           // IDOK; with Ok the click has already done that.
                           if (command == IDC_SHOW_PSF) headless::pressEnter(dialog);
                         }),
                IDOK);
      // Still one box: the corrected value caused no second message.
      EXPECT_EQ(boxes.size(), 1u);
      EXPECT_EQ(app.window(app.createdWindows()[0]).title, "Small Deconvolved (  0 Iters)");
    }
  }
}

TEST_F(DialogTest, FailedStartTellsTheUserAndEndsAsCancelled) {
  struct Case {
    const char* what;
    std::function<void(host::NativeHost&)> arrange;
  };
  const Case cases[] = {
      {"no result window", [](host::NativeHost& app) { app.failNewImage = true; }},
      {"no pixels for the result window",
       [](host::NativeHost&) {
         // The interceptor runs after the host has filled in its results, so it can overwrite
         // them. It passes the answer on unchanged, and the call looks successful although the
         // pointer is null.
         interceptor = [](std::int32_t command, HostWord window, HostWord out, HostWord, HostWord answer) {
           // The source image's pixels are fetched before any window has been created, so the
           // count lets that call through and the fault hits the result window alone.
           if (command == HOST_GET_PIXELS && hostApp->createdWindows().size() == 1 &&
               window == hostApp->createdWindows()[0]) {
             *reinterpret_cast<float**>(out) = nullptr;
           }
           return answer;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::NativeHost& app = startHost();
    HostImage image = addSmallImage();
    c.arrange(app);
    boxes.clear();
    // No user function is needed, since the start fails before a dialog can open.
    EXPECT_EQ(activate(image, nullptr), IDCANCEL);
    EXPECT_FALSE(dialogSeen);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Deconvolution");
    EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR);
    // All seven planes have to be null, so a failed start leaves nothing half allocated for the
    // next one to trip over.
    for (Plane plane : {plugin.estimate, plugin.blurred, plugin.blurInput, plugin.work, plugin.negative,
                        plugin.observed, plugin.background}) {
      EXPECT_EQ(plane, nullptr);
    }
    // The next activation starts normally.
    interceptor = nullptr;
    // Both faults are cleared whichever case is running: one lives in the host, the other in the
    // interceptor.
    app.failNewImage = false;
    EXPECT_EQ(activate(image, [](HWND dialog) { headless::pressEscape(dialog); }), IDCANCEL);
    EXPECT_TRUE(dialogSeen);
  }
}

// Each start allocates a fresh set of planes and releases what an earlier start left:
// seven after Cancel, three after a run, which has released the other four itself. A
// plane released twice or never shows here as a crash or, under the sanitizer, a leak.
TEST_F(DialogTest, RepeatedActivationsReleaseWhatEarlierOnesLeft) {
  startHost();
  HostImage image = addSmallImage();
  auto ok = [](HWND dialog) {
    headless::typeText(dialog, IDC_ITERATIONS, "0");
    headless::pressEnter(dialog);
  };
  auto cancel = [](HWND dialog) { headless::pressEscape(dialog); };
  // The sequence covers a start after Cancel, a run after a run and Cancel after a run. The second
  // round adds Cancel after Cancel, where all seven planes are still held.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(activate(image, cancel), IDCANCEL);
    EXPECT_EQ(activate(image, ok), IDOK);
    EXPECT_EQ(activate(image, ok), IDOK);
    // These three planes outlive the run and are left for the next start to release.
    EXPECT_NE(plugin.observed, nullptr);
    EXPECT_NE(plugin.background, nullptr);
    EXPECT_NE(plugin.negative, nullptr);
    EXPECT_EQ(activate(image, cancel), IDCANCEL);
  }
  // The last activation was cancelled, so no run has released anything and all seven planes are
  // still allocated.
  for (Plane plane : {plugin.estimate, plugin.blurred, plugin.blurInput, plugin.work, plugin.negative,
                      plugin.observed, plugin.background}) {
    EXPECT_NE(plane, nullptr);
  }
}

}  // namespace
