/*
 * Translates texts between English and Chinese by trying the exact-text table, then the sentence
 * templates and, towards English, the Chinese patterns. Placeholder values that are texts
 * themselves go back through the same Translation object, which carries the remembered results and
 * the nesting depth of one top-level call. The tables and compiled patterns are shared by the
 * whole process and built on first use. Error texts take the same path after losing a prefix, with
 * a generic message as the last resort for Chinese details on a non-Chinese display.
 */
#include "app/l10n/source_translations.hpp"

#include <atomic>
#include <boost/regex.hpp>
#include <deque>
#include <locale>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/l10n/han_script.hpp"
#include "app/l10n/translation_patterns.hpp"

namespace marrobel::l10n {
namespace {

struct MasterRow {
  std::string_view english;
  std::string_view chinese;
};

// The one table of fixed texts, in its order: where two rows share an English text, the upper row gives the
// Chinese text.
constexpr MasterRow kMasterTable[] = {
#include "app/l10n/master_translation_table.inc"
};

constexpr std::string_view kIncompleteLivePhoto = "The Live Photo resources are incomplete";
constexpr std::string_view kUnexpectedError = "An unexpected error occurred";
constexpr std::string_view kErrorPrefixes[] = {
    "Bad state: ", "Exception: ", "FormatException: ", "Unsupported operation: "};

// Error texts nest ("Could not start sending: " around "The receiver rejected the transfer: " around …) and a
// peer can send any text; below this depth a text counts as one that nothing translates, so a crafted text
// cannot exhaust the stack.
constexpr int kMaxNesting = 64;

// Relaxed ordering is enough because the count does not guard any other data.
std::atomic<std::uint64_t> gTableLookups{0};

// The views point into the constexpr table, so building the maps copies no text.
struct MasterTable {
  std::unordered_map<std::string_view, std::string_view> englishByChinese;
  std::unordered_map<std::string_view, std::string_view> chineseByEnglish;
  std::vector<std::string_view> incompleteLivePhotoChinese;
};

const MasterTable& masterTable() {
  static const MasterTable table = [] {
    MasterTable t;
    t.englishByChinese.reserve(std::size(kMasterTable));
    t.chineseByEnglish.reserve(std::size(kMasterTable));
    for (const MasterRow& row : kMasterTable) {
      // `emplace` keeps an existing entry, so of two rows with the same Chinese text the upper one
      // wins. The other map is filled by overwriting, which is why it needs the reverse walk.
      t.englishByChinese.emplace(row.chinese, row.english);
      if (row.english == kIncompleteLivePhoto) t.incompleteLivePhotoChinese.push_back(row.chinese);
    }
    // From the last row to the first, so that the upper of two rows with one English text wins.
    for (auto it = std::rbegin(kMasterTable); it != std::rend(kMasterTable); ++it) {
      t.chineseByEnglish[it->english] = it->chinese;
    }
    return t;
  }();
  return table;
}

// Case-sensitive; "^" and "$" anchor at the ends of the whole text and "." stops at line breaks. Digit and
// space classes are the ASCII ones whatever the process locale.
boost::regex compilePattern(std::string_view pattern) {
  boost::regex re;
  // The locale has to be set before `assign`, because imbuing a Boost regex discards the
  // expression it holds.
  re.imbue(std::locale::classic());
  re.assign(pattern.data(), pattern.data() + pattern.size(),
            boost::regex::perl | boost::regex::no_mod_s | boost::regex::no_mod_m);
  return re;
}

// On success the match holds pointers into the text, so the text must outlive it.
bool matchWhole(const boost::regex& re, std::string_view text, boost::cmatch& match) {
  try {
    return boost::regex_match(text.data(), text.data() + text.size(), match, re);
  } catch (const std::runtime_error&) {
    // The matcher gave up on a pathological text: nothing covers it.
    return false;
  }
}

// Walks a template: calls onLiteral for the text between placeholders and onPlaceholder for each "{n}".
template <typename OnLiteral, typename OnPlaceholder>
void forEachPlaceholder(std::string_view text, OnLiteral onLiteral, OnPlaceholder onPlaceholder) {
  size_t literalStart = 0;
  size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    size_t digitsEnd = pos + 1;
    int number = 0;
    // At most six digits are read, which keeps the number within an int.
    while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9' &&
           digitsEnd - pos <= 6) {
      number = number * 10 + (text[digitsEnd] - '0');
      ++digitsEnd;
    }
    // "{}", "{name}" and an unclosed "{12" are not placeholders. The literal start stays where it
    // was, so the brace is passed on as ordinary text.
    if (digitsEnd == pos + 1 || digitsEnd >= text.size() || text[digitsEnd] != '}') {
      ++pos;
      continue;
    }
    onLiteral(text.substr(literalStart, pos - literalStart));
    onPlaceholder(number);
    pos = digitsEnd + 1;
    literalStart = pos;
  }
  // Runs even when nothing is left: "Sent {0}" gives the literal "Sent ", the number 0 and then an
  // empty literal.
  onLiteral(text.substr(literalStart));
}

