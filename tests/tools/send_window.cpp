// Sends files through the window, as a user does: the program itself (its start-up on the state folder of
// MARROBEL_HOME, the host's platform channels and the main window, as `main` runs them), drawn offscreen.
// Once the network side is up it prints its "instance <id>" and "trusted-device <json>", the record a
// receiver keeps to take this device's transfers into RECEIVER_FOLDER without asking. When the device
// RECEIVER (an instance id) shows among the Send view's devices ("device <id>"), it picks what it was given:
// files (all in one folder) typed into the file panel of "Choose files", or one folder accepted in the folder
// panel of "Choose folder". Once the selection is in ("chosen") and GO_FILE exists (when set), it clicks the
// device's card ("sending <ms>", on the clock of /proc/uptime) and follows the sender's task: "task <id>",
// then "ended <id> <status>" once it is completed, canceled or failed. A 10 ms timer on the program's core
// loop tells how late it fired: "lateness-until-transferring ..." from the click until the task transfers,
// "lateness-while-transferring ..." from then on to the end (the task's page open, as after every send from
// the window). With QUIT_FILE set it then runs on until that file exists. Exit status 0 when
// the task completed.
//
//   QT_QPA_PLATFORM=offscreen MARROBEL_HOME=/tmp/b RECEIVER=<id> RECEIVER_FOLDER=/in
//   marrobel_send_window SECONDS FILE... | FOLDER

#include <time.h>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/models/trusted_device.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/time.hpp"
#include "bench/core_loop_lateness.hpp"
#include "host/program.hpp"
#include "tools/program_window.hpp"

namespace {

using namespace marrobel;
using namespace marrobel::host;
using namespace marrobel::window_tools;

template <typename W>
W* shown(const QString& name) {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->objectName() == name && widget->isVisible()) {
      if (auto* typed = qobject_cast<W*>(widget)) return typed;
    }
  }
  return nullptr;
}

// The device's card in the Send view; it is enabled only once there is a selection to send.
QPushButton* deviceCard(const QString& instanceId, bool enabled) {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->objectName() == QStringLiteral("deviceCard") &&
        widget->property("instanceId").toString() == instanceId && widget->isVisible() &&
        (widget->isEnabled() || !enabled)) {
      return qobject_cast<QPushButton*>(widget);
    }
  }
  return nullptr;
}

