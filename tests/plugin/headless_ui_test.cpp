// The headless dialog layer, on a small dialog of its own: the Windows behaviours the
// plug-in relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/headless_ui.h"

namespace {

// Checks an emulated Windows dialog layer by running a small modal dialog whose user is a
// callback. A test hands its callback to runDialog, which installs it and calls DialogBoxParamA;
// the callback clicks, types and reads while that call is still running. The resulting messages
// reach testProc, which logs them in received and lets onCommand decide the answer. Tests then
// compare the dialog's result and the logged notification codes. Since received, onCommand and the
// installed handlers are globals, the fixture resets them around each test.
constexpr int ID_NUMBER = 100;  // ES_NUMBER | ES_UPPERCASE, like the iteration field
constexpr int ID_TEXT = 101;    // ES_UPPERCASE, like a radius field
constexpr int ID_PLAIN = 102;   // an edit field without either style
constexpr int ID_PUSH = 200;
constexpr int ID_RADIO_A = 300;
constexpr int ID_RADIO_B = 301;
constexpr int ID_LABEL = 400;
constexpr int ID_SLEEPING = 500;  // created disabled

// Several tests depend on the style values in the last column: Enter finds Ok as the default
// button, typed text is filtered by the edit styles, and the last button starts disabled. Changing
// a style here changes what those tests exercise.
const DialogControl testControls[] = {
    {IDOK, "button", "Ok", 0, 0, 10, 10, 0x50010001},
    {IDCANCEL, "button", "Cancel", 0, 0, 10, 10, 0x50010000},
    {ID_NUMBER, "edit", "", 0, 0, 10, 10, 0x50832008},
    {ID_TEXT, "edit", "initial", 0, 0, 10, 10, 0x50830008},
    {ID_PLAIN, "edit", "", 0, 0, 10, 10, 0x50810000},
    {ID_PUSH, "button", "Push", 0, 0, 10, 10, 0x50000000},
    {ID_RADIO_A, "button", "A", 0, 0, 10, 10, 0x50020004},
    {ID_RADIO_B, "button", "B", 0, 0, 10, 10, 0x50020004},
    {ID_LABEL, "static", "Label", 0, 0, 10, 10, 0x50020000},
    {ID_SLEEPING, "button", "Asleep", 0, 0, 10, 10, 0x58000000},
};
// The closing 10 is the number of rows in testControls, so it has to change together with the
// table.
const DialogTemplate testTemplate = {0x80C008C4, "Test dialog", "MS Sans Serif", 8, 0, 0, 100, 100,
                                     testControls, 10};

// Only id 7 resolves. Other ids give null, which is how the missing-template test gets its -1.
const DialogTemplate* findTestDialog(int id) { return id == 7 ? &testTemplate : nullptr; }
HeadlessModule testModule{"test", findTestDialog};

// One message as testProc saw it. For WM_INITDIALOG both id and code are 0, so a reader must check
// message before trusting them.
struct Received {
  UINT message;
  int id;
  WORD code;
};

// What the test procedure saw, and what it does on each command.
std::vector<Received> received;
// May be empty: testProc then answers FALSE to every command, as a procedure that handles nothing
// would.
std::function<INT_PTR(HWND, int id, WORD code)> onCommand;

INT_PTR CALLBACK testProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    received.push_back({message, 0, 0});
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  // WM_COMMAND packs the control id in the low word of wParam and the notification code in the
  // high word. Logging comes before the handler runs, so a command is on record even when its
  // handler ends the dialog.
  received.push_back({message, LOWORD(wParam), HIWORD(wParam)});
  return onCommand ? onCommand(dialog, LOWORD(wParam), HIWORD(wParam)) : FALSE;
}

// Runs the test dialog with the given user; Ok and Cancel end it with their ids.
INT_PTR runDialog(std::function<void(HWND)> user) {
  headless::setDialogUser(std::move(user));
  INT_PTR result = DialogBoxParamA(&testModule, MAKEINTRESOURCEA(7), nullptr, testProc, 0);
  // The user often captures the test's locals by reference, so it must not stay installed for a
  // later dialog.
  headless::setDialogUser({});
  return result;
}

