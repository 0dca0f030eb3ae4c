#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/han_script.hpp"
#include "app/l10n/source_translations.hpp"

namespace marrobel::l10n {}
namespace marrobel {
using namespace marrobel::l10n;
}  // namespace marrobel

namespace marrobel {
namespace {

struct Row {
  std::string_view english;
  std::string_view chinese;
};

constexpr Row kRows[] = {
#include "app/l10n/master_translation_table.inc"
};

const DisplayContext kEnglish{Locale{"en", {}}};
const DisplayContext kChinese{Locale{"zh", {}}};

TEST(MasterTranslationTable, HasItsRowsAndOnlyTheKnownSharedEnglishTexts) {
  ASSERT_EQ(std::size(kRows), 556u);

  std::map<std::string_view, std::vector<size_t>> rowsByEnglish;
  for (size_t i = 0; i < std::size(kRows); ++i) rowsByEnglish[kRows[i].english].push_back(i + 1);
  EXPECT_EQ(rowsByEnglish.size(), 550u);

  // The six English texts that stand in two rows, with the row numbers (1-based) of both.
  const std::map<std::string_view, std::vector<size_t>> shared = {
      {"Albums", {20, 21}},
      {"Reconnecting to resume the background transfer", {148, 149}},
      {"Waiting for confirmation", {186, 188}},
      {"Open Marrobel on the other device and connect to the same Wi-Fi.", {246, 247}},
      {"The receiver returned an invalid preparation window", {381, 444}},
      {"The system stopped the temporary network", {496, 497}},
  };
  std::map<std::string_view, std::vector<size_t>> actualShared;
  for (const auto& [english, rows] : rowsByEnglish) {
    if (rows.size() > 1) actualShared[english] = rows;
  }
  EXPECT_EQ(actualShared, shared);
}

TEST(MasterTranslationTable, EveryChineseTextIsUniqueAndChinese) {
  std::set<std::string_view> seen;
  for (const Row& row : kRows) {
    EXPECT_TRUE(seen.insert(row.chinese).second) << "duplicate Chinese text: " << row.chinese;
    EXPECT_TRUE(containsHanCharacter(row.chinese)) << row.chinese;
    EXPECT_NE(row.english, row.chinese);
    // Line breaks of a row stay where the English text has them.
    EXPECT_EQ(std::count(row.english.begin(), row.english.end(), '\n'),
              std::count(row.chinese.begin(), row.chinese.end(), '\n'))
        << row.english;
  }
}

TEST(MasterTranslationTable, EveryRowTranslatesBothWays) {
  for (const Row& row : kRows) {
    // From Chinese, every row gives its English text, also the lower of two rows.
    EXPECT_EQ(SourceTranslations::of(kEnglish, row.chinese), row.english);
    EXPECT_EQ(SourceTranslations::canonicalLabel(row.chinese), row.english);
    // From English, the upper row of a shared English text wins.
    const Row* upper = nullptr;
    for (const Row& candidate : kRows) {
      if (candidate.english == row.english) {
        upper = &candidate;
        break;
      }
    }
    EXPECT_EQ(SourceTranslations::of(kChinese, row.english), upper->chinese);
  }
}

// The Chinese texts fixed for rows that other parts of the program or peers rely on.
TEST(MasterTranslationTable, KnownRowsHaveTheirFixedChineseTexts) {
  const std::pair<int, std::string_view> known[] = {
      {1, "首页"},
      {2, "发送"},
      {3, "接收"},
      {4, "设备"},
      {5, "设置"},
      {6, "传输任务"},
      {7, "传输详情"},
      {10, "照片和视频"},
      {20, "相册"},
      {21, "相册集"},
      {47, "接收会话已关闭"},
      {114, "全部"},
      {115, "已完成"},
      {116, "未完成"},
      {117, "已暂停"},
      {118, "已取消"},
      {148, "后台传输需要重新建立连接"},
      {149, "继续后台传输需要重新建立连接"},
      {186, "等待确认"},
      {188, "等待对方确认"},
      {220, "Live Photo 配对资源不完整；请继续任务重新接收。"},
      {225, "打开 Marrobel 文件夹"},
      {246, "请在另一台设备上打开 Marrobel，并连接同一个 Wi\u2011Fi。"},
      {247, "请在另一台设备打开 Marrobel，并连接同一个 Wi\u2011Fi。"},
      {350, "正在准备\n二维码"},
      {357, "暂未就绪\n点击重试"},
      {381, "接收端返回了无效的准备窗口"},
      {390, "系统相册“Marrobel”"},
      {395, "我的手机"},
      {396, "我的电脑"},
      {426, "让电脑连接下面的 Wi\u2011Fi，然后保持 Marrobel 打开：\n\n"},
      {427, "1. 前往“设置 → 个人热点”，打开“允许其他人加入”。\n\n"},
      {428, "2. 让电脑连接此热点并打开 Marrobel。\n\n"},
      {441, "可以在系统 Wi\u2011Fi 设置中手动连接：\n"},
      {444, "接收端准备窗口无效"},
      {496, "系统停止了临时网络"},
      {497, "系统已停止临时网络"},
      {547, "Live Photo 配对资源不完整"},
      {556, "已选择 0 项"},
  };
  for (const auto& [row, chinese] : known) {
    EXPECT_EQ(kRows[row - 1].chinese, chinese) << "row " << row << ": " << kRows[row - 1].english;
  }
  EXPECT_EQ(kRows[0].english, "Home");
  EXPECT_EQ(kRows[555].english, "0 items selected");
  EXPECT_EQ(kRows[349].english, "Preparing\nQR code");
  EXPECT_EQ(kRows[279].english, "Set this device\u2019s name on the local network.");
}

TEST(MasterTranslationTable, SharedEnglishTextsGiveTheUpperRow) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Albums", "相册"},
      {"Waiting for confirmation", "等待确认"},
      {"Reconnecting to resume the background transfer", "后台传输需要重新建立连接"},
      {"The receiver returned an invalid preparation window", "接收端返回了无效的准备窗口"},
      {"The system stopped the temporary network", "系统停止了临时网络"},
  };
  for (const auto& [english, chinese] : cases) EXPECT_EQ(SourceTranslations::of(kChinese, english), chinese);
  EXPECT_EQ(SourceTranslations::of(kEnglish, "相册"), "Albums");
  EXPECT_EQ(SourceTranslations::of(kEnglish, "相册集"), "Albums");
  EXPECT_EQ(SourceTranslations::of(kEnglish, "等待对方确认"), "Waiting for confirmation");
}

