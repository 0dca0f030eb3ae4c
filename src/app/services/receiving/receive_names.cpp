/*
 * Turns names, relative paths and identifiers that come with a transfer into names and folders for
 * the local disk. A relative path is first checked as a whole and refused with FormatError if
 * malformed; its segments are then rewritten one by one with the same rules as a single file name,
 * plus extra ones for trailing dots and device names. Output folders are built from that result,
 * and unique names start from a normalised name. Part file names are made and recognised here too,
 * so both sides must keep the same prefixes, suffix and character set.
 */
#include "app/services/receiving/receive_names.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {
namespace {

constexpr std::size_t kMaxSafeIdentifier = 64;
// Two identifiers of the longest safe length and the hyphen between them: 64 + 1 + 64 = 129. A
// hash of 64 hex digits fits as well.
constexpr std::size_t kMaxManagedMiddle = 129;
constexpr std::size_t kMaxExtensionBytes = 32;
constexpr std::size_t kMaxRelativePathChars = 4096;
constexpr std::size_t kMaxSegmentChars = 255;

bool isSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isSafeIdentifier(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSafeIdentifier && std::all_of(id.begin(), id.end(), isSafeChar);
}

// Changes ASCII letters only, whatever the locale. UTF-8 bytes outside ASCII pass through, so "É"
// and "é" stay different.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte, so that nothing is skipped).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Steps from lead byte to lead byte without checking what follows. A sequence cut off at the end
// still counts as one, and the index then passes the size and ends the loop.
std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += sequenceLength(static_cast<unsigned char>(text[i]))) ++count;
  return count;
}

// White space as a trim removes it: ASCII blanks and the Unicode space characters.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};

