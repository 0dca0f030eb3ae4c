#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// A code that two people compare, shown in its own box: a small caption over the code.
struct PromptCode {
  std::string caption;
  std::string code;
};

// A question with buttons, asked by a presenter and answered by the user.
struct PromptQuestion {
  std::string title;
  std::string message;
  // Shown under the message, then `footer` under it.
  std::optional<PromptCode> code;
  std::string footer;
  // Button texts, in the order shown; `defaultButton` is activated by Enter.
  std::vector<std::string> buttons;
  int defaultButton = 0;
  // The button that stands for "no"/"cancel" (Escape); none when the question cannot be dismissed.
  std::optional<int> cancelButton;
  // Shown in the destructive tone.
  std::optional<int> destructiveButton;
};

// The panels and questions that presenters await on the core loop. The window's implementation shows them on
// the GUI thread; tests answer them from a script. Every operation completes on the caller's executor.
class UiPrompts {
 public:
  virtual ~UiPrompts() = default;
  // The open panel for files; an empty list when the user cancelled it.
  virtual boost::asio::awaitable<std::vector<std::string>> pickFiles(std::string confirmLabel) = 0;
  // The open panel for one folder; none when the user cancelled it.
  virtual boost::asio::awaitable<std::optional<std::string>> pickFolder(std::string confirmLabel) = 0;
  // The index of the chosen button; none when the question was dismissed.
  virtual boost::asio::awaitable<std::optional<int>> ask(PromptQuestion question) = 0;
};

}  // namespace marrobel::screens