std::string escapeLiteral(std::string_view literal) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One sentence template; its pattern is compiled the first time a text fits its literal prefix and suffix.
struct CurrentTranslation {
  // "Sent {0} of {1} files" gets the prefix "Sent " and the suffix " files". A template without
  // braces has its whole text as both, and the pattern then settles whether the match is exact.
  explicit CurrentTranslation(const SentenceTemplateRecord& r)
      : record(r),
        prefix(r.english.substr(0, r.english.find('{'))),
        suffix(r.english.rfind('}') == std::string_view::npos ? r.english
                                                              : r.english.substr(r.english.rfind('}') + 1)) {}

  const boost::regex& pattern() {
    // Several threads may ask for the same pattern at once; one compiles it and the others wait.
    // The argument order is filled in the same step, so callers must fetch the pattern before they
    // read the order.
    std::call_once(compiled_, [this] {
      std::string source = "^";
      forEachPlaceholder(
          record.english, [&](std::string_view literal) { source += escapeLiteral(literal); },
          [&](int number) {
            // A numeric placeholder accepts "1,024" but not ",5". Any other takes at least one
            // character, line breaks included, and as few as possible: "A to B to C" against "{0}
            // to {1}" gives "A" and "B to C".
            source += record.numeric.contains(number) ? "([0-9][0-9,]*)" : "([\\s\\S]+?)";
            argumentOrder_.push_back(number);
          });
      source += "$";
      pattern_ = compilePattern(source);
    });
    return pattern_;
  }

  // For each capturing group in turn, its placeholder number; filled when the pattern is compiled.
  const std::vector<int>& argumentOrder() const { return argumentOrder_; }

  // Held by reference, so the template records must stay in place for the rest of the run.
  const SentenceTemplateRecord& record;
  const std::string_view prefix;
  const std::string_view suffix;

 private:
  std::once_flag compiled_;
  boost::regex pattern_;
  std::vector<int> argumentOrder_;
};

std::deque<CurrentTranslation>& currentTemplates() {
  // The once_flag makes the elements impossible to copy or move. A deque can still grow, since
  // adding at its end leaves existing elements where they are.
  static std::deque<CurrentTranslation> templates = [] {
    std::deque<CurrentTranslation> list;
    for (const SentenceTemplateRecord& record : sentenceTemplates()) list.emplace_back(record);
    return list;
  }();
  return templates;
}

struct DynamicTranslation {
  boost::regex pattern;
  ChinesePatternBuilder builder;
};

// Unlike the sentence templates, these are all compiled on first use. Their order is kept because
// the first pattern that matches wins.
const std::vector<DynamicTranslation>& dynamicPatterns() {
  static const std::vector<DynamicTranslation> patterns = [] {
    std::vector<DynamicTranslation> list;
    list.reserve(chinesePatterns().size());
    for (const ChinesePatternRecord& record : chinesePatterns()) {
      list.push_back({compilePattern(record.pattern), record.builder});
    }
    return list;
  }();
  return patterns;
}

