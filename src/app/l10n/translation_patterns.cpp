/*
 * Holds two ordered tables for texts with variable parts, and the helpers that compose the English
 * side. Each template row pairs an English and a Chinese sentence and may mark a placeholder
 * number as a number, an error detail or a text to translate again. Pattern rows go from Chinese
 * to English only: the groups of the first matching row are put in a ChinesePatternMatch and
 * passed to that row's builder. The builder joins fixed English words with the groups and hands
 * error details and nested texts back to the translator it is given. No state is kept between
 * calls, so row order decides when several rows fit.
 */
#include "app/l10n/translation_patterns.hpp"

#include <array>

namespace marrobel::l10n {
namespace {

// Keeps the template rows short, and is constexpr because the table is built at compile time. Each
// row gives three sets in the order numeric, errors, localized. The numbers are those inside the
// braces, not positions in the sentence: P({1, 2}) sets bits 1 and 2 (value 6), so the resume
// offset row marks the same two values although English names {2} before {1}. P({}) is 0, and a
// placeholder in none of the three sets, such as a device name, carries no constraint. Only 0 to 7
// fit, since bit 8 would be lost in the cast to eight bits and leave the set empty.
constexpr PlaceholderSet P(std::initializer_list<int> numbers) {
  return placeholders(numbers);
}

// Tried in this order. Singular and plural English forms may share one Chinese sentence; outside a Chinese
// display only the templates with an error placeholder take part (see SourceTranslations).
constexpr SentenceTemplateRecord kSentenceTemplates[] = {
    {"Today {0}:{1}", "今天 {0}:{1}", P({0, 1}), P({}), P({})},
    {"{0}/{1} {2}:{3}", "{0}月{1}日 {2}:{3}", P({0, 1, 2, 3}), P({}), P({})},
    {"Send to {0}", "发送到 {0}", P({}), P({}), P({})},
    {"From {0}", "来自 {0}", P({}), P({}), P({})},
    {"Waiting for {0} to confirm", "等待 {0} 确认", P({}), P({}), P({})},
    {"After trust is removed, {0} cannot queue transfers or receive automatically to the fixed folder.",
     "撤销后，{0} 不能再加入稍后发送，也不能自动接收到固定文件夹。", P({}), P({}), P({})},
    {"{0} device", "{0} 台", P({0}), P({}), P({})},
    {"{0} devices", "{0} 台", P({0}), P({}), P({})},
    {"{0} · Same local network", "{0} · 同一局域网", P({}), P({}), P({})},
    {"Public-key fingerprint {0}", "公钥指纹 {0}", P({}), P({}), P({})},
    {"Always receive to {0}", "固定接收到 {0}", P({}), P({}), P({})},
    {"Default destination: {0}", "默认发送到 {0}", P({}), P({}), P({})},
    {"Search “{0}”", "搜索“{0}”", P({}), P({}), P({})},
    {"{0} item", "{0} 项", P({0}), P({}), P({})},
    {"{0} items", "{0} 项", P({0}), P({}), P({})},
    {"Could not load albums: {0}", "无法读取相册：{0}", P({}), P({0}), P({})},
    {"Could not load files: {0}", "无法读取文件：{0}", P({}), P({0}), P({})},
    {"{0} item selected", "已选择 {0} 项", P({0}), P({}), P({})},
    {"{0} items selected", "已选择 {0} 项", P({0}), P({}), P({})},
    {"{0} item selected · {1}", "已选择 {0} 项 · {1}", P({0}), P({}), P({})},
    {"{0} items selected · {1}", "已选择 {0} 项 · {1}", P({0}), P({}), P({})},
    {"{0}-{1}-{2}", "{0}年{1}月{2}日", P({0, 1, 2}), P({}), P({})},
    {"Retrying transfer to {0}", "已重新尝试发送到 {0}", P({}), P({}), P({})},
    {"Confirmation request resent to {0}", "已向 {0} 重新发送确认请求", P({}), P({}), P({})},
    {"Password: {0}", "密码：{0}", P({}), P({}), P({})},
    {"{0} item · {1} · {2}", "{0} 项 · {1} · {2}", P({0}), P({}), P({2})},
    {"{0} items · {1} · {2}", "{0} 项 · {1} · {2}", P({0}), P({}), P({2})},
    {"{0} identical items already exist at the destination; {1} was skipped automatically.",
     "目的地已有 {0} 项完全相同的内容，已自动跳过 {1}。", P({0}), P({}), P({})},
    {"{0} source files were deleted or changed and will be skipped. Completed files on the destination will "
     "remain.",
     "{0} 个源文件已删除或发生变化，本次会跳过；目的设备上此前已完成的文件不会删除。", P({0}), P({}), P({})},
    {"Could not prepare the selected files: {0}", "无法准备所选文件：{0}", P({}), P({0}), P({})},
    {"Send {0} file", "发送 {0} 个文件", P({0}), P({}), P({})},
    {"Send {0} files", "发送 {0} 个文件", P({0}), P({}), P({})},
    {"Received {0} items from the system share sheet", "已从系统分享接收 {0} 项", P({0}), P({}), P({})},
    {"{0} wants to establish trust", "{0} 请求建立信任", P({}), P({}), P({})},
    {"After authorization, files from {0} will be received automatically in the system receive location.",
     "授权后，{0} 以后发送文件时无需再确认，文件会自动保存到系统接收位置。", P({}), P({}), P({})},
    {"After authorization, files from {0} will be received automatically in the folder below.",
     "授权后，{0} 以后发送文件时无需再确认，文件会自动保存到下方固定目录。", P({}), P({}), P({})},
    {"{0} can now send automatically", "已允许 {0} 以后自动发送", P({}), P({}), P({})},
    {"Trust request from {0} rejected", "已拒绝 {0} 的信任请求", P({}), P({}), P({})},
    {"{0} wants to send {1} items", "{0} 想发送 {1} 项", P({1}), P({}), P({})},
    {"Continue saving to {0}", "将继续保存到 {0}", P({}), P({}), P({})},
    {"Allow {0} to send to me automatically", "允许 {0} 以后自动向我发送", P({}), P({}), P({})},
    {"When selected, future transfers are received without confirmation. First verify that both devices show "
     "{0}.",
     "勾选后，以后无需再确认接收。请先确认两台设备的验证码都是 {0}。", P({}), P({}), P({})},
    {"When selected, future files are saved to this folder automatically. Verify that both devices show {0}.",
     "勾选后，以后无需再确认，文件会自动保存到本次选择的文件夹。请确认双方验证码都是 {0}。", P({}), P({}),
     P({})},
    {"Could not open the file picker: {0}", "无法打开文件选择器：{0}", P({}), P({0}), P({})},
    {"A transfer can contain at most {0} files", "单次最多发送 {0} 个文件", P({0}), P({}), P({})},
    {"Could not read the selected folder: {0}", "无法读取所选文件夹：{0}", P({}), P({0}), P({})},
    {"Could not start sending: {0}", "无法开始发送：{0}", P({}), P({0}), P({})},
    {"Could not delete the transfer: {0}", "无法删除任务：{0}", P({}), P({0}), P({})},
    {"{0}. Retrying automatically. Tap Refresh to retry now.", "{0}。正在自动重试；也可以点击刷新立即重试。",
     P({}), P({0}), P({})},
    {"{0} online devices found. Choose files to send.", "已发现 {0} 台在线设备，选择文件后即可发送。", P({0}),
     P({}), P({})},
    {"{0} online devices found. You can choose one now.", "已发现 {0} 台在线设备，可直接选择。", P({0}),
     P({}), P({})},
    {"Joined {0}. Searching for devices…", "已加入 {0}，正在查找设备", P({}), P({}), P({})},
    {"First item: {0}", "首项：{0}", P({}), P({}), P({})},
    {"{0}. Recreate the network or scan to join one.", "{0}。你仍可重新建立或扫码加入临时网络。", P({}),
     P({0}), P({})},
    {"Joined {0}", "已加入 {0}", P({}), P({}), P({})},
    {"{0} is active · Files transfer directly", "{0} 运行中 · 文件仍为点对点直传", P({}), P({}), P({})},
    {"The receiver rejected the transfer: {0}", "接收端拒绝了传输清单：{0}", P({}), P({0}), P({})},
    {"The receiver returned an invalid resume plan: {0}", "接收端续传计划无效：{0}", P({}), P({0}), P({})},
    {"Could not serve the background download: {0}", "无法提供后台下载：{0}", P({}), P({0}), P({})},
    {"The receiver returned an invalid preparation window: {0}", "接收端准备窗口无效：{0}", P({}), P({0}),
     P({})},
    {"The connection failed: {0}", "连接服务返回错误：{0}", P({}), P({0}), P({})},
    {"Could not start iOS background upload: {0}", "无法建立 iOS 后台上传：{0}", P({}), P({0}), P({})},
    {"{0} changed while preparing the background upload", "{0} 在准备后台上传时发生变化", P({}), P({}),
     P({})},
    {"{0} changed size", "{0} 长度已变化", P({}), P({}), P({})},
    {"{0} changed during transfer", "{0} 在发送过程中发生变化", P({}), P({}), P({})},
    {"{0} changed while preparing the bundle", "{0} 在准备合包时发生变化", P({}), P({}), P({})},
    {"Could not calculate an integrity value for {0}", "{0} 无法生成完整性校验值", P({}), P({}), P({})},
    {"{0} is no longer readable", "{0} 已不可读取", P({}), P({}), P({})},
    {"Could not start the background download: {0}", "无法建立 iOS 后台下载：{0}", P({}), P({0}), P({})},
    {"The new copy of {0} does not match the received file", "{0} 已接收内容与重传文件不一致", P({}), P({}),
     P({})},
    {"Could not receive the background upload: {0}", "后台合包上传接收失败：{0}", P({}), P({0}), P({})},
    {"The upload for {0} was incomplete", "{0} 上传不完整", P({}), P({}), P({})},
    {"{0} differs from the saved copy", "{0} 已发布内容与重传文件不一致", P({}), P({}), P({})},
    {"Could not save the received files: {0}", "后台接收最终保存失败：{0}", P({}), P({0}), P({})},
    {"The background download was interrupted: {0}", "后台下载中断：{0}", P({}), P({0}), P({})},
    {"The resume offset for {0} was {2}, expected {1}", "{0} 的续传位置不一致：期望 {1}，收到 {2}", P({1, 2}),
     P({}), P({})},
    {"The source for {0} is unavailable", "{0} 的发送源已不可用", P({}), P({}), P({})},
    {"{0} was not fully written", "{0} 尚未完整写入", P({}), P({}), P({})},
    {"{0} has no integrity value", "{0} 缺少完整性校验值", P({}), P({}), P({})},
    {"{0} changed size during verification", "{0} 在校验时长度已变化", P({}), P({}), P({})},
    {"Integrity check failed for {0}. Resume to try again.", "{0} 完整性校验失败，请重新继续", P({}), P({}),
     P({})},
    {"Integrity check failed for {0}", "{0} 完整性校验失败", P({}), P({}), P({})},
    {"Could not read the current hotspot network: {0}", "无法读取当前热点网络：{0}", P({}), P({0}), P({})},
    {"{0} files could not be read. Check the original files and select them again.",
     "{0} 个文件无法读取，请检查原文件后重新选择。", P({0}), P({}), P({})},
    {"Send the remaining {0} files", "发送其余 {0} 个文件", P({0}), P({}), P({})},
    {"Could not save settings: {0}", "无法保存设置：{0}", P({}), P({0}), P({})},
};

// Joins its arguments in the order given, so a builder reorders a sentence just by passing the
// groups in another order: the resume offset row passes m[3] before m[2]. A part may be a literal,
// a group or the std::string returned by t.english or t.errorDetail. Such a temporary lives until
// the whole call expression ends, so the views taken of it here stay valid. A literal counts up to
// its first NUL.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  // Adds up the lengths before appending, so the string need not grow while it is filled. "Send ",
  // "3", " " and "files" reserve 5 + 1 + 1 + 5 = 12 bytes. The 0 at the end of the sum also gives
  // an empty argument list a value. Lengths are bytes, so "·" and "…" in UTF-8 count for more than
  // one.
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  // The comma fold above has appended the parts from left to right. All bytes are copied by now,
  // so the result holds no view of the matched text or of a temporary and may outlive both.
  return out;
}

// "1" is the only singular count: "01" and "1.0" read as plural.
std::string_view items(std::string_view count) {
  // The count is whatever the group captured, often through (.+), so it is compared as text and
  // never parsed: "1" gives "1 item", while "0" and "1,234" give "0 items" and "1,234 items". Both
  // results are views of literals, which last for the whole program, so returning a view is fine.
  // The caller adds the count and the space itself.
  return count == "1" ? "item" : "items";
}

// Pads the month and day of a full date: "2024年3月5日" becomes "2024-03-05", while "12" passes
// through unchanged. An empty text would give "00". The size test must come before the
// subtraction, because 2 - number.size() is unsigned and for three characters would wrap to a huge
// count of zeros. The row for a month and day with a time does not use this helper, so "3月5日
// 14:20" becomes "3/5 14:20".
std::string padTwo(std::string_view number) {
  return number.size() >= 2 ? std::string(number) : std::string(2 - number.size(), '0') + std::string(number);
}

// Named rather than written with BUILD because two rows share it, one for a count of digits and
// one for other text in the same place. "发送 1 个文件" gives "Send 1 file" and "发送 3 个文件" gives "Send
// 3 files". The translator goes unused, but the parameter must stay for the function to fit
// ChinesePatternBuilder. The noun here is "file", so items() cannot supply it.
std::string sendFiles(const ChinesePatternMatch& m, ChinesePatternTranslator&) {
  return cat("Send ", m[1], " ", m[1] == "1" ? "file" : "files");
}

// Wraps one expression in a lambda, which runs when its row has matched, not when the table is set
// up. The lambda must capture nothing, or it would not convert to the plain function pointer
// ChinesePatternBuilder; the expression can therefore use only m, t and names visible at file
// level. The two casts keep rows that ignore m or t free of unused parameter warnings. Commas
// inside cat(...) are protected by its parentheses, but a comma outside parentheses would split
// the macro argument. Each expression must yield something that converts to std::string, and both
// branches of a conditional must agree on it.
#define BUILD(expression)                                                        \
  [](const ChinesePatternMatch& m, ChinesePatternTranslator& t) -> std::string { \
    (void)m;                                                                     \
    (void)t;                                                                     \
    return expression;                                                           \
  }

// Tried in this order; the first that matches the whole text wins. The catch-all "… 项" stands last.
const ChinesePatternRecord kChinesePatterns[] = {
    {R"re(^今天 (.+)$)re", BUILD(cat("Today ", m[1]))},
    {R"re(^(\d+)年(\d+)月(\d+)日$)re", BUILD(cat(m[1], "-", padTwo(m[2]), "-", padTwo(m[3])))},
    {R"re(^(\d+)月(\d+)日 (.+)$)re", BUILD(cat(m[1], "/", m[2], " ", m[3]))},
    {R"re(^(.+) 台$)re", BUILD(cat(m[1], " ", m[1] == "1" ? "device" : "devices"))},
    {R"re(^(.+) 请求建立信任$)re", BUILD(cat(m[1], " wants to establish trust"))},
    {R"re(^(.+) 想发送 (.+) 项$)re", BUILD(cat(m[1], " wants to send ", m[2], " items"))},
    {R"re(^单次最多发送 (.+) 个文件$)re", BUILD(cat("A transfer can contain at most ", m[1], " files"))},
    {R"re(^已从系统分享接收 (.+) 项$)re",
     BUILD(cat("Received ", m[1], " items from the system share sheet"))},
    {R"re(^(.+) 个源文件已删除或发生变化，本次会跳过；目的设备上此前已完成的文件不会删除。$)re",
     BUILD(cat(m[1],
               " source files were deleted or changed and will be skipped. Completed files on the "
               "destination will remain."))},
    {R"re(^目的地已有 (.+) 项完全相同的内容，已自动跳过 (.+)。$)re",
     BUILD(cat(m[1], " identical items already exist at the destination; ", m[2],
               " was skipped automatically."))},
    {R"re(^发送到 (.+)$)re", BUILD(cat("Send to ", m[1]))},
    {R"re(^来自 (.+)$)re", BUILD(cat("From ", m[1]))},
    {R"re(^(.+) · 同一局域网$)re", BUILD(cat(m[1], " · Same local network"))},
    {R"re(^已加入 (.+)，正在查找设备$)re", BUILD(cat("Joined ", m[1], ". Searching for devices…"))},
    {R"re(^已加入 (.+)$)re", BUILD(cat("Joined ", m[1]))},
    {R"re(^(.+) 运行中 · 文件仍为点对点直传$)re", BUILD(cat(m[1], " is active · Files transfer directly"))},
    {R"re(^等待 (.+) 确认$)re", BUILD(cat("Waiting for ", m[1], " to confirm"))},
    {R"re(^允许 (.+) 以后自动向我发送$)re", BUILD(cat("Allow ", m[1], " to send to me automatically"))},
    {R"re(^固定接收到 (.+)$)re", BUILD(cat("Always receive to ", m[1]))},
    {R"re(^默认发送到 (.+)$)re", BUILD(cat("Default destination: ", m[1]))},
    {R"re(^首项：(.+)$)re", BUILD(cat("First item: ", m[1]))},
    {R"re(^(.+) 已不可读取$)re", BUILD(cat(m[1], " is no longer readable"))},
    {R"re(^(\d+) 个文件无法读取，请检查原文件后重新选择。$)re",
     BUILD(cat(m[1], " files could not be read. Check the original files and select them again."))},
    {R"re(^发送其余 (.+) 个文件$)re", BUILD(cat("Send the remaining ", m[1], " files"))},
    {R"re(^(.+) 完整性校验失败$)re", BUILD(cat("Integrity check failed for ", m[1]))},
    {R"re(^(.+) 完整性校验失败，请重新继续$)re",
     BUILD(cat("Integrity check failed for ", m[1], ". Resume to try again."))},
    {R"re(^(.+) 尚未完整写入$)re", BUILD(cat(m[1], " was not fully written"))},
    {R"re(^(.+) 无法生成完整性校验值$)re", BUILD(cat("Could not calculate an integrity value for ", m[1]))},
    {R"re(^(.+) 缺少完整性校验值$)re", BUILD(cat(m[1], " has no integrity value"))},
    {R"re(^(.+) 的发送源已不可用$)re", BUILD(cat("The source for ", m[1], " is unavailable"))},
    {R"re(^发送 (\d+) 个文件$)re", sendFiles},
    {R"re(^发送 (.+) 个文件$)re", sendFiles},
    {R"re(^(.+) 项 · (.+) · (.+)$)re",
     BUILD(cat(m[1], " ", items(m[1]), " · ", m[2], " · ", t.english(m[3])))},
    {R"re(^缓冲 (.+)$)re", BUILD(cat("Buffered ", m[1]))},
    {R"re(^可用约 (.+)$)re", BUILD(cat("Available: about ", m[1]))},
    {R"re(^网络 (.+)$)re", BUILD(cat("Network ", m[1]))},
    {R"re(^将继续保存到 (.+)$)re", BUILD(cat("Continue saving to ", m[1]))},
    {R"re(^无法建立 iOS 后台上传：(.+)$)re",
     BUILD(cat("Could not start iOS background upload: ", t.errorDetail(m[1])))},
    {R"re(^无法提供后台下载：(.+)$)re",
     BUILD(cat("Could not serve the background download: ", t.errorDetail(m[1])))},
    {R"re(^(.+) 在准备后台上传时发生变化$)re",
     BUILD(cat(m[1], " changed while preparing the background upload"))},
    {R"re(^(.+) 在准备合包时发生变化$)re", BUILD(cat(m[1], " changed while preparing the bundle"))},
    {R"re(^(.+) 在发送过程中发生变化$)re", BUILD(cat(m[1], " changed during transfer"))},
    {R"re(^(.+) 已接收内容与重传文件不一致$)re",
     BUILD(cat("The new copy of ", m[1], " does not match the received file"))},
    {R"re(^(.+) 在校验时长度已变化$)re", BUILD(cat(m[1], " changed size during verification"))},
    {R"re(^(.+) 的续传位置不一致：期望 (.+)，收到 (.+)$)re",
     BUILD(cat("The resume offset for ", m[1], " was ", m[3], ", expected ", m[2]))},
    {R"re(^(.+) 长度已变化$)re", BUILD(cat(m[1], " changed size"))},
    {R"re(^(.+?)（(?:系统相册保存失败|Live Photo 合成失败，已分别保存)：[\s\S]*）$)re",
     BUILD(t.english(m[1]))},
    {R"re(^无法读取相册：([\s\S]+)$)re", BUILD(cat("Could not load albums: ", t.errorDetail(m[1])))},
    {R"re(^无法读取文件：([\s\S]+)$)re", BUILD(cat("Could not load files: ", t.errorDetail(m[1])))},
    {R"re(^无法准备所选文件：([\s\S]+)$)re",
     BUILD(cat("Could not prepare the selected files: ", t.errorDetail(m[1])))},
    {R"re(^无法开始发送：([\s\S]+)$)re", BUILD(cat("Could not start sending: ", t.errorDetail(m[1])))},
    {R"re(^无法打开文件选择器：([\s\S]+)$)re",
     BUILD(cat("Could not open the file picker: ", t.errorDetail(m[1])))},
    {R"re(^无法读取所选文件夹：(.+)$)re",
     BUILD(cat("Could not read the selected folder: ", t.errorDetail(m[1])))},
    {R"re(^无法删除任务：([\s\S]+)$)re", BUILD(cat("Could not delete the transfer: ", t.errorDetail(m[1])))},
    {R"re(^无法读取当前热点网络：(.+)$)re",
     BUILD(cat("Could not read the current hotspot network: ", t.errorDetail(m[1])))},
    {R"re(^接收端续传计划无效：(.+)$)re",
     BUILD(cat("The receiver returned an invalid resume plan: ", t.errorDetail(m[1])))},
    {R"re(^接收端准备窗口无效：(.+)$)re",
     BUILD(cat("The receiver returned an invalid preparation window: ", t.errorDetail(m[1])))},
    {R"re(^接收端拒绝了传输清单：([\s\S]+)$)re",
     BUILD(cat("The receiver rejected the transfer: ", t.errorDetail(m[1])))},
    {R"re(^连接服务返回错误：([\s\S]+)$)re", BUILD(cat("The connection failed: ", t.errorDetail(m[1])))},
    {R"re(^无法建立 iOS 后台下载：([\s\S]+)$)re",
     BUILD(cat("Could not start the background download: ", t.errorDetail(m[1])))},
    {R"re(^后台下载中断：([\s\S]+)$)re",
     BUILD(cat("The background download was interrupted: ", t.errorDetail(m[1])))},
    {R"re(^后台接收最终保存失败：([\s\S]+)$)re",
     BUILD(cat("Could not save the received files: ", t.errorDetail(m[1])))},
    {R"re(^后台(?:合包)?上传接收失败：([\s\S]+)$)re",
     BUILD(cat("Could not receive the background upload: ", t.errorDetail(m[1])))},
    {R"re(^(.+) 上传不完整$)re", BUILD(cat("The upload for ", m[1], " was incomplete"))},
    {R"re(^(.+) 已发布内容与重传文件不一致$)re", BUILD(cat(m[1], " differs from the saved copy"))},
    {R"re(^([\s\S]+)。正在自动重试；也可以点击刷新立即重试。$)re",
     BUILD(cat(t.errorDetail(m[1]), ". Retrying automatically. Tap Refresh to retry now."))},
    {R"re(^已发现 (.+) 台在线设备，选择文件后即可发送。$)re",
     BUILD(cat(m[1], " online devices found. Choose files to send."))},
    {R"re(^已发现 (.+) 台在线设备，可直接选择。$)re",
     BUILD(cat(m[1], " online devices found. You can choose one now."))},
    {R"re(^([\s\S]+)。你仍可重新建立或扫码加入临时网络。$)re",
     BUILD(cat(t.errorDetail(m[1]), ". Recreate the network or scan to join one."))},
    {R"re(^授权后，(.+) 以后发送文件时无需再确认，文件会自动保存到系统接收位置。$)re",
     BUILD(cat("After authorization, files from ", m[1],
               " will be received automatically in the system receive location."))},
    {R"re(^授权后，(.+) 以后发送文件时无需再确认，文件会自动保存到下方固定目录。$)re",
     BUILD(cat("After authorization, files from ", m[1],
               " will be received automatically in the folder below."))},
    {R"re(^撤销后，(.+) 不能再加入稍后发送，也不能自动接收到固定文件夹。$)re",
     BUILD(cat("After trust is removed, ", m[1],
               " cannot queue transfers or receive automatically to the fixed folder."))},
    {R"re(^勾选后，以后无需再确认接收。请先确认两台设备的验证码都是 (.+)。$)re",
     BUILD(cat("When selected, future transfers are received without confirmation. First verify that both "
               "devices show ",
               m[1], "."))},
    {R"re(^勾选后，以后无需再确认，文件会自动保存到本次选择的文件夹。请确认双方验证码都是 (.+)。$)re",
     BUILD(cat(
         "When selected, future files are saved to this folder automatically. Verify that both devices show ",
         m[1], "."))},
    {R"re(^已选择 (.+) 项(?: · (.+))?$)re",
     BUILD(m.matched(2) ? cat(m[1], " ", items(m[1]), " selected · ", m[2])
                        : cat(m[1], " ", items(m[1]), " selected"))},
    {R"re(^已允许 (.+) 以后自动发送$)re", BUILD(cat(m[1], " can now send automatically"))},
    {R"re(^已拒绝 (.+) 的信任请求$)re", BUILD(cat("Trust request from ", m[1], " rejected"))},
    {R"re(^已向 (.+) 重新发送确认请求$)re", BUILD(cat("Confirmation request resent to ", m[1]))},
    {R"re(^已重新尝试发送到 (.+)$)re", BUILD(cat("Retrying transfer to ", m[1]))},
    {R"re(^搜索“(.+)”$)re", BUILD(cat("Search “", m[1], "”"))},
    {R"re(^密码：(.+)$)re", BUILD(cat("Password: ", m[1]))},
    {R"re(^(.+)\n密码：(.+)$)re", BUILD(cat(m[1], "\nPassword: ", m[2]))},
    {R"re(^公钥指纹 (.+)$)re", BUILD(cat("Public-key fingerprint ", m[1]))},
    {R"re(^(.+) 项$)re", BUILD(cat(m[1], " ", items(m[1])))},
    {R"re(^无法保存设置：([\s\S]+)$)re", BUILD(cat("Could not save settings: ", t.errorDetail(m[1])))},
};

#undef BUILD

}  // namespace

// Gives a view of the table without copying it; the array has static storage, so the span stays
// valid until the program ends. Keep a longer sentence ahead of the shorter one it begins with:
// "Joined {0}. Searching for devices…" stands before "Joined {0}", whose open placeholder could
// otherwise take in ". Searching for devices…" as part of the name. Numeric marks narrow the loose
// rows: without them "{0}/{1} {2}:{3}" would fit "a/b c:d" as well as "3/5 14:20". Where two
// English forms share a Chinese sentence, the singular comes first.
std::span<const SentenceTemplateRecord> sentenceTemplates() {
  return kSentenceTemplates;
}

// As above, the span refers to a static array. A new row must stand before any broader one that
// also fits: "已加入 A，正在查找设备" would otherwise end as "Joined A，正在查找设备", and "已选择 3 项" as "已选择 3
// items". Rows use [\s\S]+ where a detail may span lines, since "." stops at a line break. Names
// and counts are copied as they stand, while error details go through t.errorDetail. The row for a
// failed album save or Live Photo drops the bracketed note and passes only the text before it to
// t.english.
std::span<const ChinesePatternRecord> chinesePatterns() {
  return kChinesePatterns;
}

}  // namespace marrobel::l10n
