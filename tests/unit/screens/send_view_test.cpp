// The Send view in an offscreen application over its state on a core loop run by the test: drops as drag
// and drop events, the selection card's states, keyboard use, and screenshots of the views for looking at.

#include "app/screens/send_view.hpp"

#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/l10n/source_translations.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/screens/settings_state.hpp"
#include "app/screens/settings_view.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/bytes.hpp"
#include "qt_application.hpp"
#include "send_support.hpp"
#include "temp_dir.hpp"

#include "app/screens/imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
using namespace marrobel::screens::test;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The view and its state over services that are never connected; the test runs the core loop, the manual
// clock and the GUI's events together.
class SendViewTest : public ::testing::Test {
 protected:
  // The display is set in the initialiser list, so the services, state and view built afterwards
  // already have the language. Plain tests take the English default; the screenshot fixture passes
  // its own.
  explicit SendViewTest(std::string language = "en") : display{.locale = {std::move(language), ""}} {
    qtApplication();
    // The view takes the state in its constructor, so the state is built first and the callbacks
    // that lead back to the view are attached once both exist. The coroutine given here completes
    // at once, so no transfer work is done.
    state = std::make_unique<SendState>(
        io.get_executor(), clock,
        SendState::Services{store, signaling, trusted, preparation, sourceFiles, prompts}, display,
        [](TransferTask) -> boost::asio::awaitable<void> { co_return; }, nullptr, nullptr);
    view = std::make_unique<SendView>(*state, io.get_executor(), display);
    state->setNotify(SendView::notifierFor(view.get()));
    state->setPublish(SendView::publisherFor(view.get()));
    view->resize(1000, 760);
    view->show();
    // The condition never holds, so this runs for the full 100 ms and the false result is ignored.
    // It gives the first model and layout time to arrive before a test looks at the view.
    pump([] { return false; }, 100ms);
  }

  // The view goes before the state it was built on. The loop is then polled once more so that
  // handlers left ready by their destruction run while the services, which are members, still
  // exist.
  ~SendViewTest() override {
    view.reset();
    state.reset();
    io.restart();
    io.poll();
  }

  // Runs the loop, the clock and the GUI until `done` holds or `limit` of real time has passed.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before each turn, so one that already holds returns true without
    // running anything. The time limit is only looked at between turns, so a long turn can overrun
    // it.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that has run out of work stays stopped, and a later run call would return at
      // once without running new handlers. Restarting each turn prevents that.
      io.restart();
      io.run_for(1ms);
      // Timers on the manual clock fire only when it is moved. Each turn moves it by one minimum
      // interval, so waits on this clock pass without the same wait in real time.
      clock.advance(SendState::kMinInterval);
      QCoreApplication::processEvents();
    }
    return true;
  }

  // Sends a drag over the card and, when it was accepted, the drop; gives whether the drag was accepted.
  bool dropOnCard(const std::vector<fs::path>& paths) {
    auto* card = view->findChild<QFrame*>(QStringLiteral("selectionCard"));
    QMimeData mime;
    QList<QUrl> urls;
    // Each path becomes a file URL, the form in which the card receives dropped files.
    for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    mime.setUrls(urls);
    const QPoint at = card->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(card, &enter);
    // sendEvent delivers before it returns, so the answer is known here. A refused drag ends
    // without a drop event, as no drop should follow one. Otherwise the result is the drop event's
    // own acceptance; reading the files may still go on, so callers pump before checking the
    // selection.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(card, &drop);
    return drop.isAccepted();
  }

  // The name must belong to an existing label, because the lookup result is used directly.
  QString labelText(const char* name) const {
    return view->findChild<QLabel*>(QString::fromLatin1(name))->text();
  }
  // The type defaults to a push button, so other widgets must be asked for by type. A name that
  // exists under a different type gives null.
  template <typename W = QPushButton>
  W* widget(const char* name) const {
    return view->findChild<W*>(QString::fromLatin1(name));
  }
  // True once the view has caught up with the state: a model has been drawn, no pick is running,
  // and both hold the same selection object. The size alone is not enough, since the state can
  // change before the view receives its next model.
  bool settled() const {
    return view->model() && !view->model()->picking && view->model()->selection == state->selection();
  }

  // Members are built in this order and destroyed in reverse, so the order matters: the clock
  // needs the loop, the store needs the folder, preferences and clock, and the preparation needs
  // the store and source files.
  DisplayContext display;
  testing::TempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  // Preferences and database live in the test's temporary folder, apart from those of an installed
  // application.
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "preferences.json");
  TaskRepository store{preferences, dir / "marrobel.sqlite", clock};
  SignalingClient signaling{io.get_executor(), clock, "Studio", DeviceIdentityService::fromSeed(Bytes(32, 7)),
                            "instance-1"};
  std::shared_ptr<MethodChannelBus> channels = std::make_shared<MethodChannelBus>(io.get_executor());
  SourceFileService sourceFiles{MethodChannel(channels, "marrobel/source_documents")};
  TrustedDeviceRepository trusted{*preferences};
  FilePreparationService preparation{store, sourceFiles, clock};
  ScriptedPrompts prompts;
  std::unique_ptr<SendState> state;
  std::unique_ptr<SendView> view;
};

