/*
 * Drives the real Qt widgets of the device view over the same store, clock and scripted prompts as
 * the state tests. `open()` makes a binding and its view, and `settle()` must follow each change
 * before the widgets are read, since updates pass through the io context, the manual clock and
 * Qt's event queue. Widgets are found by object name within a numbered section: 0 nearby, 1
 * trusted and online, 2 offline.
 */
#include "app/screens/devices_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cstdlib>

#include "app/widgets/app_theme.hpp"
#include "app/widgets/elided_text_label.hpp"
#include "unit/screens/devices_support.hpp"
#include "unit/screens/qt_application.hpp"

namespace marrobel {
namespace {

using testing::peer;

QApplication& application() {
  QApplication& app = screens::test::qtApplication();
  // The static's initializer runs once per process, so later calls return the application without
  // applying the theme again.
  static bool themed = [&app] {
    applyAppTheme(app);
    return true;
  }();
  (void)themed;
  return app;
}

QStringList texts(QWidget* section, const char* name) {
  QStringList out;
  for (auto* label : section->findChildren<QLabel*>(QString::fromLatin1(name))) {
    // A label that can shorten its text is asked for the full text, so results don't depend on the
    // widget's width.
    auto* elidedLabel = dynamic_cast<ElidedTextLabel*>(label);
    out << (elidedLabel ? elidedLabel->fullText() : label->text());
  }
  return out;
}

class DevicesViewTest : public testing::DevicesFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // Qt needs the application object before any widget is created.
  void SetUp() override {
    application();
    DevicesFixture::SetUp();
  }
  // The view goes before the binding that made it. Both may be null, as when the picture test is
  // skipped before `open()`.
  void TearDown() override {
    delete view;
    if (binding) binding->dispose();
  }
  DevicesView* open(const std::string& language = "en") {
    binding = std::make_unique<DevicesBinding>(
        io.get_executor(), clock, DisplayContext{Locale{language, ""}},
        DevicesServices{
            .trustedDevices = trusted, .signaling = signaling, .prompts = prompts, .pages = pages});
    view = binding->make(nullptr);
    view->resize(900, 820);
    view->show();
    settle();
    return view;
  }
  // `poll()` stops the context once it runs out of work, and `restart()` lets the next poll run
  // handlers again. Moving the clock releases updates held back by the interval. Three rounds let
  // work started by a Qt event in one round finish in the next, and move the clock by three
  // intervals in total.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      io.poll();
      io.restart();
      clock.advance(DevicesPresenter::kMinInterval);
      io.poll();
      io.restart();
      QCoreApplication::processEvents();
    }
  }
  void grant(std::uint8_t seed, const std::string& id, const std::string& name, const std::string& platform,
             bool withFolder) {
    auto p = peer(seed, id, name, platform);
    trusted.applyRemoteGrant(p.instance.deviceKey, p.instance.identityPublicKey, id, name, platform, {});
    if (withFolder) {
      trusted.trustIncomingPeer(p.instance.deviceKey, p.instance.identityPublicKey, id, name, platform,
                                (dir / "Inbox").string());
    }
  }
  std::unique_ptr<DevicesBinding> binding;
  DevicesView* view = nullptr;
};

TEST_F(DevicesViewTest, SectionsShowEmptyTextsRowsAndRunTheirActionsFromTheKeyboard) {
  open();
  EXPECT_EQ(texts(view->section(0), "emptyText"),
            QStringList{"Local network service temporarily unavailable"});
  EXPECT_EQ(texts(view->section(1), "emptyText"), QStringList{"No trusted devices are online"});

  grant(2, "pocket", "Pocket <i>phone</i>", "android", false);
  settle();
  EXPECT_EQ(texts(view->section(2), "folderLine"), QStringList{"No receive folder selected"});
  auto* change = view->section(2)->findChild<QPushButton*>(QStringLiteral("changeFolder"));
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->text(), "Choose folder");
  // The peer's name is plain text.
  bool nameShown = false;
  for (auto* label : view->section(2)->findChildren<QLabel*>()) {
    if (label->text().contains(QStringLiteral("Pocket"))) {
      nameShown = true;
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  }
  EXPECT_TRUE(nameShown);

  prompts.folder = (dir / "Phone photos").string();
  // Space activates a focused push button, so this goes through the keyboard path rather than
  // calling `click()`.
  change->setFocus();
  QTest::keyClick(change, Qt::Key_Space);
  settle();
  EXPECT_EQ(trusted.find("pocket")->localFolders.at(0).name, "Phone photos");
  EXPECT_EQ(pages.notices,
            (std::vector<std::string>{"Folder saved and will sync when the device reconnects"}));
  EXPECT_EQ(texts(view->section(2), "folderLine"), QStringList{"Always receive to Phone photos"});

  prompts.answer = 1;
  auto* actions = view->section(2)->findChild<QToolButton*>(QStringLiteral("deviceActions"));
  ASSERT_NE(actions, nullptr);
  // Triggers the first menu entry without opening the menu. The answer set above confirms the
  // question that follows.
  actions->menu()->actions().at(0)->trigger();
  settle();
  EXPECT_FALSE(trusted.find("pocket"));
  EXPECT_EQ(texts(view->section(2), "emptyText"), QStringList{"No offline trusted devices"});
}

TEST_P(DevicesViewTest, Picture) {
  // This local hides the fixture's `dir` in the test body; `grant()` still uses the fixture's
  // temporary directory.
  const char* dir = std::getenv("MARROBEL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "MARROBEL_SCREENSHOT_DIR is not set";
  // Granted before `open()`, so its `settle()` already covers both rows.
  grant(1, "kitchen", "Kitchen laptop", "linux", true);
  grant(2, "pocket", "Pocket", "android", false);
  open(GetParam());
  EXPECT_TRUE(
      view->grab().save(QString::fromStdString(std::string(dir) + "/devices-" + GetParam() + ".png")));
}

INSTANTIATE_TEST_SUITE_P(Languages, DevicesViewTest, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace marrobel