// Returns the codes in order of arrival, over every dialog run since received was last cleared. A
// test that runs several dialogs has to clear the log between them to count one alone.
std::vector<WORD> codesFor(int id) {
  std::vector<WORD> codes;
  for (const Received& r : received) {
    if (r.message == WM_COMMAND && r.id == id) codes.push_back(r.code);
  }
  return codes;
}

class HeadlessUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    received.clear();
    onCommand = [](HWND dialog, int id, WORD) -> INT_PTR {
      if (id == IDOK || id == IDCANCEL) {
        EndDialog(dialog, id);
        return TRUE;
      }
      return FALSE;
    };
  }
  void TearDown() override {
    // Some tests store lambdas that refer to their own locals; dropping them here keeps a dangling
    // one from being called later.
    onCommand = nullptr;
    headless::setDialogUser({});
    headless::setMessageBoxHandler({});
  }
};

TEST_F(HeadlessUiTest, BuildsControlsFromTheTemplateInOrder) {
  runDialog([](HWND dialog) {
    EXPECT_EQ(headless::caption(dialog), "Test dialog");
    EXPECT_EQ(headless::dialogTemplate(dialog), &testTemplate);
    // The template's initial text goes through ES_UPPERCASE too.
    EXPECT_EQ(headless::controlText(dialog, ID_TEXT), "INITIAL");
    EXPECT_EQ(headless::controlText(dialog, ID_LABEL), "Label");
    EXPECT_TRUE(headless::isEnabled(dialog, ID_PUSH));
    EXPECT_FALSE(headless::isEnabled(dialog, ID_SLEEPING));
    EXPECT_EQ(GetDlgItem(dialog, 9999), nullptr);
  });
  // Has to be an ASSERT: calling front() on an empty vector is undefined.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().message, WM_INITDIALOG);
}

TEST_F(HeadlessUiTest, MissingTemplateOrModuleFailsWithMinusOne) {
  EXPECT_EQ(DialogBoxParamA(&testModule, MAKEINTRESOURCEA(8), nullptr, testProc, 0), -1);
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(7), nullptr, testProc, 0), -1);
  // "#7" is the string form of resource id 7, so the dialog is found and runs. No user is
  // installed, so it ends as cancelled, which tells this case apart from the -1 of a failed
  // lookup.
  EXPECT_EQ(DialogBoxParamA(&testModule, "#7", nullptr, testProc, 0), IDCANCEL);
  EXPECT_EQ(DialogBoxParamA(&testModule, "seven", nullptr, testProc, 0), -1);
}

TEST_F(HeadlessUiTest, EndDialogOnlyMarksTheDialogUntilTheProcedureReturns) {
  std::string readAfterEnd;
  bool endingSeen = false;
  onCommand = [&](HWND dialog, int id, WORD) -> INT_PTR {
    // Setting the edit text below itself reports EN_CHANGE through this same handler; the guard
    // turns that command away so that only Ok runs the body.
    if (id != IDOK) return FALSE;
    SetDlgItemTextA(dialog, ID_TEXT, "kept");
    EndDialog(dialog, 42);
    endingSeen = headless::isEnding(dialog);
    char buffer[20];
    // The dialog is already marked as ended, yet its controls must still be readable. The text
    // comes back as "KEPT" because ID_TEXT raises what the program sets.
    GetDlgItemTextA(dialog, ID_TEXT, buffer, sizeof buffer);
    readAfterEnd = buffer;
    EndDialog(dialog, 43);  // the first end wins
    return TRUE;
  };
  // Keeps the handle beyond the dialog's life for the checks on a dead handle.
  HWND seen = nullptr;
  INT_PTR result = runDialog([&](HWND dialog) {
    seen = dialog;
    EXPECT_TRUE(headless::pressEnter(dialog));
    // An ending dialog takes no more input from its user.
    EXPECT_FALSE(headless::click(dialog, ID_PUSH));
    EXPECT_FALSE(headless::pressEscape(dialog));
  });
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(endingSeen);
  EXPECT_EQ(readAfterEnd, "KEPT");
  // Once DialogBoxParamA has returned, the handle is dead and calls on it fail safely.
  EXPECT_EQ(GetDlgItem(seen, ID_TEXT), nullptr);
  EXPECT_EQ(headless::controlText(seen, ID_TEXT), "");
  EXPECT_FALSE(EndDialog(seen, 1));
}

