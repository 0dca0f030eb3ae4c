#include "app/l10n/source_translations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/l10n/han_script.hpp"

namespace marrobel::l10n {}
namespace marrobel {
using namespace marrobel::l10n;
}  // namespace marrobel

namespace marrobel {
namespace {

const DisplayContext kEnglish{Locale{"en", {}}};
const DisplayContext kChinese{Locale{"zh", {}}};
const DisplayContext kFrench{Locale{"fr", {}}};

struct Case {
  const DisplayContext* context;
  std::string_view text;
  std::string_view expected;
};

TEST(SourceTranslations, TranslatesTheDisplayedTexts) {
  const Case cases[] = {
      // Exact rows, both ways; every language but Chinese reads as English.
      {&kEnglish, "Home", "Home"},
      {&kFrench, "首页", "Home"},
      {&kEnglish, "首页", "Home"},
      {&kChinese, "Home", "首页"},
      {&kChinese, "首页", "首页"},
      {&kFrench, "Home", "Home"},
      {&kChinese, "Albums", "相册"},
      {&kChinese, "Waiting for confirmation", "等待确认"},
      // Counts: a number with thousands commas fits, a word or a sign does not.
      {&kChinese, "0 items selected", "已选择 0 项"},
      {&kChinese, "3 items selected", "已选择 3 项"},
      {&kChinese, "1 item selected", "已选择 1 项"},
      {&kChinese, "1,234 items selected", "已选择 1,234 项"},
      {&kChinese, "many items selected", "many items selected"},
      {&kChinese, "5 items", "5 项"},
      {&kChinese, "12,345,678 items", "12,345,678 项"},
      {&kChinese, "-1 items", "-1 items"},
      {&kChinese, "1.5 items", "1.5 items"},
      {&kChinese, " 3 items", " 3 items"},
      {&kChinese, "3 items selected · 2.0 MB", "已选择 3 项 · 2.0 MB"},
      {&kChinese, "Send 1 file", "发送 1 个文件"},
      {&kChinese, "3 devices", "3 台"},
      // Dates and times.
      {&kChinese, "2024-3-5", "2024年3月5日"},
      {&kChinese, "Today 09:05", "今天 09:05"},
      {&kChinese, "3/5 09:05", "3月5日 09:05"},
      {&kChinese, "Today at noon", "Today at noon"},
      {&kChinese, "Today 9:xx", "Today 9:xx"},
      {&kEnglish, "今天 09:05", "Today 09:05"},
      {&kEnglish, "2024年3月5日", "2024-03-05"},
      // Names in templates stay as they are, a localized part is translated.
      {&kChinese, "Send to Kitchen iPad", "发送到 Kitchen iPad"},
      {&kChinese, "3 items · 2.0 MB · Photos & videos", "3 项 · 2.0 MB · 照片和视频"},
      {&kChinese, "The resume offset for my photo.jpg was 1,024, expected 2,048",
       "my photo.jpg 的续传位置不一致：期望 2,048，收到 1,024"},
      {&kChinese, "The resume offset for a was soon, expected 1",
       "The resume offset for a was soon, expected 1"},
      // Error placeholders lose their prefix and are translated by their own template; in English a line
      // without Han characters is shown as it stands, prefix included.
      {&kChinese,
       "Could not read the selected folder: Bad state: A transfer can contain at most 10,000 files",
       "无法读取所选文件夹：单次最多发送 10,000 个文件"},
      {&kEnglish,
       "Could not read the selected folder: Bad state: A transfer can contain at most 10,000 files",
       "Could not read the selected folder: Bad state: A transfer can contain at most 10,000 files"},
      {&kEnglish, "Could not start sending: 接收会话已关闭",
       "Could not start sending: The receiving session is closed"},
      // A failed save of the settings.
      {&kChinese, "Could not save settings: Bad state: A transfer can contain at most 10,000 files",
       "无法保存设置：单次最多发送 10,000 个文件"},
      {&kEnglish, "Could not save settings: 接收会话已关闭", "Could not save settings: The receiving session is closed"},
      {&kFrench, "Could not start sending: Exception: 接收会话已关闭",
       "Could not start sending: The receiving session is closed"},
      // Through `of`, a Chinese text nothing covers stays as it is.
      {&kEnglish, "磁盘坏了", "磁盘坏了"},
      {&kChinese, "No such text", "No such text"},
      {&kChinese, "", ""},
      {&kEnglish, "", ""},
      // Plural patterns.
      {&kEnglish, "已选择 1 项", "1 item selected"},
      {&kEnglish, "已选择 2 项 · 照片", "2 items selected · 照片"},
      {&kEnglish, "1 台", "1 device"},
      {&kEnglish, "发送 1 个文件", "Send 1 file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceTranslations::of(*c.context, c.text), c.expected)
        << c.context->languageCode() << ": " << c.text;
    EXPECT_EQ(LocalizedSourceText::localized(c.text, *c.context), c.expected);
  }
}

TEST(SourceTranslations, TranslatesErrorTexts) {
  const Case cases[] = {
      {&kEnglish, "Exception: The receiving session is closed", "The receiving session is closed"},
      {&kEnglish, "Bad state: The receiving session is closed", "The receiving session is closed"},
      {&kEnglish, "FormatException: invalid_manifest", "invalid_manifest"},
      {&kEnglish, "Unsupported operation: no", "no"},
      // Only one prefix, and only at the very start.
      {&kEnglish, "Bad state: Exception: x", "Exception: x"},
      {&kEnglish, "Could not start sending: Bad state: x", "Could not start sending: Bad state: x"},
      {&kEnglish, "Invalid argument(s): x", "Invalid argument(s): x"},
      {&kChinese, "Exception: The receiving session is closed", "接收会话已关闭"},
      {&kChinese, "Bad state: unknown thing", "unknown thing"},
      {&kChinese, "Bad state: A transfer can contain at most 10,000 files", "单次最多发送 10,000 个文件"},
      // A Chinese detail that nothing translates.
      {&kEnglish, "Exception: 磁盘坏了", "An unexpected error occurred"},
      {&kFrench, "磁盘坏了", "An unexpected error occurred"},
      // A Chinese English-framed sentence that only a plain template covers.
      {&kEnglish, "Bad state: Send to 小明", "Send to 小明"},
      {&kEnglish, "接收会话已关闭", "The receiving session is closed"},
      {&kEnglish, "无法开始发送：接收会话已关闭", "Could not start sending: The receiving session is closed"},
      {&kEnglish, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceTranslations::errorOf(*c.context, c.text), c.expected)
        << c.context->languageCode() << ": " << c.text;
    EXPECT_EQ(LocalizedSourceText::localizedError(c.text, *c.context), c.expected);
  }
}

TEST(SourceTranslations, EnglishTextsWithoutHanCostNoLookup) {
  // Warm up, so that any first-use work is done.
  SourceTranslations::of(kChinese, "Home");
  const std::uint64_t before = SourceTranslations::tableLookups();
  const std::string_view texts[] = {
      "Home",
      "Could not start sending: Exception: x",
      "Opening…",
      "“quoted” — ·",
      "A text that looks like nothing in any table at all, however long it is",
  };
  for (std::string_view text : texts) {
    EXPECT_EQ(SourceTranslations::of(kEnglish, text), text);
    EXPECT_EQ(SourceTranslations::forLanguage("de", text), text);
  }
  EXPECT_EQ(SourceTranslations::errorOf(kEnglish, "Bad state: x"), "x");
  EXPECT_EQ(SourceTranslations::tableLookups(), before);

  // A Han character anywhere means a look-up.
  SourceTranslations::of(kEnglish, "Home 首页");
  EXPECT_GT(SourceTranslations::tableLookups(), before);
}

TEST(SourceTranslations, ContainsMessageInEitherLanguage) {
  EXPECT_TRUE(SourceTranslations::containsMessage("The Live Photo resources are incomplete"));
  EXPECT_TRUE(
      SourceTranslations::containsMessage("Bad state: The Live Photo resources are incomplete. Retry"));
  EXPECT_TRUE(SourceTranslations::containsMessage("Live Photo 配对资源不完整"));
  EXPECT_TRUE(
      SourceTranslations::containsMessage("保存失败：Live Photo 配对资源不完整；请继续任务重新接收。"));
  EXPECT_FALSE(SourceTranslations::containsMessage("The Live Photo resources are complete"));
  EXPECT_FALSE(SourceTranslations::containsMessage("the live photo resources are incomplete"));
  EXPECT_FALSE(SourceTranslations::containsMessage("Live Photo 参数不完整"));
  EXPECT_FALSE(SourceTranslations::containsMessage(""));
}

TEST(SourceTranslations, PreviousAndCanonicalLabels) {
  EXPECT_EQ(SourceTranslations::previousLabel("我的电脑"), "My computer");
  EXPECT_EQ(SourceTranslations::previousLabel("我的手机"), "My phone");
  EXPECT_EQ(SourceTranslations::previousLabel("My computer"), std::nullopt);
  EXPECT_EQ(SourceTranslations::previousLabel("我的电脑 "), std::nullopt);
  EXPECT_EQ(SourceTranslations::canonicalLabel("My computer"), "My computer");
  EXPECT_EQ(SourceTranslations::canonicalLabel("我的电脑"), "My computer");
  EXPECT_EQ(SourceTranslations::canonicalLabel("相册集"), "Albums");
  EXPECT_EQ(SourceTranslations::canonicalLabel("Kitchen iPad"), "Kitchen iPad");
}

// Error texts nest, and a peer can send any text: nesting stays correct and cannot blow up.
TEST(SourceTranslations, NestedErrorTextsStayLinear) {
  // Each level of this text is tried twice (once as a detail, once as a plain sentence); without remembering
  // results, 30 levels would take 2^30 tries.
  std::string frames;
  for (int i = 0; i < 30; ++i) frames += "Could not start sending: ";
  EXPECT_EQ(SourceTranslations::errorOf(kEnglish, frames + "Send to 小明"), frames + "Send to 小明");
  EXPECT_EQ(SourceTranslations::errorOf(kEnglish, frames + "接收会话已关闭"),
            frames + "The receiving session is closed");

  std::string chineseFrames;
  std::string englishFrames;
  for (int i = 0; i < 20; ++i) {
    chineseFrames += "无法开始发送：";
    englishFrames += "Could not start sending: ";
  }
  EXPECT_EQ(SourceTranslations::of(kEnglish, chineseFrames + "接收会话已关闭"),
            englishFrames + "The receiving session is closed");
  EXPECT_EQ(SourceTranslations::of(kChinese, englishFrames + "The receiving session is closed"),
            chineseFrames + "接收会话已关闭");
}

// Below a sane depth, a nested detail counts as one that nothing translates.
TEST(SourceTranslations, AbsurdNestingEndsInAnUnexpectedError) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "无法开始发送：";
  text += "接收会话已关闭";
  std::string result = SourceTranslations::of(kEnglish, text);
  EXPECT_TRUE(result.starts_with("Could not start sending: Could not start sending: "))
      << result.substr(0, 80);
  EXPECT_TRUE(result.ends_with("Could not start sending: An unexpected error occurred"));
  EXPECT_LT(result.size(), text.size());
}

TEST(SourceTranslations, TranslatesFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        if (SourceTranslations::of(kChinese, std::to_string(i) + " items selected") !=
            "已选择 " + std::to_string(i) + " 项")
          ++failures[t];
        if (SourceTranslations::of(kEnglish, "已选择 " + std::to_string(i) + " 项 · x") !=
            std::to_string(i) + (i == 1 ? " item" : " items") + " selected · x")
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(HanScript, FindsHanCharactersOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"Home", false},
      {"，：；“”（）。", false},  // Chinese punctuation is not Han
      {"·…→’", false},
      {"\u3006", false},  // 〆 is not Han
      {"\u3005", true},   // 々
      {"\u3007", true},   // 〇
      {"a首", true},
      {"\u4E00", true},
      {"\u9FFF", true},
      {"\u3400", true},
      {"\uF900", true},
      {"\U00020000", true},  // extension B
      {"\U00031350", true},
      {"\uAC00", false},        // Hangul
      {"\u3042", false},        // Hiragana
      {"\xE4\xB8", false},      // a cut-off "中"
      {"\xE4\x41\xAD", false},  // a broken sequence
      {"\xE0\x80\x80", false},  // overlong
  };
  for (const auto& [text, han] : cases) EXPECT_EQ(containsHanCharacter(text), han) << text;
}

}  // namespace
}  // namespace marrobel