// Six files are written and four count: one.txt, the two photos and two.txt. The marrobel-part
// file inside Photos and the whole marrobel-stash folder are left out, even though the stash was
// dropped directly.
TEST_F(SendViewTest, DroppedLooseFilesAndAPhotosFolderBecomeTheSelection) {
  writeFile(dir / "drop" / "one.txt");
  writeFile(dir / "drop" / "two.txt");
  writeFile(dir / "drop" / "Photos" / "a.jpg");
  writeFile(dir / "drop" / "Photos" / "trip" / "b.jpg");
  writeFile(dir / "drop" / "Photos" / ".marrobel-part-1");
  writeFile(dir / "drop" / ".marrobel-stash" / "c.txt");
  ASSERT_TRUE(dropOnCard({dir / "drop" / "one.txt", dir / "drop" / "Photos", dir / "drop" / "two.txt",
                          dir / "drop" / ".marrobel-stash"}));
  ASSERT_TRUE(pump([&] { return state->selection()->size() == 4 && settled(); }));
  std::vector<std::string> got;
  // A loose file has no relative path and shows as a dash, while a file from a folder keeps a path
  // that starts with the folder's name. The expected list also fixes the order to that of the
  // drop.
  for (const auto& source : *state->selection()) got.push_back(source.relativePath.value_or("-"));
  EXPECT_EQ(got, (std::vector<std::string>{"-", "Photos/a.jpg", "Photos/trip/b.jpg", "-"}));
  EXPECT_EQ(labelText("countLabel"), QStringLiteral("4 items selected"));
  // The full text is compared because the label may draw a shortened one.
  EXPECT_EQ(view->findChild<ElidedLabel*>(QStringLiteral("firstItem"))->fullText(),
            QStringLiteral("First item: one.txt"));
}

TEST_F(SendViewTest, ADropOfOneHundredThousandFilesIsTakenAndOfOneMoreShowsTheNotice) {
  const auto& tree = limitTree();
  ASSERT_TRUE(dropOnCard({tree / "full"}));
  // Exactly 100,000 is accepted, which also shows that the two internal files in the tree are not
  // counted; with them the total would be 100,002.
  ASSERT_TRUE(pump([&] { return state->selection()->size() == 100000 && settled(); }));
  EXPECT_EQ(labelText("countLabel"), QStringLiteral("100000 items selected"));
  auto previous = state->selection();

  ASSERT_TRUE(dropOnCard({tree / "full", tree / "extra.txt"}));
  auto* notice = view->findChild<QLabel*>(QStringLiteral("notice"));
  ASSERT_TRUE(pump([&] { return notice->isVisible() && settled(); }));
  EXPECT_EQ(notice->text(), QStringLiteral("A transfer can contain at most 100000 files"));
  // This compares with the selection kept before the second drop. The 100,001 files are refused as
  // a whole, so the earlier selection stays and no shortened list replaces it.
  EXPECT_EQ(state->selection(), previous);
}