TEST_F(HeadlessUiTest, EditFieldsFilterTypedTextButNotSetText) {
  struct Case {
    int id;
    const char* typed;
    const char* shown;
  };
  const Case cases[] = {
      {ID_NUMBER, "12ab3", "123"},  // ES_NUMBER refuses the letters
      {ID_NUMBER, "-5", "5"},
      {ID_TEXT, "1.5e-3", "1.5E-3"},  // ES_UPPERCASE raises them
      {ID_PLAIN, "1.5e-3", "1.5e-3"},
  };
  runDialog([&](HWND dialog) {
    for (const Case& c : cases) {
      // Typing replaces the old content: "-5" after "123" shows "5", not "1235". It also reports
      // one change per call, not per character, so two typed rows and one SetDlgItemTextA give the
      // three EN_CHANGE codes expected at the end.
      EXPECT_TRUE(headless::typeText(dialog, c.id, c.typed));
      EXPECT_EQ(headless::controlText(dialog, c.id), c.shown) << c.typed;
    }
    // Set by the program: upper case still applies, the number filter does not.
    SetDlgItemTextA(dialog, ID_NUMBER, "-7x");
    EXPECT_EQ(headless::controlText(dialog, ID_NUMBER), "-7X");
    SetDlgItemTextA(dialog, ID_PLAIN, nullptr);
    EXPECT_EQ(headless::controlText(dialog, ID_PLAIN), "");
    EXPECT_FALSE(headless::typeText(dialog, ID_PUSH, "1"));
  });
  // Typing and setting an edit field both report EN_CHANGE.
  EXPECT_EQ(codesFor(ID_NUMBER), (std::vector<WORD>{EN_CHANGE, EN_CHANGE, EN_CHANGE}));
}

TEST_F(HeadlessUiTest, SetDlgItemIntFormatsSignedAndUnsigned) {
  runDialog([](HWND dialog) {
    SetDlgItemInt(dialog, ID_TEXT, 10, FALSE);
    EXPECT_EQ(headless::controlText(dialog, ID_TEXT), "10");
    // As a UINT, -5 is 4294967296 - 5 = 4294967291. The last argument alone decides whether the
    // same bits print as that number or as "-5".
    SetDlgItemInt(dialog, ID_TEXT, static_cast<UINT>(-5), FALSE);
    EXPECT_EQ(headless::controlText(dialog, ID_TEXT), "4294967291");
    SetDlgItemInt(dialog, ID_TEXT, static_cast<UINT>(-5), TRUE);
    EXPECT_EQ(headless::controlText(dialog, ID_TEXT), "-5");
    EXPECT_FALSE(SetDlgItemInt(dialog, 9999, 1, FALSE));
  });
}