// The result is a number of bytes, since a Unicode space takes two or three; 0 means there is
// nothing to remove and ends the loop in trimSpace.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r')) return 1;
  for (auto space : kUnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  char last = text.back();
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  for (auto space : kUnicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as
// control characters.
bool isReplacedChar(unsigned char c) {
  return c < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
         c == '?' || c == '*';
}

// Windows reserves these names in any letter case. COM and LPT count only with one digit from 1 to
// 9, so "com1" matches while "COM0" and "COM10" do not.
bool isReservedDeviceName(std::string_view stem) {
  std::string upper = upperAscii(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// Empty segments are kept, because checkedSegments relies on seeing them: "a//b" gives "a", "",
// "b" and "a/" gives "a", "", and both are refused there. The views point into the caller's text.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    segments.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

[[noreturn]] void invalidRelativePath() {
  throw FormatError("invalid_relative_path");
}

}  // namespace

std::string receivePartFileName(std::string_view fileId, std::string_view taskId) {
  if (isSafeIdentifier(taskId) && isSafeIdentifier(fileId)) {
    return std::string(kPartPrefix) + std::string(taskId) + "-" + std::string(fileId) +
           std::string(kPartSuffix);
  }
  // Identifiers with other characters or too great a length are hashed, so the name stays short
  // and holds no separator. The zero byte marks where the task identifier ends: "ab" with "c" and
  // "a" with "bc" hash differently.
  std::string joined(taskId);
  joined.push_back('\0');
  joined.append(fileId);
  return std::string(kPartPrefix) + Sha256::hex(asBytes(joined)) + std::string(kPartSuffix);
}

// The current name comes first. The legacy form is added only for safe identifiers; otherwise the
// hashed name is the sole entry.
std::vector<std::string> receivePartFileNames(std::string_view fileId, std::string_view taskId) {
  std::vector<std::string> names{receivePartFileName(fileId, taskId)};
  if (isSafeIdentifier(taskId) && isSafeIdentifier(fileId)) {
    names.push_back(std::string(kLegacyPartPrefix) + std::string(taskId) + "-" + std::string(fileId) +
                    std::string(kPartSuffix));
  }
  return names;
}

// Stricter than isMarrobelInternalFileName, which looks at the prefix alone: here the suffix, the
// length and each character between must fit too. The suffix is looked for after the prefix is
// removed, so the two cannot overlap.
bool isManagedReceivePartFileName(std::string_view name) {
  std::string_view middle;
  if (name.starts_with(kPartPrefix)) {
    middle = name.substr(kPartPrefix.size());
  } else if (name.starts_with(kLegacyPartPrefix)) {
    middle = name.substr(kLegacyPartPrefix.size());
  } else {
    return false;
  }
  if (!middle.ends_with(kPartSuffix)) return false;
  middle.remove_suffix(kPartSuffix.size());
  return !middle.empty() && middle.size() <= kMaxManagedMiddle &&
         std::all_of(middle.begin(), middle.end(), isSafeChar);
}

bool isMarrobelInternalFileName(std::string_view name) {
  return name.starts_with(kPartPrefix) || name.starts_with(kLegacyPartPrefix);
}

std::string receiveWriteProbeFileName(std::string_view tag) {
  std::string label(tag);
  for (char& c : label) {
    if (!isSafeChar(c)) c = '_';
  }
  return std::string(kWriteProbePrefix) + label + ".tmp";
}

// Cuts only between whole sequences, so the result may be shorter than the limit: "aé" is three
// bytes, and a limit of 2 gives "a". An incomplete sequence at the end of the text is dropped as
// well.
std::string truncateUtf8(std::string_view text, std::size_t maxBytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + sequenceLength(static_cast<unsigned char>(text[end]));
    if (next > maxBytes || next > text.size()) break;
    end = next;
  }
  return std::string(text.substr(0, end));
}

// The extension keeps its dot, so joining both parts gives the name back. "a.tar.gz" splits into
// "a.tar" and ".gz"; ".profile" has its only dot in front and is all stem.
std::pair<std::string, std::string> splitReceiveNameExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string normalizeReceiveFileName(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string replaced(name);
  for (char& c : replaced) {
    if (isReplacedChar(static_cast<unsigned char>(c))) c = '_';
  }
  // Control characters have already become "_", so a leading tab survives as an underscore, and
  // what is trimmed here is plain and Unicode spaces. Trimming comes before the tests below so
  // that a name of blanks counts as empty.
  std::string result(trimSpace(replaced));
  if (result.empty() || result == "." || result == "..") return std::string(kUntitledFileName);
  // A received name must never look like one of our own files: such a file would later be taken for a part
  // (reused, renamed or deleted as one) or skipped by folder scans.
  if (isMarrobelInternalFileName(result)) result.insert(0, "_");
  if (result.size() <= kMaxReceiveNameBytes) return result;
  auto [stem, extension] = splitReceiveNameExtension(result);
  // The stem gives way so that the file type survives. An extension over 32 bytes, dot included,
  // is not treated as one, and the name is cut as a whole.
  if (!extension.empty() && extension.size() <= kMaxExtensionBytes) {
    std::string cut = truncateUtf8(stem, kMaxReceiveNameBytes - extension.size());
    if (cut.empty()) cut = "File";
    return cut + extension;
  }
  std::string cut = truncateUtf8(result, kMaxReceiveNameBytes);
  return cut.empty() ? std::string(kUntitledFileName) : cut;
}

namespace {

// The segments of a relative path that passes the checks of normalizeReceiveRelativePath.
std::vector<std::string_view> checkedSegments(std::string_view path) {
  // The returned segments are views into `path`, so its text must outlive them. Lengths are
  // counted in code points here, unlike the byte limit on a finished name.
  if (path.empty() || codePointCount(path) > kMaxRelativePathChars) invalidRelativePath();
  if (path.front() == '/' || path.front() == '\\') invalidRelativePath();
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    invalidRelativePath();
  }
  // Refuses a drive prefix such as "C:", which would make the path something other than relative
  // on Windows.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    invalidRelativePath();
  }
  auto segments = splitSegments(path);
  for (auto segment : segments) {
    if (segment.empty() || segment == "." || segment == ".." || codePointCount(segment) > kMaxSegmentChars) {
      invalidRelativePath();
    }
  }
  return segments;
}

}  // namespace