TEST(MasterTranslationTable, ComparesTextsExactly) {
  // A trailing blank, a straight instead of a typographic quote, a missing full stop: no row.
  const std::string_view english[] = {
      "Home ",
      "This device's personal hotspot",
      "Only authorized photos and videos are shown",
      "home",
      "Preparing QR code",
  };
  for (std::string_view text : english) EXPECT_EQ(SourceTranslations::of(kChinese, text), text);

  // A Chinese text with a line break translates only when the whole text, line break included, is equal.
  EXPECT_EQ(SourceTranslations::of(kEnglish, "正在准备\n二维码"), "Preparing\nQR code");
  EXPECT_EQ(SourceTranslations::of(kEnglish, "正在准备二维码"), "正在准备二维码");
  EXPECT_EQ(SourceTranslations::of(kEnglish, "正在准备\n二维码\n"), "正在准备\n二维码\n");
  // "Wi-Fi" in a Chinese text holds a non-breaking hyphen; the plain hyphen is another text.
  EXPECT_EQ(SourceTranslations::of(kEnglish, "请在另一台设备打开 Marrobel，并连接同一个 Wi-Fi。"),
            "请在另一台设备打开 Marrobel，并连接同一个 Wi-Fi。");
}

}  // namespace
}  // namespace marrobel