TEST_F(SendViewTest, TheCardRefusesDragsWhileHiddenFromTheWindowOrBusy) {
  writeFile(dir / "a.txt");
  state->setShown(false);
  // The change reaches the view through a new model, so the test waits for that before dragging.
  ASSERT_TRUE(pump([&] { return view->model() && !view->model()->dropEnabled; }));
  EXPECT_FALSE(dropOnCard({dir / "a.txt"}));
  state->setShown(true);
  ASSERT_TRUE(pump([&] { return view->model()->dropEnabled; }));
  // Only local files are taken.
  auto* card = widget<QFrame>("selectionCard");
  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.com/a.txt"))});
  QDragEnterEvent enter(card->rect().center(), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(card, &enter);
  EXPECT_FALSE(enter.isAccepted());
  // The same file refused above is now taken, so the earlier refusal came from the hidden state
  // and not from the file.
  EXPECT_TRUE(dropOnCard({dir / "a.txt"}));
}

TEST_F(SendViewTest, OneItemShowsItsNameAndTwoShowTheFirstWithAListThatOpens) {
  struct Case {
    std::vector<std::string> names;
    QString count;
    QString first;
    bool showButton;
  };
  const Case cases[] = {
      {{"only.txt"}, QStringLiteral("1 item selected"), QStringLiteral("only.txt"), false},
      {{"a.txt", "b.txt"}, QStringLiteral("2 items selected"), QStringLiteral("First item: a.txt"), true},
  };
  // Both cases run on one fixture, so the second starts with only.txt selected. That is why it
  // clicks chooseAgain, and its expected count of 2 instead of 3 shows that a new pick replaces
  // the old selection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count.toStdString());
    std::vector<std::string> paths;
    for (const auto& name : c.names) {
      writeFile(dir / name);
      paths.push_back((dir / name).string());
    }
    // The answer must be queued before the click, since an empty queue answers as a cancelled
    // panel.
    prompts.files.push_back(paths);
    QTest::mouseClick(widget(c.names.size() == 1 ? "chooseFiles" : "chooseAgain"), Qt::LeftButton);
    ASSERT_TRUE(pump([&] { return state->selection()->size() == c.names.size() && settled(); }));
    EXPECT_EQ(labelText("countLabel"), c.count);
    EXPECT_EQ(view->findChild<ElidedLabel*>(QStringLiteral("firstItem"))->fullText(), c.first);
    EXPECT_EQ(widget("showButton")->isVisible(), c.showButton);
  }
  // Show opens the list, Hide closes it, and a new selection closes it too.
  QTest::mouseClick(widget("showButton"), Qt::LeftButton);
  // No pump is needed here: the click is handled before mouseClick returns, and opening the list
  // does not wait for the core loop.
  EXPECT_TRUE(view->expanded());
  EXPECT_TRUE(widget<QTableView>("selectionList")->isVisible());
  EXPECT_EQ(widget("showButton")->text(), QStringLiteral("Hide"));
  EXPECT_EQ(widget<QTableView>("selectionList")->model()->rowCount(), 2);
  QTest::mouseClick(widget<QToolButton>("clearSelection"), Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return state->selection()->empty() && settled(); }));
  EXPECT_FALSE(view->expanded());
}

TEST_F(SendViewTest, TabMovesThroughTheCardAndTheDevicesAndSpaceOrEnterActivate) {
  // A widget only has focus while its window is active, so without this the focus checks and key
  // steps would fail.
  QApplication::setActiveWindow(view.get());
  auto* chooseFiles = widget("chooseFiles");
  chooseFiles->setFocus();
  ASSERT_TRUE(chooseFiles->hasFocus());
  // Space and Enter each open the file panel.
  QTest::keyClick(chooseFiles, Qt::Key_Space);
  // No files are queued, so the panel closes as cancelled and the selection stays empty. Waiting
  // until picking has ended keeps the second key from arriving while the first panel is still
  // open.
  ASSERT_TRUE(pump([&] { return prompts.fileLabels.size() == 1 && settled(); }));
  QTest::keyClick(chooseFiles, Qt::Key_Return);
  ASSERT_TRUE(pump([&] { return prompts.fileLabels.size() == 2 && settled(); }));

  // Two nearby devices and a selection, drawn from a model of their own.
  auto model = std::make_shared<SendViewModel>(*view->model());
  model->selection = std::make_shared<const std::vector<SelectedSource>>(std::vector<SelectedSource>{
      SelectedSource::fromXFile({.path = "/tmp/a", .name = "a", .mimeType = std::nullopt})});
  model->showDevices = true;
  model->devices = {{.instanceId = "p1", .name = "Kitchen laptop", .phone = false, .enabled = true},
                    {.instanceId = "p2", .name = "Phone", .phone = true, .enabled = true}};
  view->showModel(model);
  QCoreApplication::processEvents();  // new cards are shown by their layout in a later turn
  auto* chooseAgain = widget("chooseAgain");
  chooseAgain->setFocus();
  std::vector<QString> order;
  for (int i = 0; i < 4; ++i) {
    // Each Tab goes to whichever widget has focus at that moment, so the four presses walk the
    // chain from chooseAgain.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto* focused = QApplication::focusWidget();
    // Device cards share one object name, so the peer name is added to tell them apart, as in
    // "deviceCard:Phone". Other widgets give their object name alone.
    order.push_back(focused->objectName() + (focused->property("peerName").isValid()
                                                 ? ":" + focused->property("peerName").toString()
                                                 : QString()));
  }
  EXPECT_EQ(order, (std::vector<QString>{
                       QStringLiteral("refreshDevices"), QStringLiteral("deviceCard:Kitchen laptop"),
                       QStringLiteral("deviceCard:Phone"), QStringLiteral("clearSelection")}))
      << "the order wraps around to the card";
}

