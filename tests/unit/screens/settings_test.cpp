// The device name: the save action over the preference store and a signaling client on a loopback pair, and
// the Settings view in an offscreen application.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/platform/preference_store.hpp"
#include "app/screens/settings_state.hpp"
#include "app/screens/settings_view.hpp"
#include "core_runner.hpp"
#include "qt_application.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"

#include "app/screens/imports.hpp"
#include "tools/harness_imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
using namespace marrobel::screens::test;
using namespace marrobel::harness;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture members are built in the order they are declared, which matters here: the store opens
// its file inside dir, and settings is built from that store and the pair's sending client. Keep
// settings last so that what it works on exists before it and outlives it.
class SettingsTest : public ::testing::Test {
 protected:
  // Starts the save on the pair's loop and drives that loop until the outcome is marked done. The
  // assertion returns from this helper only, so a timed-out save is reported as a failure while
  // the calling test goes on.
  void save(const std::string& text) {
    auto outcome = testing::start(pair.io, settings.saveSettings(text));
    ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
    // Rethrown so that a save that failed ends the test with its own error instead of passing as
    // finished.
    if (outcome->error) std::rethrow_exception(outcome->error);
  }

  // Runs the core loop and the GUI's events until `done` holds (false after five seconds).
  bool pump(const std::function<bool()>& done) {
    // The deadline is tested before every turn, so a condition that never holds ends in false
    // rather than a hang.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that has run out of work stays stopped, and run_for would then return at
      // once; restart lets later turns run work posted in between.
      pair.io.restart();
      pair.io.run_for(1ms);
      QCoreApplication::processEvents();
    }
    return true;
  }

  LoopbackPair pair;
  testing::TempDir dir;
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "preferences.json");
  SettingsState settings{*preferences, pair.sender()};
};

