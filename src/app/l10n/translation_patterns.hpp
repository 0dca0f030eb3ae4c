#pragma once

// The data behind SourceTranslations for texts with variable parts: the English/Chinese sentence templates
// with numbered placeholders, and the patterns over Chinese texts whose builders compose the English
// sentence. Only SourceTranslations and the tests use this header.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace marrobel::l10n {

// A set of placeholder numbers ("{0}" … "{7}").
struct PlaceholderSet {
  std::uint8_t bits = 0;

  constexpr bool contains(int number) const {
    return number >= 0 && number < 8 && ((bits >> number) & 1) != 0;
  }
  constexpr bool empty() const { return bits == 0; }
};

constexpr PlaceholderSet placeholders(std::initializer_list<int> numbers) {
  PlaceholderSet set;
  for (int n : numbers) set.bits = static_cast<std::uint8_t>(set.bits | (1u << n));
  return set;
}

// One sentence template: the English and Chinese forms use the same placeholders, each at most once.
struct SentenceTemplateRecord {
  std::string_view english;
  std::string_view chinese;
  PlaceholderSet numeric;    // the value is a number ("1,234" fits, "-1" or "1.5" does not)
  PlaceholderSet errors;     // the value is an error detail, translated as an error
  PlaceholderSet localized;  // the value is itself a source text, translated again
};

// In the order in which they are tried.
std::span<const SentenceTemplateRecord> sentenceTemplates();

// The groups of one match of a Chinese pattern (group 0 is the whole text).
class ChinesePatternMatch {
 public:
  static constexpr int kMaxGroups = 4;

  void set(int group, std::string_view text, bool matched) {
    groups_[group] = text;
    matched_[group] = matched;
  }
  // The text the group matched; empty when it took no part in the match.
  std::string_view operator[](int group) const { return groups_[group]; }
  bool matched(int group) const { return matched_[group]; }

 private:
  std::string_view groups_[kMaxGroups] = {};
  bool matched_[kMaxGroups] = {};
};

// What a builder may ask of the translator: a group as an English text, or as an English error detail.
class ChinesePatternTranslator {
 public:
  virtual std::string english(std::string_view text) = 0;
  virtual std::string errorDetail(std::string_view text) = 0;

 protected:
  ~ChinesePatternTranslator() = default;
};

using ChinesePatternBuilder = std::string (*)(const ChinesePatternMatch& match,
                                              ChinesePatternTranslator& translator);

// One pattern over a whole Chinese text (ECMAScript-like syntax, case-sensitive, "." stops at line breaks).
struct ChinesePatternRecord {
  std::string_view pattern;
  ChinesePatternBuilder builder;
};

// In the order in which they are tried; the first that matches wins.
std::span<const ChinesePatternRecord> chinesePatterns();

}  // namespace marrobel::l10n
