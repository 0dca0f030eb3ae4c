// Receives one transfer through the window, as a user does: the program itself (its start-up on the state
// folder of MARROBEL_HOME, the host's platform channels and the main window, as `main` runs them), drawn
// offscreen. When the dialog opens, the keyboard ticks the trust box and presses Enter; the folder panel that
// follows gets SAVE_FOLDER. The tool then waits for the receiver to finish the task.
//
// Output lines: "instance <id>" once the network side is up, "dialog <title>", "accepted <save folder>",
// "completed <task>" and "trusted <yes|no>"; with QUIT_FILE set it then runs on until that file exists. Exit
// status 0 when the task completed and the sender was
// trusted.
//
//   QT_QPA_PLATFORM=offscreen MARROBEL_HOME=/tmp/b SAVE_FOLDER=/tmp/in marrobel_incoming_window [SECONDS]

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/screens/incoming_request_dialog.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "host/program.hpp"
#include "tools/program_window.hpp"

namespace {

using namespace marrobel;
using namespace marrobel::host;
using namespace marrobel::window_tools;

screens::IncomingRequestDialog* incomingDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = dynamic_cast<screens::IncomingRequestDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

QFileDialog* folderPanel() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QStringLiteral("folderPanel") && widget->isVisible()) {
      return qobject_cast<QFileDialog*>(widget);
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const qint64 limitMs = (argc > 1 ? std::atoi(argv[1]) : 90) * 1000LL;
  const char* saveFolder = std::getenv("SAVE_FOLDER");
  if (saveFolder == nullptr) {
    std::fprintf(stderr, "SAVE_FOLDER is not set\n");
    return 2;
  }
  Program::prepareProcess(argv);
  QApplication app(argc, argv);
  std::unique_ptr<Program> program = startOnline(app, limitMs);
  if (!program) return 1;
  CoreLoop& core = program->core();
  auto& services = program->root().services();

  int status = 1;
  QElapsedTimer elapsed;
  elapsed.start();
  std::string taskId;
  if (!waitFor(elapsed, limitMs, [] { return incomingDialog() != nullptr; })) {
    std::fprintf(stderr, "no incoming-transfer dialog opened\n");
  } else {
    screens::IncomingRequestDialog* dialog = incomingDialog();
    line("dialog " + dialog->windowTitle().toStdString());
    dialog->activateWindow();
    (void)QTest::qWaitForWindowActive(dialog);
    if (dialog->trustBox() != nullptr) {
      dialog->trustBox()->setFocus();
      QTest::keyClick(dialog->trustBox(), Qt::Key_Space);
    }
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Return);
    if (!waitFor(elapsed, limitMs, [] { return folderPanel() != nullptr; })) {
      std::fprintf(stderr, "the folder panel did not open\n");
    } else {
      QFileDialog* panel = folderPanel();
      // A folder panel accepted without a name chosen in it answers the folder it shows.
      panel->setDirectory(QString::fromLocal8Bit(saveFolder));
      static_cast<QDialog*>(panel)->accept();
      bool accepted = waitFor(elapsed, limitMs, [&] {
        return onCore<bool>(core, [&] {
          const auto& active = services.receiver->activeTask;
          if (active) taskId = active->taskId;
          return active.has_value();
        });
      });
      if (accepted) {
        line("accepted " + onCore<std::string>(core, [&] {
               return services.receiver->activeTask->saveDirectory.value_or("");
             }));
      }
      bool completed = accepted && waitFor(elapsed, limitMs, [&] {
                         return onCore<bool>(core, [&] {
                           const auto& active = services.receiver->activeTask;
                           return active && active->status == TransferTaskStatus::completed;
                         });
                       });
      bool closed = waitFor(elapsed, limitMs, [] { return incomingDialog() == nullptr; });
      if (completed) line("completed " + taskId);
      const bool trusted = onCore<bool>(core, [&] {
        for (const auto& device : services.trustedDevices->devices()) {
          if (device.acceptIncoming) return true;
        }
        return false;
      });
      line(std::string("trusted ") + (trusted ? "yes" : "no"));
      if (!closed) std::fprintf(stderr, "the dialog did not close\n");
      status = completed && trusted && closed ? 0 : 1;
      // The sender finishes its side while this one still runs: the tool ends when QUIT_FILE appears.
      if (const char* quit = std::getenv("QUIT_FILE")) {
        waitFor(elapsed, limitMs + 60000, [quit] { return std::filesystem::exists(quit); });
      }
    }
  }

  if (!program->shutdown()) status = 1;
  return status;
}