TEST_F(SettingsTest, SavingStoresTheNameInEffectAndWhetherTheUserChoseIt) {
  struct Case {
    const char* text;
    std::optional<std::string> storedDefault;
    std::string name;
    bool custom;
  };
  // Text is trimmed first. What is left empty, or equals the default exactly, counts as not
  // chosen: "   " gives "Linux · studio" and false. The comparison is case sensitive, so "linux ·
  // studio" is a chosen name.
  const Case cases[] = {
      {"  Studio desk  ", "Linux · studio", "Studio desk", true},
      {"", "Linux · studio", "Linux · studio", false},
      {"   ", "Linux · studio", "Linux · studio", false},
      {"Linux · studio", "Linux · studio", "Linux · studio", false},
      {"linux · studio", "Linux · studio", "linux · studio", true},
      // Without a stored default the client's current name is the default.
      {" ", std::nullopt, "Sending device", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // The store is shared by all cases, so the default of the case before must go first.
    preferences->remove(std::string(SettingsState::kDefaultDeviceNameKey));
    if (c.storedDefault)
      preferences->setString(std::string(SettingsState::kDefaultDeviceNameKey), *c.storedDefault);
    // The case before leaves the client named "linux · studio". Saving the starting name puts it
    // back, so that the blank text that follows falls back to "Sending device".
    if (!c.storedDefault) save("Sending device");  // the client's name back to its start
    save(c.text);
    EXPECT_EQ(preferences->getString(std::string(SettingsState::kDeviceNameKey)), c.name);
    EXPECT_EQ(preferences->getBool(std::string(SettingsState::kDeviceNameCustomKey)), c.custom);
    EXPECT_EQ(pair.sender().deviceName(), c.name);
  }
  // Both keys are in the file, not only in memory.
  auto reread = PreferenceStore::open(dir / "preferences.json");
  EXPECT_EQ(reread->getString(std::string(SettingsState::kDeviceNameKey)), "Sending device");
}

TEST_F(SettingsTest, PeersSeeTheNewName) {
  ASSERT_TRUE(pair.connect());
  // Waits until the receiver lists the sender, so that what follows tests a changed name and not a
  // first discovery.
  ASSERT_TRUE(pair.runUntil([&] { return !pair.receiver().receivers().empty(); }));
  save("  Kitchen laptop ");
  // The pair catches broadcasts in a sink; the same discover, addressed to the receiver, stands for it.
  pair.sender().requestReceivers("127.0.0.1", *pair.receiver().discoveryPort());
  EXPECT_TRUE(pair.runUntil(
      [&] {
        const auto& peers = pair.receiver().receivers();
        return !peers.empty() && peers.front().name == "Kitchen laptop";
      },
      10s));
}

TEST_F(SettingsTest, TheViewKeepsItsTextAcrossViewSwitchesAndShowsSavingUntilTheSaveEnds) {
  qtApplication();
  QStackedWidget stack;
  auto* other = new QWidget(&stack);
  std::vector<QString> notices;
  auto* view =
      new SettingsView(settings, pair.io.get_executor(), DisplayContext{.locale = {"en", ""}},
                       pair.sender().deviceName(), [&](const QString& text) { notices.push_back(text); });
  // The stack takes ownership of both widgets here and deletes them with itself.
  stack.addWidget(other);
  stack.addWidget(view);
  stack.setCurrentWidget(view);
  stack.show();
  auto* field = view->findChild<QLineEdit*>(QStringLiteral("deviceName"));
  auto* button = view->findChild<QPushButton*>(QStringLiteral("saveSettings"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), QStringLiteral("Sending device"));

  field->setText(QStringLiteral("  Desk  "));
  stack.setCurrentWidget(other);
  stack.setCurrentWidget(view);
  EXPECT_EQ(field->text(), QStringLiteral("  Desk  "));

  QTest::mouseClick(button, Qt::LeftButton);
  // The click is handled before mouseClick returns, and the test has not run the core loop since,
  // so the save is still under way.
  EXPECT_TRUE(view->saving());
  EXPECT_EQ(button->text(), QStringLiteral("Saving"));
  EXPECT_FALSE(button->isEnabled());
  // The save needs the core loop and its result needs the GUI's events, hence pump and not the
  // pair's own loop.
  ASSERT_TRUE(pump([&] { return !view->saving(); }));
  EXPECT_EQ(button->text(), QStringLiteral("Save settings"));
  EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("Settings saved")});
  EXPECT_EQ(field->text(), QStringLiteral("  Desk  ")) << "the typed text stays as typed";
  EXPECT_EQ(pair.sender().deviceName(), "Desk");
}

TEST_F(SettingsTest, AFailedSaveEndsSavingAndShowsItsLine) {
  qtApplication();
  // The hook throws while the preference file is being written, so each save below fails. It stays
  // set for both languages.
  preferences->setBeforeRenameHookForTesting(
      [](const fs::path&) { throw std::runtime_error("No space left on device"); });
  for (const char* language : {"en", "zh"}) {
    SettingsView view(settings, pair.io.get_executor(), DisplayContext{.locale = {language, ""}}, "Desk");
    view.resize(680, 480);
    // The notice's isVisible below can only be true when the view around it is shown.
    view.show();
    auto* button = view.findChild<QPushButton*>(QStringLiteral("saveSettings"));
    view.findChild<QLineEdit*>(QStringLiteral("deviceName"))->setText(QStringLiteral("New name"));
    // Enter in the button activates it as Space does.
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    ASSERT_TRUE(pump([&] { return !view.saving(); }));
    EXPECT_TRUE(button->isEnabled());
    auto* notice = view.findChild<QLabel*>(QStringLiteral("notice"));
    ASSERT_TRUE(notice->isVisible());
    // Only the lead is compared, since it is the translated part and the error's own text may
    // follow it.
    const auto lead = std::string(language) == "en" ? QStringLiteral("Could not save settings: ")
                                                    : QStringLiteral("无法保存设置：");
    EXPECT_TRUE(notice->text().startsWith(lead)) << notice->text().toStdString();
    // A name that could not be stored must not reach the client either.
    EXPECT_NE(pair.sender().deviceName(), "New name");
  }
}

}  // namespace
}  // namespace marrobel