// Screenshots for looking at by eye, in English and Chinese: MARROBEL_SCREENSHOTS=<folder>.
class SendViewScreenshots : public SendViewTest, public ::testing::WithParamInterface<const char*> {
 protected:
  SendViewScreenshots() : SendViewTest(GetParam()) {}
};

TEST_P(SendViewScreenshots, EmptyAndFilledSendAndSettings) {
  const char* folder = std::getenv("MARROBEL_SCREENSHOTS");
  // Without the variable the test is reported as skipped and writes nothing.
  if (folder == nullptr) GTEST_SKIP() << "MARROBEL_SCREENSHOTS not set";
  const std::string language = GetParam();
  auto save = [&](QWidget& widget, const std::string& name) {
    fs::create_directories(folder);
    // The language ends the file name, as in send-empty-en.png, so the two runs do not overwrite
    // each other. A failed save is reported and the remaining pictures are still made.
    EXPECT_TRUE(widget.grab().save(
        QString::fromStdString((fs::path(folder) / (name + "-" + language + ".png")).string())));
  };
  save(*view, "send-empty");

  writeFile(dir / "Quarterly report with a rather long name that needs cutting at the end.pdf");
  writeFile(dir / "photo.jpg");
  prompts.files.push_back(
      {(dir / "Quarterly report with a rather long name that needs cutting at the end.pdf").string(),
       (dir / "photo.jpg").string()});
  state->startPickFiles();
  ASSERT_TRUE(pump([&] { return state->selection()->size() == 2 && settled(); }));
  // The copy keeps the two files really picked; the devices and the error are filled in by hand
  // because no device is connected.
  auto model = std::make_shared<SendViewModel>(*view->model());
  model->showDevices = true;
  model->devices = {{.instanceId = "p1", .name = "Kitchen laptop", .phone = false, .enabled = true},
                    {.instanceId = "p2", .name = "Ana’s phone", .phone = true, .enabled = true},
                    {.instanceId = "p3",
                     .name = "办公室台式机 with a very long device name",
                     .phone = false,
                     .enabled = true}};
  model->selectionError = SourceTranslations::errorOf(
      display,
      "Could not prepare the selected files: Bad state: A transfer can contain at most 100000 files");
  view->showModel(model);
  // With two files selected the button is visible, and the click opens the list for the picture.
  // Focus is then cleared so the button is not drawn as focused.
  QTest::mouseClick(widget("showButton"), Qt::LeftButton);
  widget("showButton")->clearFocus();
  QCoreApplication::processEvents();  // the new cards are shown by their layout in a later turn
  save(*view, "send-filled");

  // The settings state is declared before its view, so it outlives it when the test ends.
  SettingsState settings(*preferences, signaling);
  SettingsView settingsView(settings, io.get_executor(), display, "Linux · studio");
  settingsView.resize(1000, 560);
  settingsView.show();
  QCoreApplication::processEvents();
  save(settingsView, "settings");
}

INSTANTIATE_TEST_SUITE_P(Languages, SendViewScreenshots, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace marrobel
