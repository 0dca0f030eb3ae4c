#pragma once

// Shared by the Send and Settings tests: pickers and questions answered from a script, and a generated folder
// tree of 100,000 files made once per test program.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/ui_prompts.hpp"
#include "app/utils/async.hpp"
#include "app/utils/errors.hpp"

namespace marrobel::screens::test {

// Answers every panel and question from queues filled by the test, and remembers what was asked. A panel
// with no answer queued answers as cancelled. `hold`, when set, keeps the next panel open until completed.
class ScriptedPrompts : public UiPrompts {
 public:
  std::deque<std::vector<std::string>> files;
  std::deque<std::optional<std::string>> folders;
  std::deque<std::optional<int>> answers;
  std::optional<std::string> panelFailure;
  std::optional<Completer<>> hold;

  std::vector<std::string> fileLabels;
  std::vector<std::string> folderLabels;
  std::vector<PromptQuestion> questions;

  boost::asio::awaitable<std::vector<std::string>> pickFiles(std::string confirmLabel) override {
    fileLabels.push_back(confirmLabel);
    co_await waitWhileHeld();
    if (panelFailure) throw PlatformError("panel_failed", *panelFailure);
    std::vector<std::string> answer;
    if (!files.empty()) {
      answer = files.front();
      files.pop_front();
    }
    co_return answer;
  }

  boost::asio::awaitable<std::optional<std::string>> pickFolder(std::string confirmLabel) override {
    folderLabels.push_back(confirmLabel);
    co_await waitWhileHeld();
    std::optional<std::string> answer;
    if (!folders.empty()) {
      answer = folders.front();
      folders.pop_front();
    }
    co_return answer;
  }

  boost::asio::awaitable<std::optional<int>> ask(PromptQuestion question) override {
    questions.push_back(question);
    std::optional<int> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    co_return answer;
  }

 private:
  boost::asio::awaitable<void> waitWhileHeld() {
    if (hold) {
      auto gate = *hold;
      hold.reset();
      co_await gate.wait();
    }
  }
};

inline void writeFile(const std::filesystem::path& path, std::string_view contents = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << contents;
}

// One tree for the limit cases: "limit/full" holds exactly 100,000 files in 100 folders (plus internal files
// that do not count) and "limit/extra.txt" is one more. Made once, kept for the whole test program.
inline const std::filesystem::path& limitTree() {
  static const std::filesystem::path root = [] {
    auto base =
        std::filesystem::temp_directory_path() / ("marrobel-screens-limit-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    for (int folder = 0; folder < 100; ++folder) {
      auto dir = base / "full" / ("f" + std::to_string(folder));
      std::filesystem::create_directories(dir);
      for (int file = 0; file < 1000; ++file) {
        std::ofstream(dir / ("n" + std::to_string(file) + ".txt"));
      }
    }
    std::ofstream(base / "full" / ".marrobel-part-1");
    std::ofstream(base / "full" / "f0" / ".quillamoravex-probe");
    std::ofstream(base / "extra.txt");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("marrobel-screens-limit-" + std::to_string(::getpid())),
          ignored);
    });
    return base;
  }();
  return root;
}

}  // namespace marrobel::screens::test