std::string_view stripErrorPrefix(std::string_view text) {
  for (std::string_view prefix : kErrorPrefixes) {
    // Returns after one prefix: "Exception: Bad state: x" becomes "Bad state: x".
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

// One top-level translation. Every text it translates is a piece of the text it started with (a group of a
// match, or the text after an error prefix), so sub-results are remembered by position: a text nested many
// times is translated in linear rather than exponential time.
class Translation final : public ChinesePatternTranslator {
 public:
  std::string translate(bool zh, std::string_view text) {
    return remembered(zh ? Op::kChinese : Op::kEnglish, text, [&] { return translateNew(zh, text); });
  }

  std::string translateError(bool zh, std::string_view text) {
    return remembered(zh ? Op::kChineseError : Op::kEnglishError, text,
                      [&] { return translateErrorNew(zh, text); });
  }

  std::string english(std::string_view text) override { return translate(false, text); }
  std::string errorDetail(std::string_view text) override { return translateError(false, text); }

 private:
  enum class Op : std::uint8_t { kEnglish, kChinese, kEnglishError, kChineseError };

  // Compares the address and length, not the characters, which is valid only while the text of the
  // top-level call stays alive. The operation is part of the key because one piece can be wanted
  // both as a plain text and as an error detail.
  struct Key {
    const char* data;
    size_t size;
    Op op;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h = std::hash<const void*>()(k.data);
      h ^= std::hash<size_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h ^ static_cast<size_t>(k.op);
    }
  };

  template <typename Compute>
  std::string remembered(Op op, std::string_view text, Compute compute) {
    // The cut-off result is not remembered, so the same piece met at a smaller depth can still be
    // translated. A nested error uses two levels, one for the error and one for the translation
    // inside it, so the limit is reached after 32 nested errors.
    if (depth_ >= kMaxNesting) return std::string(text);
    Key key{text.data(), text.size(), op};
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    ++depth_;
    std::string result = compute();
    --depth_;
    // Stored only after the computation, because nested calls add entries of their own and a
    // rehash would invalidate an iterator taken earlier.
    memo_.emplace(key, result);
    return result;
  }

  std::string translateNew(bool zh, std::string_view text) {
    if (zh) {
      // Counted once for each text that gets this far, so a sentence with nested texts can add
      // several.
      gTableLookups.fetch_add(1, std::memory_order_relaxed);
      const auto& table = masterTable().chineseByEnglish;
      if (auto it = table.find(text); it != table.end()) return std::string(it->second);
      if (auto current = translateCurrent(text, true, false)) return std::move(*current);
      return std::string(text);
    }
    // A text without Han characters is taken to be English already, which also ends the recursion
    // for plain arguments.
    if (!containsHanCharacter(text)) return std::string(text);
    gTableLookups.fetch_add(1, std::memory_order_relaxed);
    const auto& table = masterTable().englishByChinese;
    if (auto it = table.find(text); it != table.end()) return std::string(it->second);
    // Matches English sentences that carry a Chinese error detail. Templates without an error
    // placeholder are left out here.
    if (auto current = translateCurrent(text, false, false)) return std::move(*current);
    return translateDynamic(text);
  }

  std::string translateErrorNew(bool zh, std::string_view text) {
    std::string_view stripped = stripErrorPrefix(text);
    std::string translation = translate(zh, stripped);
    // An unchanged text is the sign that nothing covered it. A Chinese display accepts that result
    // as it is.
    if (zh || translation != stripped) return translation;
    if (containsHanCharacter(stripped)) {
      // The second attempt admits templates without an error placeholder, so a known English
      // sentence that merely quotes a Chinese file name keeps its wording instead of becoming the
      // generic message.
      auto current = translateCurrent(stripped, false, true);
      return current ? std::move(*current) : std::string(kUnexpectedError);
    }
    return std::string(stripped);
  }

  std::optional<std::string> translateCurrent(std::string_view text, bool zh, bool includePlainTemplates) {
    for (CurrentTranslation& t : currentTemplates()) {
      if (!zh && !includePlainTemplates && t.record.errors.empty()) continue;
      // This cheap test spares most templates the regex, and an unused template is never compiled.
      if (!text.starts_with(t.prefix) || !text.ends_with(t.suffix)) continue;
      boost::cmatch match;
      if (!matchWhole(t.pattern(), text, match)) continue;

      std::vector<std::pair<int, std::string>> arguments;
      const std::vector<int>& order = t.argumentOrder();
      // Group 0 is the whole match, so group 1 belongs to the first entry of the order.
      for (size_t group = 1; group < match.size() && group <= order.size(); ++group) {
        int number = order[group - 1];
        std::string_view value(match[group].first, static_cast<size_t>(match[group].length()));
        // The error set is checked first, so a number listed in both sets is treated as an error.
        // The value is a view into the text, which keeps its address usable as a memory key.
        if (t.record.errors.contains(number)) {
          arguments.emplace_back(number, translateError(zh, value));
        } else if (t.record.localized.contains(number)) {
          arguments.emplace_back(number, translate(zh, value));
        } else {
          arguments.emplace_back(number, std::string(value));
        }
      }

      std::string_view output = zh ? t.record.chinese : t.record.english;
      std::string result;
      forEachPlaceholder(
          output, [&](std::string_view literal) { result += literal; },
          [&](int number) {
            // Values are found by number, not position, so the output sentence may reorder or
            // repeat placeholders. A number without a value adds nothing.
            for (const auto& [n, value] : arguments) {
              if (n == number) {
                result += value;
                return;
              }
            }
          });
      return result;
    }
    return std::nullopt;
  }

  std::string translateDynamic(std::string_view text) {
    for (const DynamicTranslation& entry : dynamicPatterns()) {
      boost::cmatch match;
      if (!matchWhole(entry.pattern, text, match)) continue;
      ChinesePatternMatch groups;
      for (size_t g = 0; g < match.size() && g < static_cast<size_t>(ChinesePatternMatch::kMaxGroups); ++g) {
        // An optional group that took no part has length zero, and the matched flag tells it apart
        // from one that matched an empty text.
        groups.set(static_cast<int>(g),
                   std::string_view(match[g].first, static_cast<size_t>(match[g].length())),
                   match[g].matched);
      }
      // The builder receives this translator, so the pieces it asks to have translated share the
      // memory and the depth limit.
      return entry.builder(groups, *this);
    }
    return std::string(text);
  }

  std::unordered_map<Key, std::string, KeyHash> memo_;
  int depth_ = 0;
};

bool isChinese(std::string_view languageCode) {
  return languageCode == "zh";
}

}  // namespace