// Leading blanks are skipped, but anything after the digits spoils the number. The limits are
// tested on both sides: 4294967295 passes unsigned and 4294967296 fails, while signed values run
// from -2147483648 to 2147483647. A failure yields 0, so only the translated flag separates it
// from a real zero.
TEST_F(HeadlessUiTest, GetDlgItemIntTranslatesOnlyAWholeNumber) {
  struct Case {
    const char* text;
    BOOL isSigned;
    UINT value;
    BOOL translated;
  };
  const Case cases[] = {
      {"10", FALSE, 10, TRUE},
      {"  128", FALSE, 128, TRUE},  // "%4d" texts carry leading blanks
      {"\t7", FALSE, 7, TRUE},
      {"", FALSE, 0, FALSE},
      {"   ", FALSE, 0, FALSE},
      {"12ab", FALSE, 0, FALSE},
      {"12 ", FALSE, 0, FALSE},
      {"1.5", FALSE, 0, FALSE},
      {"-5", FALSE, 0, FALSE},
      {"-5", TRUE, static_cast<UINT>(-5), TRUE},
      {"+5", TRUE, 0, FALSE},
      {"-", TRUE, 0, FALSE},
      {"4294967295", FALSE, 4294967295u, TRUE},
      {"4294967296", FALSE, 0, FALSE},
      {"2147483648", FALSE, 2147483648u, TRUE},
      {"2147483647", TRUE, 2147483647u, TRUE},
      {"2147483648", TRUE, 0, FALSE},
      {"-2147483648", TRUE, 0x80000000u, TRUE},
      {"-2147483649", TRUE, 0, FALSE},
      {"99999999999999999999999", FALSE, 0, FALSE},
  };
  runDialog([&](HWND dialog) {
    for (const Case& c : cases) {
      SetDlgItemTextA(dialog, ID_PLAIN, c.text);
      // 99 is neither TRUE nor FALSE, so the check below proves that the flag is written on
      // success and on failure alike.
      BOOL translated = 99;
      EXPECT_EQ(GetDlgItemInt(dialog, ID_PLAIN, &translated, c.isSigned), c.value) << '"' << c.text << '"';
      EXPECT_EQ(translated, c.translated) << '"' << c.text << '"';
      EXPECT_EQ(GetDlgItemInt(dialog, ID_PLAIN, nullptr, c.isSigned), c.value);
    }
    BOOL translated = 99;
    EXPECT_EQ(GetDlgItemInt(dialog, 9999, &translated, FALSE), 0u);
    EXPECT_EQ(translated, FALSE);
  });
}

