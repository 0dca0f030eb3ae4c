// The host program: the Qt application and its window, the core loop that runs the library, the platform
// channels the library calls, and the network-change reports.
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "app/utils/errors.hpp"
#include "host/imports.hpp"
#include "program.hpp"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
}

bool showsDialogs() {
  return QGuiApplication::platformName() != QStringLiteral("offscreen");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marrobel;
  using namespace marrobel::host;
  Program::prepareProcess(argv);
  // SIGTERM and SIGINT end the program the same way as closing the window. The handler is in place before
  // anything else starts, so a signal that comes while the program is still starting is not lost: it is
  // kept in the pipe and acted on once the event loop runs.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Marrobel"));
  QApplication::setQuitOnLastWindowClosed(true);

  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    [[maybe_unused]] ssize_t ignored = read(signalPipe[0], &byte, 1);
    QApplication::quit();
  });

  std::unique_ptr<Program> program;
  try {
    program = std::make_unique<Program>(app);
  } catch (const std::exception& error) {
    std::string message = std::string("Marrobel could not start: ") + errorText(error);
    std::fprintf(stderr, "%s\n", message.c_str());
    if (showsDialogs()) {
      QMessageBox::critical(nullptr, QStringLiteral("Marrobel"), QString::fromStdString(message));
    }
    return 1;
  }

  int status = app.exec();
  if (!program->shutdown()) status = status == 0 ? 1 : status;
  return status;
}