// The clock of /proc/uptime, which the scripts read, in milliseconds.
long long bootMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Picks the files in the file panel, or a folder (the one path given) in the folder panel.
bool choose(const QElapsedTimer& elapsed, qint64 limitMs, const std::vector<std::filesystem::path>& files) {
  const bool folder = files.size() == 1 && std::filesystem::is_directory(files.front());
  const QString button = folder ? QStringLiteral("chooseFolder") : QStringLiteral("chooseFiles");
  const QString panelName = folder ? QStringLiteral("folderPanel") : QStringLiteral("filePanel");
  QTest::mouseClick(shown<QPushButton>(button), Qt::LeftButton);
  if (!waitFor(elapsed, limitMs, [&] { return shown<QFileDialog>(panelName) != nullptr; })) {
    std::fprintf(stderr, "the %s did not open\n", panelName.toStdString().c_str());
    return false;
  }
  QFileDialog* panel = shown<QFileDialog>(panelName);
  if (folder) {
    // A folder panel accepted without a name typed in it answers the folder it shows.
    panel->setDirectory(QString::fromStdString(files.front().string()));
  } else {
    panel->setDirectory(QString::fromStdString(files.front().parent_path().string()));
    // Several names are typed as the panel shows them: each in double quotes, separated by a space.
    QString typed;
    for (const auto& file : files) {
      typed += (typed.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('"') +
               QString::fromStdString(file.filename().string()) + QLatin1Char('"');
    }
    auto* nameField = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (nameField == nullptr) {
      std::fprintf(stderr, "the file panel has no name field\n");
      return false;
    }
    nameField->setText(typed);
  }
  static_cast<QDialog*>(panel)->accept();
  return true;
}

// The core loop's lateness figures as one line of output.
std::string latenessLine(const char* what, const bench::CoreLoopLateness::Figures& f) {
  char text[320];
  std::snprintf(text, sizeof text,
                "%s ticks %ld p99 %.1f ms worst %.1f ms (%.1f ms less its waits for a CPU, %.1f ms without "
                "page-ins from disk)",
                what, f.ticks, f.p99Ms, f.worstMs, f.worstLessCpuWaitMs, f.worstLessCpuWaitWithoutPageInsMs);
  return text;
}

// Drives the window through one send; answers whether the task completed.
bool sendThroughWindow(Program& program, const QElapsedTimer& elapsed, qint64 limitMs,
                       const std::vector<std::filesystem::path>& files, bench::CoreLoopLateness& lateness) {
  auto& services = program.root().services();
  CoreLoop& core = program.core();
  const QString receiver = QString::fromLocal8Bit(std::getenv("RECEIVER"));
  if (!waitFor(elapsed, limitMs, [&] { return deviceCard(receiver, false) != nullptr; })) {
    std::fprintf(stderr, "the receiver did not show among the devices\n");
    return false;
  }
  line("device " + receiver.toStdString());

  if (!choose(elapsed, limitMs, files)) return false;
  // The card is clicked once the selection is in: its first item shows and the card is enabled for it.
  QPushButton* card = nullptr;
  if (!waitFor(elapsed, limitMs, [&] {
        card = deviceCard(receiver, true);
        return card != nullptr && shown<QWidget>(QStringLiteral("firstItem")) != nullptr;
      })) {
    std::fprintf(stderr, "the selection did not show\n");
    return false;
  }
  line("chosen");
  if (const char* go = std::getenv("GO_FILE")) {
    if (!waitFor(elapsed, limitMs, [go] { return std::filesystem::exists(go); })) {
      std::fprintf(stderr, "GO_FILE did not appear\n");
      return false;
    }
  }
  onCore<void>(core, [&] { lateness.reset(); });
  line("sending " + std::to_string(bootMilliseconds()));
  QTest::mouseClick(card, Qt::LeftButton);

  // The sender's task is read in place on the core loop: a copy of a task of many files would load the loop.
  std::string taskId;
  if (!waitFor(elapsed, limitMs, [&] {
        taskId = onCore<std::string>(core, [&] {
          const auto& active = services.sender->activeTask;
          return active ? active->taskId : std::string();
        });
        return !taskId.empty();
      })) {
    std::fprintf(stderr, "no sending task started\n");
    return false;
  }
  line("task " + taskId);
  models::TransferTaskStatus status = models::TransferTaskStatus::preparing;
  bool transferring = false;
  const bool ended = waitFor(elapsed, limitMs, [&] {
    status = onCore<models::TransferTaskStatus>(core, [&] { return services.sender->activeTask->status; });
    if (!transferring && status == models::TransferTaskStatus::transferring) {
      transferring = true;
      line(latenessLine("lateness-until-transferring", onCore<bench::CoreLoopLateness::Figures>(core, [&] {
                          auto figures = lateness.figures();
                          lateness.reset();
                          return figures;
                        })));
    }
    return status == models::TransferTaskStatus::completed ||
           status == models::TransferTaskStatus::canceled || status == models::TransferTaskStatus::failed;
  });
  if (!ended) {
    std::fprintf(stderr, "the task did not end\n");
    return false;
  }
  line("ended " + taskId + " " + std::string(models::TransferTaskStatusValue::value(status)));
  return status == models::TransferTaskStatus::completed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::getenv("RECEIVER") == nullptr || std::getenv("RECEIVER_FOLDER") == nullptr) {
    std::fprintf(stderr,
                 "usage: RECEIVER=<id> RECEIVER_FOLDER=<folder> marrobel_send_window SECONDS FILE...\n");
    return 2;
  }
  const qint64 limitMs = std::atoi(argv[1]) * 1000LL;
  std::vector<std::filesystem::path> files(argv + 2, argv + argc);
  Program::prepareProcess(argv);
  QApplication app(argc, argv);
  std::unique_ptr<Program> program = startOnline(app, limitMs);
  if (!program) return 1;
  auto& services = program->root().services();
  QElapsedTimer elapsed;
  elapsed.start();
  line("trusted-device " + onCore<std::string>(program->core(), [&] {
         SignalingClient& signaling = *services.signaling;
         models::TrustedDevice device;
         device.instanceId = signaling.instanceId();
         device.deviceKey = signaling.identity().keyId();
         device.identityPublicKey = signaling.identity().publicKey();
         device.name = "Send window";
         device.platform = "Linux";
         device.trustedAt = toDateTime(std::chrono::system_clock::now());
         device.lastSeenAt = device.trustedAt;
         device.acceptIncoming = true;
         device.localFolders.push_back(
             {.id = "send-window", .name = "Receive files", .path = std::getenv("RECEIVER_FOLDER")});
         return boost::json::serialize(device.toJson());
       }));
  // How late a 10 ms timer on the core loop fires from the click on (reported once data flows, and from then
  // on at the end).
  bench::CoreLoopLateness lateness(program->core().context(), std::chrono::milliseconds(10));
  onCore<void>(program->core(), [&] { lateness.start(); });
  int status = sendThroughWindow(*program, elapsed, limitMs, files, lateness) ? 0 : 1;
  line(latenessLine("lateness-while-transferring", onCore<bench::CoreLoopLateness::Figures>(
                                                       program->core(), [&] { return lateness.figures(); })));
  onCore<void>(program->core(), [&] { lateness.stop(); });
  if (const char* quit = std::getenv("QUIT_FILE")) {
    waitFor(elapsed, limitMs + 60000, [quit] { return std::filesystem::exists(quit); });
  }
  if (!program->shutdown() && status == 0) status = 1;
  return status;
}
