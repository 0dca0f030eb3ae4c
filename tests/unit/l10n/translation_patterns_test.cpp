/*
 * Checks the two tables behind the translation of variable sentences: English templates with
 * numbered placeholders and their Chinese counterparts, and Chinese regular expressions that lead
 * to English sentences. Some tests inspect the tables themselves, for matching placeholders,
 * positions and reachable patterns. The others send filled-in sentences through SourceTranslations
 * and compare the whole result. Positions matter in both tables: error templates are listed by
 * number, and a text belongs to the first pattern that matches it.
 */
#include "app/l10n/translation_patterns.hpp"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/l10n/source_translations.hpp"

namespace marrobel::l10n {}
namespace marrobel {
using namespace marrobel::l10n;
}  // namespace marrobel

namespace marrobel {
namespace {

// Only the language is set; the region stays empty.
const DisplayContext kEnglish{Locale{"en", {}}};
const DisplayContext kChinese{Locale{"zh", {}}};

// The placeholder numbers of a template, in order of appearance.
std::vector<int> placeholderNumbers(std::string_view text) {
  // Repeated numbers are kept, because a caller finds a placeholder used twice by comparing this
  // list with a set. For example, "{1} of {0}" gives 1, 0.
  std::vector<int> numbers;
  // Static, so the expression is compiled on the first call only. Group 1 holds the digits without
  // the braces.
  static const boost::regex argument(R"(\{(\d+)\})");
  // The iterator walks over std::string positions and refers to this copy, which therefore has to
  // live until the loop ends.
  std::string s(text);
  for (boost::sregex_iterator it(s.begin(), s.end(), argument), end; it != end; ++it) {
    numbers.push_back(std::stoi((*it)[1].str()));
  }
  return numbers;
}

// Fills a template's placeholders with the given values.
std::string fill(std::string_view text, const std::map<int, std::string>& values) {
  // Only the first occurrence of each placeholder is replaced, which is enough as long as no
  // template uses a number twice. With 0 = "a" and 1 = "b", "{1} of {0}" becomes "b of a". Values
  // go in by ascending number, so a value must not itself contain a later placeholder such as
  // "{1}", or the next round would fill that one.
  std::string out(text);
  for (const auto& [number, value] : values) {
    std::string placeholder = "{" + std::to_string(number) + "}";
    auto pos = out.find(placeholder);
    // A value whose number is absent from the text is skipped.
    if (pos != std::string::npos) out.replace(pos, placeholder.size(), value);
  }
  return out;
}

TEST(SentenceTemplates, ChineseUsesExactlyThePlaceholdersOfEnglish) {
  // A new or removed template has to change this count, and also the numbers in the list of error
  // templates below if it stands before any of them.
  ASSERT_EQ(sentenceTemplates().size(), 86u);
  for (const SentenceTemplateRecord& t : sentenceTemplates()) {
    std::vector<int> english = placeholderNumbers(t.english);
    std::vector<int> chinese = placeholderNumbers(t.chinese);
    // Comparing sets lets the Chinese sentence put its placeholders in another order, as with the
    // resume offset, where Chinese names the expected value first and English the received one. A
    // set smaller than its list means that a number occurs twice.
    std::set<int> englishSet(english.begin(), english.end());
    std::set<int> chineseSet(chinese.begin(), chinese.end());
    EXPECT_FALSE(english.empty()) << t.english;
    EXPECT_EQ(englishSet.size(), english.size()) << "placeholder twice in " << t.english;
    EXPECT_EQ(chineseSet.size(), chinese.size()) << "placeholder twice in " << t.chinese;
    EXPECT_EQ(englishSet, chineseSet) << t.english << " / " << t.chinese;
    for (int n = 0; n < 8; ++n) {
      // A number marked as numeric, error or localized must occur in the sentence; otherwise the
      // mark would apply to nothing. The loop looks at the numbers 0 to 7.
      bool typed = t.numeric.contains(n) || t.errors.contains(n) || t.localized.contains(n);
      if (typed) {
        EXPECT_TRUE(englishSet.count(n)) << t.english << " types a missing {" << n << "}";
      }
    }
  }
}

TEST(SentenceTemplates, OnlyTheErrorTemplatesHaveErrorPlaceholders) {
  // These are 1-based positions in the template table, not placeholder numbers. Inserting a
  // template moves every later one up by one.
  const std::set<size_t> errorTemplates = {16, 17, 30, 44, 46, 47, 48, 49, 54, 57,
                                           58, 59, 60, 61, 62, 69, 71, 74, 75, 83, 86};
  std::set<size_t> actual;
  for (size_t i = 0; i < sentenceTemplates().size(); ++i) {
    // The index is shifted by one to match the 1-based list.
    if (!sentenceTemplates()[i].errors.empty()) actual.insert(i + 1);
  }
  EXPECT_EQ(actual, errorTemplates);
}

// Every template, filled with typical values, becomes its Chinese sentence: numbers stay, error details lose
// their prefix and are translated, localized parts are translated, other values stay as they are.
TEST(SentenceTemplates, EveryTemplateTranslatesToChinese) {
  for (const SentenceTemplateRecord& t : sentenceTemplates()) {
    // The first map fills the English input, the second the expected Chinese sentence. They differ
    // only for error details and localized parts.
    std::map<int, std::string> english;
    std::map<int, std::string> chinese;
    for (int n : placeholderNumbers(t.english)) {
      if (t.numeric.contains(n)) {
        // Gives each placeholder its own number with a valid thousands comma: 2 becomes "12,002".
        // Swapped placeholders would therefore show up in the result. The digit group has three
        // digits only while n stays below 10.
        english[n] = chinese[n] = std::to_string(10 + n) + ",00" + std::to_string(n);
      } else if (t.errors.contains(n)) {
        // The prefix stands in the input only, so the test also fails if it is left in the
        // translated detail.
        english[n] = "Bad state: The receiving session is closed";
        chinese[n] = "接收会话已关闭";
      } else if (t.localized.contains(n)) {
        // This text has a row of its own in the table of fixed texts, and that row supplies the
        // expected Chinese words.
        english[n] = "Photos & videos";
        chinese[n] = "照片和视频";
      } else {
        // The number at the end keeps two names in one sentence apart, so an exchange of the two
        // is noticed.
        english[n] = chinese[n] = "Kitchen iPad " + std::to_string(n);
      }
    }
    // The whole sentence is compared, so this also fails if another row or template catches the
    // text first and words it differently.
    EXPECT_EQ(SourceTranslations::of(kChinese, fill(t.english, english)), fill(t.chinese, chinese))
        << t.english;
  }
}

// Outside Chinese, only the error templates take part: their English frame stays and the Chinese detail is
// translated, or named an unexpected error when nothing translates it.
TEST(SentenceTemplates, ErrorTemplatesTranslateAChineseDetailForEnglish) {
  for (const SentenceTemplateRecord& t : sentenceTemplates()) {
    // Templates without an error detail are left out, since outside Chinese their English sentence
    // isn't taken apart.
    if (t.errors.empty()) continue;
    std::map<int, std::string> chineseDetail;
    std::map<int, std::string> englishDetail;
    std::map<int, std::string> unknownDetail;
    std::map<int, std::string> unexpected;
    // Every placeholder is filled with an error detail, not just the numbers in t.errors. The
    // expected texts thus hold only for error templates whose other placeholders, if there are
    // any, would be translated in the same way.
    for (int n : placeholderNumbers(t.english)) {
      chineseDetail[n] = "接收会话已关闭";
      englishDetail[n] = "The receiving session is closed";
      unknownDetail[n] = "磁盘坏了";
      unexpected[n] = "An unexpected error occurred";
    }
    // The English frame must come back word for word, with only the Chinese detail replaced.
    EXPECT_EQ(SourceTranslations::of(kEnglish, fill(t.english, chineseDetail)),
              fill(t.english, englishDetail));
    // The outer "Exception: " is missing from the expected text because errorOf removes one
    // leading prefix. The detail has no translation, so the general error text takes its place
    // inside the kept frame.
    EXPECT_EQ(SourceTranslations::errorOf(kEnglish, "Exception: " + fill(t.english, unknownDetail)),
              fill(t.english, unexpected));
  }
}

// A Chinese input and the complete English sentence expected for it. The singular depends on the
// text "1", not on the value: "1 台" gives "1 device", but "01 台" gives "01 devices". A full date
// is padded, so 3月5日 with a year ends in 03-05, while a date with a time stays 3/5.
struct PatternCase {
  std::string_view chinese;
  std::string_view english;
};

// At least one text for every Chinese pattern, in pattern order.
const PatternCase kPatternCases[] = {
    {"今天 09:05", "Today 09:05"},
    {"2024年3月5日", "2024-03-05"},
    {"2024年12月25日", "2024-12-25"},
    {"3月5日 09:05", "3/5 09:05"},
    {"1 台", "1 device"},
    {"01 台", "01 devices"},
    {"12 台", "12 devices"},
    {"小明的电脑 请求建立信任", "小明的电脑 wants to establish trust"},
    {"Pixel 想发送 12 项", "Pixel wants to send 12 items"},
    {"单次最多发送 10,000 个文件", "A transfer can contain at most 10,000 files"},
    {"已从系统分享接收 3 项", "Received 3 items from the system share sheet"},
    {"2 个源文件已删除或发生变化，本次会跳过；目的设备上此前已完成的文件不会删除。",
     "2 source files were deleted or changed and will be skipped. Completed files on the destination will "
     "remain."},
    {"目的地已有 4 项完全相同的内容，已自动跳过 1.2 GB。",
     "4 identical items already exist at the destination; 1.2 GB was skipped automatically."},
    {"发送到 Pixel", "Send to Pixel"},
    {"来自 Pixel", "From Pixel"},
    {"MacBook · 同一局域网", "MacBook · Same local network"},
    {"已加入 Marrobel-AB12，正在查找设备", "Joined Marrobel-AB12. Searching for devices…"},
    {"已加入 Marrobel-AB12", "Joined Marrobel-AB12"},
    {"DIRECT-xy 运行中 · 文件仍为点对点直传", "DIRECT-xy is active · Files transfer directly"},
    {"等待 Pixel 确认", "Waiting for Pixel to confirm"},
    {"允许 Pixel 以后自动向我发送", "Allow Pixel to send to me automatically"},
    {"固定接收到 Downloads", "Always receive to Downloads"},
    {"默认发送到 Pixel", "Default destination: Pixel"},
    {"首项：a.txt", "First item: a.txt"},
    {"a.txt 已不可读取", "a.txt is no longer readable"},
    {"3 个文件无法读取，请检查原文件后重新选择。",
     "3 files could not be read. Check the original files and select them again."},
    {"发送其余 5 个文件", "Send the remaining 5 files"},
    {"a.txt 完整性校验失败", "Integrity check failed for a.txt"},
    {"a.txt 完整性校验失败，请重新继续", "Integrity check failed for a.txt. Resume to try again."},
    {"a.txt 尚未完整写入", "a.txt was not fully written"},
    {"a.txt 无法生成完整性校验值", "Could not calculate an integrity value for a.txt"},
    {"a.txt 缺少完整性校验值", "a.txt has no integrity value"},
    {"a.txt 的发送源已不可用", "The source for a.txt is unavailable"},
    {"发送 1 个文件", "Send 1 file"},
    {"发送 3 个文件", "Send 3 files"},
    {"发送 01 个文件", "Send 01 files"},
    {"发送 1,000 个文件", "Send 1,000 files"},
    {"发送 几 个文件", "Send 几 files"},
    {"1 项 · 2.0 MB · 照片和视频", "1 item · 2.0 MB · Photos & videos"},
    {"3 项 · 2.0 MB · 相册集", "3 items · 2.0 MB · Albums"},
    {"缓冲 2.0 MB", "Buffered 2.0 MB"},
    {"可用约 10 GB", "Available: about 10 GB"},
    {"网络 eth0", "Network eth0"},
    {"将继续保存到 Downloads", "Continue saving to Downloads"},
    {"无法建立 iOS 后台上传：接收会话已关闭",
     "Could not start iOS background upload: The receiving session is closed"},
    {"无法提供后台下载：Bad state: boom", "Could not serve the background download: boom"},
    {"a.txt 在准备后台上传时发生变化", "a.txt changed while preparing the background upload"},
    {"a.txt 在准备合包时发生变化", "a.txt changed while preparing the bundle"},
    {"a.txt 在发送过程中发生变化", "a.txt changed during transfer"},
    {"a.txt 已接收内容与重传文件不一致", "The new copy of a.txt does not match the received file"},
    {"a.txt 在校验时长度已变化", "a.txt changed size during verification"},
    // The English sentence names the received offset first.
    {"a.txt 的续传位置不一致：期望 100，收到 50", "The resume offset for a.txt was 50, expected 100"},
    {"a.txt 长度已变化", "a.txt changed size"},
    // The bracketed fallback detail is dropped; the part before it is translated.
    {"无法保存 Live Photo（Live Photo 合成失败，已分别保存：原因\n详情）", "Could not save the Live Photo"},
    {"IMG_1.HEIC（系统相册保存失败：没有权限）", "IMG_1.HEIC"},
    {"无法读取相册：接收会话已关闭", "Could not load albums: The receiving session is closed"},
    {"无法读取文件：Exception: disk full", "Could not load files: disk full"},
    {"无法准备所选文件：磁盘坏了", "Could not prepare the selected files: An unexpected error occurred"},
    {"无法开始发送：接收会话已关闭", "Could not start sending: The receiving session is closed"},
    {"无法保存设置：接收会话已关闭", "Could not save settings: The receiving session is closed"},
    {"无法打开文件选择器：文件选择器已打开", "Could not open the file picker: A file picker is already open"},
    {"无法读取所选文件夹：接收文件夹不存在",
     "Could not read the selected folder: The receive folder is missing"},
    {"无法删除任务：FormatException: bad_row", "Could not delete the transfer: bad_row"},
    {"无法读取当前热点网络：无法读取当前网络",
     "Could not read the current hotspot network: Could not read the current network"},
    {"接收端续传计划无效：bad bitmap", "The receiver returned an invalid resume plan: bad bitmap"},
    {"接收端准备窗口无效：FormatException: invalid_window",
     "The receiver returned an invalid preparation window: invalid_window"},
    {"接收端拒绝了传输清单：接收会话已关闭",
     "The receiver rejected the transfer: The receiving session is closed"},
    {"连接服务返回错误：timeout", "The connection failed: timeout"},
    {"无法建立 iOS 后台下载：x", "Could not start the background download: x"},
    {"后台下载中断：x", "The background download was interrupted: x"},
    {"后台接收最终保存失败：x", "Could not save the received files: x"},
    {"后台合包上传接收失败：x", "Could not receive the background upload: x"},
    {"后台上传接收失败：x", "Could not receive the background upload: x"},
    {"a.txt 上传不完整", "The upload for a.txt was incomplete"},
    {"a.txt 已发布内容与重传文件不一致", "a.txt differs from the saved copy"},
    {"接收会话已关闭。正在自动重试；也可以点击刷新立即重试。",
     "The receiving session is closed. Retrying automatically. Tap Refresh to retry now."},
    {"Bad state: no\nroute。正在自动重试；也可以点击刷新立即重试。",
     "no\nroute. Retrying automatically. Tap Refresh to retry now."},
    {"已发现 3 台在线设备，选择文件后即可发送。", "3 online devices found. Choose files to send."},
    {"已发现 3 台在线设备，可直接选择。", "3 online devices found. You can choose one now."},
    {"无法创建临时网络。你仍可重新建立或扫码加入临时网络。",
     "Could not create the temporary network. Recreate the network or scan to join one."},
    {"授权后，Pixel 以后发送文件时无需再确认，文件会自动保存到系统接收位置。",
     "After authorization, files from Pixel will be received automatically in the system receive location."},
    {"授权后，Pixel 以后发送文件时无需再确认，文件会自动保存到下方固定目录。",
     "After authorization, files from Pixel will be received automatically in the folder below."},
    {"撤销后，Pixel 不能再加入稍后发送，也不能自动接收到固定文件夹。",
     "After trust is removed, Pixel cannot queue transfers or receive automatically to the fixed folder."},
    {"勾选后，以后无需再确认接收。请先确认两台设备的验证码都是 123456。",
     "When selected, future transfers are received without confirmation. First verify that both devices show "
     "123456."},
    {"勾选后，以后无需再确认，文件会自动保存到本次选择的文件夹。请确认双方验证码都是 123456。",
     "When selected, future files are saved to this folder automatically. Verify that both devices show "
     "123456."},
    {"已选择 1 项", "1 item selected"},
    {"已选择 2 项 · 照片", "2 items selected · 照片"},
    {"已允许 Pixel 以后自动发送", "Pixel can now send automatically"},
    {"已拒绝 Pixel 的信任请求", "Trust request from Pixel rejected"},
    {"已向 Pixel 重新发送确认请求", "Confirmation request resent to Pixel"},
    {"已重新尝试发送到 Pixel", "Retrying transfer to Pixel"},
    {"搜索“猫”", "Search “猫”"},
    {"密码：abc123", "Password: abc123"},
    {"Marrobel-AB12\n密码：abc123", "Marrobel-AB12\nPassword: abc123"},
    {"公钥指纹 AB:CD", "Public-key fingerprint AB:CD"},
    {"1 项", "1 item"},
    {"01 项", "01 items"},
    {"7 项", "7 items"},
};

TEST(ChinesePatterns, EveryPatternBuildsItsEnglishSentence) {
  // A new pattern has to change this count and needs a case of its own in the list above, or the
  // coverage test below fails.
  ASSERT_EQ(chinesePatterns().size(), 85u);
  for (const PatternCase& c : kPatternCases) {
    EXPECT_EQ(SourceTranslations::of(kEnglish, c.chinese), c.english) << c.chinese;
    // French has no texts of its own here, so it must get the same English sentence.
    EXPECT_EQ(SourceTranslations::forLanguage("fr", c.chinese), c.english) << c.chinese;
  }
}

TEST(ChinesePatterns, EveryPatternHasACaseAndCompiles) {
  // All patterns are compiled before any is tried. An invalid one throws in the constructor and so
  // fails the test at once.
  std::vector<boost::regex> compiled;
  for (const ChinesePatternRecord& p : chinesePatterns()) {
    // Boost's defaults differ from Perl's here. Without no_mod_s, "." could match a line break,
    // and without no_mod_m, "^" and "$" would also match at line breaks inside the text. The line
    // break test further down expects the stricter reading.
    compiled.emplace_back(std::string(p.pattern),
                          boost::regex::perl | boost::regex::no_mod_s | boost::regex::no_mod_m);
  }
  for (size_t i = 0; i < compiled.size(); ++i) {
    bool covered = false;
    for (const PatternCase& c : kPatternCases) {
      // The case must be caught by this pattern and by no earlier one.
      std::string text(c.chinese);
      // The size serves as "no match", since no pattern has that index.
      size_t first = compiled.size();
      for (size_t j = 0; j < compiled.size(); ++j) {
        // The match must cover the whole text, so a pattern that fits only a part of it doesn't
        // count.
        if (boost::regex_match(text, compiled[j])) {
          first = j;
          break;
        }
      }
      // Being matched isn't enough; this pattern must be the first to match. "已加入
      // Marrobel-AB12，正在查找设备" shows why: a general pattern for a joined network could take the
      // ending as part of the name if it came earlier, and the more exact pattern would then never
      // be reached.
      if (first == i) covered = true;
    }
    // This fails for a pattern without a case and also for one that earlier patterns hide
    // completely. In the second case, moving the pattern up helps, while adding a case of the same
    // kind doesn't.
    EXPECT_TRUE(covered) << "no case for pattern " << chinesePatterns()[i].pattern;
  }
}

TEST(ChinesePatterns, LineBreaksMatchOnlyWhereAPatternAllowsThem) {
  // "." stops at a line break: the folder and hotspot errors take a one-line detail only.
  EXPECT_EQ(SourceTranslations::of(kEnglish, "无法读取所选文件夹：第一行\n第二行"),
            "无法读取所选文件夹：第一行\n第二行");
  EXPECT_EQ(SourceTranslations::of(kEnglish, "无法读取当前热点网络：a\nb"), "无法读取当前热点网络：a\nb");
  // A line break at the end counts as part of the text, so this is no longer a plain time and
  // stays as it is.
  EXPECT_EQ(SourceTranslations::of(kEnglish, "今天 09:05\n"), "今天 09:05\n");
  // "[\s\S]" spans lines.
  EXPECT_EQ(SourceTranslations::of(kEnglish, "无法开始发送：Exception: a\nb"),
            "Could not start sending: a\nb");
}

TEST(ChinesePatterns, TextsNothingCoversStayUnchanged) {
  // These are near misses: a fixed part without its name, a unit without its number, or an English
  // word before a Chinese time. Each contains Han characters, so none is passed through early as
  // plain English.
  const std::string_view texts[] = {"这是一段普通文字", "台", "发送到", "项", "Today 九点", "已选择项"};
  // This holds for `of`, which returns such a text unchanged; errorOf would replace it with the
  // general error text.
  for (std::string_view text : texts) EXPECT_EQ(SourceTranslations::of(kEnglish, text), text);
}

}  // namespace
}  // namespace marrobel
