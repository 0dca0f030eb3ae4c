#pragma once

#include <QPointer>
#include <QWidget>
#include <boost/asio/any_io_executor.hpp>

#include "app/l10n/locale.hpp"
#include "app/screens/ui_prompts.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// The panels and questions of the window: asked from the core loop, shown on the GUI thread over `window`
// (window-modal), answered back on the loop that asked. Every text arrives translated except the filter label
// of the file panel. A dialog that goes away without an answer (the window closed) answers as cancelled.
//
// Object names for tests and accessibility: "filePanel", "folderPanel", "question"; a question's buttons are
// "answer0", "answer1", … in their order.
class QtUiPrompts : public UiPrompts {
 public:
  QtUiPrompts(QWidget* window, DisplayContext display);

  boost::asio::awaitable<std::vector<std::string>> pickFiles(std::string confirmLabel) override;
  boost::asio::awaitable<std::optional<std::string>> pickFolder(std::string confirmLabel) override;
  boost::asio::awaitable<std::optional<int>> ask(PromptQuestion question) override;

 private:
  QPointer<QWidget> window_;
  DisplayContext display_;
};

}  // namespace marrobel::screens