void checkReceiveRelativePath(const std::optional<std::string>& relativePath) {
  if (relativePath) checkedSegments(*relativePath);
}

std::optional<std::string> normalizeReceiveRelativePath(const std::optional<std::string>& relativePath) {
  if (!relativePath) return std::nullopt;
  const std::vector<std::string_view> segments = checkedSegments(*relativePath);
  std::string out;
  for (auto segment : segments) {
    std::string normal = normalizeReceiveFileName(segment);
    // Windows drops dots and spaces at the end of a name, so the whole run becomes one underscore:
    // "docs.." gives "docs_", and "..." gives "_".
    std::size_t keep = normal.size();
    while (keep > 0 && (normal[keep - 1] == '.' || normal[keep - 1] == ' ')) --keep;
    if (keep < normal.size()) normal = normal.substr(0, keep) + "_";
    // Tested on the stem, since an extension does not free a device name: "con.txt" becomes
    // "_con.txt".
    if (isReservedDeviceName(splitReceiveNameExtension(normal).first)) normal.insert(0, "_");
    if (!out.empty()) out.push_back('/');
    out += normal;
  }
  return out;
}

// Drops the last segment, the file's own name: "a/b/c.txt" gives "a/b". A single segment or no
// path gives an empty string, and a malformed path throws.
std::string receiveRelativeFolder(const std::optional<std::string>& relativePath) {
  auto normal = normalizeReceiveRelativePath(relativePath);
  if (!normal) return {};
  std::size_t slash = normal->rfind('/');
  return slash == std::string::npos ? std::string() : normal->substr(0, slash);
}

// Works on the text alone after making it absolute, so links are not resolved and the path need
// not exist: "/a/b/../c/" gives "/a/c". The root keeps its slash.
std::string normalizedAbsolutePath(const std::string& path) {
  std::filesystem::path normal = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string receiveOutputDirectoryPath(const std::optional<std::string>& relativePath,
                                       const std::string& saveDirectory) {
  std::string root = normalizedAbsolutePath(saveDirectory);
  std::string folder = receiveRelativeFolder(relativePath);
  if (folder.empty()) return root;
  // The check below also wants a slash right after the root, because a shared prefix is not
  // enough: "/data/in2" starts with "/data/in" but lies outside it.
  std::string result = normalizedAbsolutePath((std::filesystem::path(root) / folder).string());
  // Normalised segments hold no "..", so this only guards against a mistake elsewhere.
  if (result != root && !(result.starts_with(root) && (root == "/" || result[root.size()] == '/'))) {
    throw FormatError("relative_path_escape");
  }
  return result;
}

std::string lowerCaseReceiveName(std::string_view name) {
  return lowerAscii(name);
}

std::string uniqueReceiveName(std::string_view name, std::set<std::string>& reserved,
                              const std::set<std::string>& alsoTaken) {
  // Success records the lower-case key in `reserved`, so the next call sees this name as used; a
  // name found in `alsoTaken` leaves `reserved` unchanged. `alsoTaken` must hold lower-case names,
  // or the lookup misses them.
  auto take = [&](const std::string& candidate) {
    std::string key = lowerAscii(candidate);
    return !alsoTaken.contains(key) && reserved.insert(std::move(key)).second;
  };
  std::string normal = normalizeReceiveFileName(name);
  if (take(normal)) return normal;
  auto [stem, extension] = splitReceiveNameExtension(normal);
  // The number goes before the extension. With "a.txt" and "a (1).txt" taken, "A.txt" becomes "A
  // (2).txt", keeping its own letter case.
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (take(candidate)) return candidate;
  }
}

std::string uniqueReceiveName(std::string_view name, std::set<std::string>& reserved) {
  static const std::set<std::string> none;
  return uniqueReceiveName(name, reserved, none);
}

// Gives one key to spellings of a path that differ in ASCII case, "." or ".." parts or a trailing
// slash. It is meant for comparing, as the real file may have other letter case.
std::string receivePathKey(const std::string& path) {
  return lowerAscii(normalizedAbsolutePath(path));
}

}  // namespace marrobel::receiving