TEST_F(HeadlessUiTest, GetDlgItemTextCopiesAtMostOneLessThanTheLimit) {
  runDialog([](HWND dialog) {
    SetDlgItemTextA(dialog, ID_PLAIN, "abcdef");
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A limit of 4 leaves room for three characters and the terminator, filling buffer[0] to
    // buffer[3]; buffer[4] must keep its 'x'. The count returned leaves out the terminator.
    EXPECT_EQ(GetDlgItemTextA(dialog, ID_PLAIN, buffer, 4), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');
    EXPECT_EQ(GetDlgItemTextA(dialog, ID_PLAIN, buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");
    buffer[0] = 'x';
    // With a limit of 0 there is no room even for a terminator, so the buffer stays untouched. A
    // missing control with a real limit does write an empty string.
    EXPECT_EQ(GetDlgItemTextA(dialog, ID_PLAIN, buffer, 0), 0u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(GetDlgItemTextA(dialog, 9999, buffer, 8), 0u);
    EXPECT_STREQ(buffer, "");
  });
}

TEST_F(HeadlessUiTest, ClicksReachOnlyEnabledButtons) {
  runDialog([](HWND dialog) {
    EXPECT_TRUE(headless::click(dialog, ID_PUSH));
    EXPECT_FALSE(headless::click(dialog, ID_SLEEPING));
    EXPECT_FALSE(headless::click(dialog, ID_LABEL));
    EXPECT_FALSE(headless::click(dialog, 9999));
    // EnableWindow returns the previous state, nonzero if the window was disabled. Of the three
    // clicks on this button, the one made while it is disabled never reaches the procedure, which
    // leaves two codes in the log.
    EXPECT_EQ(EnableWindow(GetDlgItem(dialog, ID_PUSH), FALSE), FALSE);  // was enabled
    EXPECT_FALSE(headless::click(dialog, ID_PUSH));
    EXPECT_NE(EnableWindow(GetDlgItem(dialog, ID_PUSH), TRUE), FALSE);  // was disabled
    EXPECT_TRUE(headless::click(dialog, ID_PUSH));
  });
  EXPECT_EQ(codesFor(ID_PUSH), (std::vector<WORD>{BN_CLICKED, BN_CLICKED}));
  EXPECT_TRUE(codesFor(ID_SLEEPING).empty());
}

TEST_F(HeadlessUiTest, RadioButtonsAreCheckedOnlyByTheProgram) {
  runDialog([](HWND dialog) {
    EXPECT_TRUE(headless::click(dialog, ID_RADIO_A));
    EXPECT_FALSE(headless::isChecked(dialog, ID_RADIO_A));  // a plain radio button
    // Checks the last id and unchecks the rest of the range from the first to the second. It sends
    // no notification: the log for ID_RADIO_B holds just the codes of the later double click.
    CheckRadioButton(dialog, ID_RADIO_A, ID_RADIO_B, ID_RADIO_B);
    EXPECT_FALSE(headless::isChecked(dialog, ID_RADIO_A));
    EXPECT_TRUE(headless::isChecked(dialog, ID_RADIO_B));
    CheckRadioButton(dialog, ID_RADIO_A, ID_RADIO_B, ID_RADIO_A);
    EXPECT_TRUE(headless::isChecked(dialog, ID_RADIO_A));
    EXPECT_FALSE(headless::isChecked(dialog, ID_RADIO_B));
    // A radio button reports a double click as BN_CLICKED and then BN_DOUBLECLICKED, whereas the
    // push button reports two plain BN_CLICKED.
    EXPECT_TRUE(headless::doubleClick(dialog, ID_RADIO_B));
    EXPECT_TRUE(headless::doubleClick(dialog, ID_PUSH));
  });
  EXPECT_EQ(codesFor(ID_RADIO_B), (std::vector<WORD>{BN_CLICKED, BN_DOUBLECLICKED}));
  EXPECT_EQ(codesFor(ID_PUSH), (std::vector<WORD>{BN_CLICKED, BN_CLICKED}));
}

TEST_F(HeadlessUiTest, EnterGoesToTheDefaultButtonOnlyWhileItIsEnabled) {
  EXPECT_EQ(runDialog([](HWND dialog) {
              EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
              // With Ok disabled, Enter does nothing at all: it neither falls through to another
              // button nor ends the dialog. The single BN_CLICKED logged comes from the second
              // press.
              EXPECT_FALSE(headless::pressEnter(dialog));
              EXPECT_FALSE(headless::isEnding(dialog));
              EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
              EXPECT_TRUE(headless::pressEnter(dialog));
            }),
            IDOK);
  EXPECT_EQ(codesFor(IDOK), (std::vector<WORD>{BN_CLICKED}));
}

TEST_F(HeadlessUiTest, EscapeAndWalkingAwayCancel) {
  EXPECT_EQ(runDialog([](HWND dialog) { EXPECT_TRUE(headless::pressEscape(dialog)); }), IDCANCEL);
  // Without this, the Esc of the first dialog would be counted along with the one cancel command
  // expected from the second.
  received.clear();
  // A user who returns without ending the dialog causes one IDCANCEL command, which the default
  // handler turns into the result.
  EXPECT_EQ(runDialog([](HWND) {}), IDCANCEL);
  EXPECT_EQ(codesFor(IDCANCEL).size(), 1u);
  received.clear();
  EXPECT_EQ(runDialog({}), IDCANCEL);
  // A procedure that ignores even Esc still lets the call return.
  onCommand = nullptr;
  EXPECT_EQ(runDialog([](HWND) {}), IDCANCEL);
}

// Uses its own procedure, as testProc does not end the dialog on WM_INITDIALOG. The result 5 must
// survive although no user ever acts.
TEST_F(HeadlessUiTest, EndingDuringInitialisationSkipsTheUser) {
  bool userCalled = false;
  headless::setDialogUser([&](HWND) { userCalled = true; });
  auto endAtOnce = [](HWND dialog, UINT message, WPARAM, LPARAM) -> INT_PTR {
    if (message == WM_INITDIALOG) EndDialog(dialog, 5);
    return FALSE;
  };
  EXPECT_EQ(DialogBoxParamA(&testModule, MAKEINTRESOURCEA(7), nullptr, endAtOnce, 0), 5);
  EXPECT_FALSE(userCalled);
}

TEST_F(HeadlessUiTest, SendCommandPassesAnyNotificationAndReturnsTheAnswer) {
  // Folds id and code into one answer so that a wrong value in either shows up: id 77 with code 3
  // gives 77003. No control has id 77, so the command is passed on without looking one up.
  onCommand = [](HWND, int id, WORD code) -> INT_PTR { return id * 1000 + code; };
  runDialog([](HWND dialog) {
    EXPECT_EQ(headless::sendCommand(dialog, ID_TEXT, EN_CHANGE), ID_TEXT * 1000 + EN_CHANGE);
    EXPECT_EQ(headless::sendCommand(dialog, 77, 3), 77 * 1000 + 3);
    // The handler of this test ends nothing, so the user closes the dialog itself.
    EndDialog(dialog, 1);
  });
}

TEST_F(HeadlessUiTest, MessageBoxesGoToTheHandler) {
  EXPECT_EQ(MessageBoxA(nullptr, "no handler", "caption", MB_OK), IDOK);
  std::vector<std::string> seen;
  headless::setMessageBoxHandler([&](HWND, const char* text, const char* caption, unsigned type) {
    // Building a std::string from a null pointer is undefined, so this relies on the layer
    // replacing null arguments first: null text arrives as "" and a null caption as "Error".
    seen.push_back(std::string(text) + "|" + caption + "|" + std::to_string(type));
    return IDCANCEL;
  });
  EXPECT_EQ(MessageBoxA(nullptr, "Text", "Caption", MB_ICONINFORMATION), IDCANCEL);
  EXPECT_EQ(MessageBoxA(nullptr, nullptr, nullptr, MB_OK), IDCANCEL);
  EXPECT_EQ(seen, (std::vector<std::string>{"Text|Caption|64", "|Error|0"}));
}

TEST_F(HeadlessUiTest, TopLevelWindowsAnswerGetTextWithinTheBuffer) {
  HWND window = headless::createWindow("QKV Nebrosat Light");
  char buffer[25];
  std::memset(buffer, 'x', sizeof buffer);
  // The size passed to WM_GETTEXT includes the terminator but the returned length does not: the
  // 18-character title fits in 24, while a size of 5 yields 4 characters.
  EXPECT_EQ(SendMessageA(window, WM_GETTEXT, 24, reinterpret_cast<LPARAM>(buffer)), 18);
  EXPECT_STREQ(buffer, "QKV Nebrosat Light");
  EXPECT_EQ(SendMessageA(window, WM_GETTEXT, 5, reinterpret_cast<LPARAM>(buffer)), 4);
  EXPECT_STREQ(buffer, "QKV ");
  headless::destroyWindow(window);
  buffer[0] = 'x';
  // A destroyed window answers 0 and leaves the buffer alone, unlike GetDlgItemTextA on a missing
  // control, which empties it.
  EXPECT_EQ(SendMessageA(window, WM_GETTEXT, 24, reinterpret_cast<LPARAM>(buffer)), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(SendMessageA(nullptr, WM_GETTEXT, 24, reinterpret_cast<LPARAM>(buffer)), 0);
}

TEST_F(HeadlessUiTest, TheDialogKnowsItsOwner) {
  HWND owner = headless::createWindow("owner");
  // Installed directly because runDialog passes a null owner. The owner window is destroyed only
  // after the dialog has returned.
  headless::setDialogUser([&](HWND dialog) { EXPECT_EQ(headless::owner(dialog), owner); });
  DialogBoxParamA(&testModule, MAKEINTRESOURCEA(7), owner, testProc, 0);
  headless::destroyWindow(owner);
}

}  // namespace