std::string SourceTranslations::of(const DisplayContext& context, std::string_view text) {
  return forLanguage(context.languageCode(), text);
}

std::string SourceTranslations::forLanguage(std::string_view languageCode, std::string_view text) {
  bool zh = isChinese(languageCode);
  // The common case, an English text on an English display, needs neither tables nor a translation state.
  if (!zh && !containsHanCharacter(text)) return std::string(text);
  // A new object for each call keeps the remembered results private to it, so they need no lock.
  return Translation().translate(zh, text);
}

std::string SourceTranslations::errorOf(const DisplayContext& context, std::string_view errorText) {
  // There is no shortcut for English here, because the error prefix has to be removed in either
  // language.
  return Translation().translateError(isChinese(context.languageCode()), errorText);
}

std::string SourceTranslations::canonicalLabel(std::string_view label) {
  auto previous = previousLabel(label);
  return previous ? std::move(*previous) : std::string(label);
}

std::optional<std::string> SourceTranslations::previousLabel(std::string_view label) {
  // Only an exact table text counts: templates and patterns are not tried, and the look-up counter
  // does not change.
  const auto& table = masterTable().englishByChinese;
  if (auto it = table.find(label); it != table.end()) return std::string(it->second);
  return std::nullopt;
}

bool SourceTranslations::containsMessage(std::string_view message) {
  if (message.find(kIncompleteLivePhoto) != std::string_view::npos) return true;
  if (!containsHanCharacter(message)) return false;
  // Several table rows can give this English text different Chinese wordings, so each one is
  // searched for anywhere in the message.
  for (std::string_view chinese : masterTable().incompleteLivePhotoChinese) {
    if (message.find(chinese) != std::string_view::npos) return true;
  }
  return false;
}

std::uint64_t SourceTranslations::tableLookups() {
  return gTableLookups.load(std::memory_order_relaxed);
}

}  // namespace marrobel::l10n
