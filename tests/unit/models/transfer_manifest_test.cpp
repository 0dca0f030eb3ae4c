/*
 * Tests the manifest built from a transfer task: its pages, the rules for items on the wire, the
 * digest and the lock step. Small builders make tasks with predictable files, and most tests vary
 * one value at a time from a valid starting point. The digest tests compare against stored vectors
 * first, then establish which fields count, and finally check that hashing the same or a similar
 * list again never gives a stale answer. Locking comes last because it stores that digest in the
 * task.
 */
#include "app/models/transfer_manifest.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace marrobel::models {}
namespace marrobel {
using namespace marrobel::models;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

const DateTime kT0 = DateTime{seconds{1781600703}};

// Takes a std::string so that its length travels with it. Cases with an embedded NUL depend on
// this, since a plain literal would end at the NUL.
json::value J(const std::string& text) {
  return json::string(text);
}

// The optional fields stay unset, which later tests rely on, for example when an empty
// relativePath is compared with none. The size equals the index, so file 0 is empty.
TransferFile makeFile(std::int64_t i) {
  TransferFile f;
  f.id = "task-" + std::to_string(i);
  f.name = "f" + std::to_string(i) + ".bin";
  f.size = i;
  return f;
}

// With a count of 0 this gives a task with an empty list, which several tests use as a shell
// before putting in files of their own.
TransferTask makeTask(std::int64_t count, std::string taskId = "task") {
  std::vector<TransferFile> files;
  for (std::int64_t i = 0; i < count; ++i) files.push_back(makeFile(i));
  TransferTask t;
  t.taskId = std::move(taskId);
  t.createdAt = kT0;
  t.updatedAt = kT0;
  t.files = makeTransferFileList(std::move(files));
  return t;
}

// Must match generated_files() in tests/tools/manifest_digest_vectors.py.
std::vector<TransferFile> generatedFiles(int count) {
  std::vector<TransferFile> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file_%04d.bin", i);
    TransferFile f;
    f.id = "gen-" + std::to_string(i);
    f.name = name;
    // The stored digest depends on these exact formulas. For i = 8 the size is 63352, the MIME
    // type is application/octet-stream, modifiedAt is 1781600211000 and the path is
    // Root/sub1/file_0008.bin.
    f.size = static_cast<std::int64_t>(i) * 7919;
    f.mimeType = i % 3 == 0 ? "image/jpeg" : "application/octet-stream";
    f.modifiedAt = 1781600703000 + static_cast<std::int64_t>(i) * 1000 - 500000;
    f.relativePath = "Root/sub" + std::to_string(i % 7) + "/" + name;
    files.push_back(std::move(f));
  }
  return files;
}

TEST(TransferManifestPages, CountsAndBoundaries) {
  struct Case {
    std::int64_t files;
    std::int64_t pages;
  };
  // A page holds 250 files and the count rounds up, so 250 files fill one page and 251 need two. A
  // negative count gives no pages.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{249, 1}, Case{250, 1}, Case{251, 2}, Case{500, 2},
                        Case{501, 3}, Case{100000, 400}, Case{-1, 0}}) {
    EXPECT_EQ(TransferManifest::pageCount(c.files), c.pages) << c.files;
  }

  EXPECT_TRUE(TransferManifest::page(makeTask(0), 0).empty());
  const TransferTask one = makeTask(1);
  ASSERT_EQ(TransferManifest::page(one, 0).size(), 1u);
  // Asking for a page past the end gives an empty array and not an error.
  EXPECT_TRUE(TransferManifest::page(one, 1).empty());

  const TransferTask full = makeTask(250);
  EXPECT_EQ(TransferManifest::page(full, 0).size(), 250u);
  EXPECT_TRUE(TransferManifest::page(full, 1).empty());

  const TransferTask t = makeTask(251);
  const json::array first = TransferManifest::page(t, 0);
  ASSERT_EQ(first.size(), 250u);
  EXPECT_EQ(first[0].at("index"), 0);
  EXPECT_EQ(first[249].at("index"), 249);
  const json::array second = TransferManifest::page(t, 1);
  ASSERT_EQ(second.size(), 1u);
  // The index is the file's position in the whole task and does not restart on each page, so the
  // second page begins at 250.
  EXPECT_EQ(second[0].at("index"), 250);
  EXPECT_EQ(second[0].at("id"), "task-250");
  EXPECT_TRUE(TransferManifest::page(t, 2).empty());
  // Multiplying this page number by the page size would overflow 64 bits, and the answer must
  // still be an empty page.
  EXPECT_TRUE(TransferManifest::page(t, std::numeric_limits<std::int64_t>::max()).empty());
}

TEST(TransferManifestPages, ItemsBeginWithIndexThenTheManifestForm) {
  const TransferTask t = makeTask(3);
  const json::array items = TransferManifest::page(t, 0);
  const json::object& item = items[2].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : item) keys.emplace_back(kv.key());
  // The keys must appear in this order, and the optional ones are written even though makeFile
  // leaves them unset.
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "id", "name", "size", "mimeType", "sha256",
                                            "fingerprint", "modifiedAt", "sourceDisposition", "relativePath",
                                            "resourceGroupId", "resourceRole"}));
  EXPECT_TRUE(TransferManifest::isValidWireFileItem(item));
}

TEST(TransferManifestPages, LastPageOfTheLargestManifest) {
  const TransferTask t = makeTask(TransferManifest::kMaxFiles);
  EXPECT_EQ(TransferManifest::pageCount(static_cast<std::int64_t>(t.fileList().size())), 400);
  // Pages count from 0, so the last of the 400 pages is 399 and it ends with index 99999.
  const json::array last = TransferManifest::page(t, 399);
  ASSERT_EQ(last.size(), 250u);
  EXPECT_EQ(last.back().at("index"), 99999);
  EXPECT_TRUE(TransferManifest::page(t, 400).empty());
}

TEST(TransferManifestIds, TaskIdentifierLimits) {
  std::string threeByteChars;
  // The text has 43 characters, so a limit counted in characters would let it pass; the limit of
  // 128 applies to bytes.
  for (int i = 0; i < 43; ++i) threeByteChars += "\xe4\xb8\xad";  // 43 x U+4E2D = 129 bytes
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"a", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {threeByteChars, false},
      {threeByteChars.substr(3), true},  // 126 bytes
      {std::string("a\0b", 3), false},
  };
  // Prints the length on failure because the identifiers may be long or contain a NUL.
  for (const Case& c : cases) EXPECT_EQ(TransferManifest::isValidWireTaskId(c.id), c.valid) << c.id.size();
}

TEST(TransferManifestItems, EveryItemRule) {
  // A complete valid item. The next assertion confirms that it passes, so a rejected case below is
  // due to the one key it changes.
  const std::string base = R"({"index": 0, "id": "t-0", "name": "a.txt", "size": 3, "mimeType": "text/plain",
      "sha256": "", "fingerprint": "", "modifiedAt": 1781600703123, "sourceDisposition": "available",
      "relativePath": null, "resourceGroupId": null, "resourceRole": null})";
  ASSERT_TRUE(TransferManifest::isValidWireFileItem(json::parse(base).as_object()));
  const std::string hex64(64, 'a');
  struct Case {
    const char* key;
    json::value value;  // a string "<absent>" removes the key
    bool valid;
  };
  // Marks a key to be removed, because null is a value of its own here: sha256 may be missing or
  // null, while modifiedAt must be present and not null.
  const json::value absent = "<absent>";
  const std::string longGroup(513, 'g');
  // Lengths count bytes: the name with 84 and 165 letters around three two-byte characters is
  // exactly 255 and passes, and one more letter fails. The size must be stored as an integer, so
  // 3.0 is refused. A fingerprint is a label of 1 to 64 characters, a colon and 64 lowercase hex
  // digits; a space or a second colon in the label breaks it. The modifiedAt limits are symmetric
  // around zero and inclusive.
  const Case cases[] = {
      {"index", "not examined", true},
      {"id", absent, false},
      {"id", "", false},
      {"id", 5, false},
      {"id", J(std::string(192, 'i')), true},
      {"id", J(std::string(193, 'i')), false},
      {"id", J(std::string("a\0b", 3)), false},
      {"name", absent, false},
      {"name", "", false},
      {"name", J(std::string(255, 'n')), true},
      {"name", J(std::string(256, 'n')), false},
      {"name", J(std::string(84, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(165, 'x')),
       true},  // 255 bytes
      {"name", J(std::string(85, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(165, 'x')),
       false},  // 256 bytes
      {"name", J(std::string("a\0", 2)), false},
      {"size", absent, false},
      {"size", -1, false},
      {"size", 0, true},
      {"size", 3.0, false},
      {"size", "3", false},
      {"size", std::numeric_limits<std::int64_t>::max(), true},
      {"size", std::numeric_limits<std::uint64_t>::max(), false},
      {"mimeType", "", true},
      {"mimeType", absent, false},
      {"mimeType", nullptr, false},
      {"mimeType", J(std::string(256, 'm')), false},
      {"mimeType", J(std::string("text\0", 5)), false},
      {"sha256", absent, true},
      {"sha256", nullptr, true},
      {"sha256", J(hex64), true},
      {"sha256", J(std::string(64, 'A')), false},
      {"sha256", J(std::string(63, 'a')), false},
      {"sha256", 1, false},
      {"fingerprint", absent, true},
      {"fingerprint", J("sample-sha256-v3:" + hex64), true},
      {"fingerprint", J("probe-sha256-v1:" + hex64), true},
      {"fingerprint", J(std::string(64, 's') + ":" + hex64), true},
      {"fingerprint", J(std::string(65, 's') + ":" + hex64), false},
      {"fingerprint", J(":" + hex64), false},
      {"fingerprint", J("a b:" + hex64), false},
      {"fingerprint", J("x:" + std::string(64, 'A')), false},
      {"fingerprint", J("x:" + hex64 + "0"), false},
      {"fingerprint", J("a:b:" + hex64), false},
      {"fingerprint", J(hex64), false},
      {"fingerprint", false, false},
      {"modifiedAt", absent, false},
      {"modifiedAt", nullptr, false},
      {"modifiedAt", 253402300799999, true},
      {"modifiedAt", 253402300800000, false},
      {"modifiedAt", -253402300799999, true},
      {"modifiedAt", -253402300800000, false},
      {"modifiedAt", 0, true},
      {"modifiedAt", 1.5, false},
      {"sourceDisposition", absent, false},
      {"sourceDisposition", "source_deleted", true},
      {"sourceDisposition", "source_changed", true},
      {"sourceDisposition", "pending", false},
      {"sourceDisposition", "Available", false},
      {"relativePath", absent, true},
      {"relativePath", "Folder/a.txt", true},
      {"relativePath", "", false},
      {"relativePath", 7, false},
      {"resourceGroupId", "g", false},   // a group without a role
      {"resourceRole", "photo", false},  // a role without a group
  };
  for (const Case& c : cases) {
    // The base is parsed anew for each case, so a key erased or replaced by one case is back for
    // the next.
    json::object item = json::parse(base).as_object();
    if (c.value == absent) {
      item.erase(c.key);
    } else {
      item[c.key] = c.value;
    }
    EXPECT_EQ(TransferManifest::isValidWireFileItem(item), c.valid)
        << c.key << " = "
        << (c.value.is_string() ? std::string(c.value.get_string()).substr(0, 80) : "<non-string>");
  }

  struct Pair {
    json::value group;
    json::value role;
    bool valid;
  };
  // Group and role belong together: both set or both null. The role must be one of two known
  // words, and the group takes 1 to 512 bytes without a NUL. The single-key table above cannot
  // form a valid pair, so both keys are set together here.
  const Pair pairs[] = {
      {"g", "photo", true},
      {"g", "pairedVideo", true},
      {"g", "video", false},
      {"", "photo", false},
      {J(longGroup), "photo", false},
      {J(std::string(512, 'g')), "photo", true},
      {J(std::string("g\0", 2)), "photo", false},
      {nullptr, nullptr, true},
      {nullptr, "photo", false},
      {"g", nullptr, false},
      {5, "photo", false},
  };
  for (const Pair& p : pairs) {
    json::object item = json::parse(base).as_object();
    item["resourceGroupId"] = p.group;
    item["resourceRole"] = p.role;
    EXPECT_EQ(TransferManifest::isValidWireFileItem(item), p.valid);
  }
}

TEST(TransferManifestItems, RelativePathRules) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The longest segment allowed between slashes, in bytes.
  const std::string seg255(255, 's');
  // A path is judged segment by segment. Empty segments are refused, which also rules out leading,
  // trailing and doubled slashes, and so are segments that are exactly "." or "..". Names that
  // merely begin with or contain dots pass. A backslash is refused wherever it stands. The last
  // two cases hold a three-byte character: 84 + 3 + 168 makes 255 bytes, and one more letter is
  // too long.
  const Case cases[] = {
      {"Folder/file.txt", true},
      {"file.txt", true},
      {"A/B/C/d.txt", true},
      {"..hidden/.x/a..b", true},
      {"", false},
      {"/Folder/file.txt", false},
      {"Folder/file.txt/", false},
      {"Folder//file.txt", false},
      {"Folder/./file.txt", false},
      {"Folder/../file.txt", false},
      {".", false},
      {"..", false},
      {"C:/file.txt", false},
      {"c:file.txt", false},
      {"1:/file.txt", true},  // only a letter forms a drive prefix
      {"\\Folder/file.txt", false},
      {"Folder\\file.txt", false},
      {std::string("Folder/a\0b", 10), false},
      {"F/" + seg255, true},
      {"F/" + seg255 + "s", false},
      {"F/" + std::string(84, 'x') + "\xe4\xb8\xad" + std::string(168, 'x'), true},  // segment of 255 bytes
      {"F/" + std::string(85, 'x') + "\xe4\xb8\xad" + std::string(168, 'x'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(TransferManifest::isValidRelativePath(c.path), c.valid) << c.path;

  // The whole path is limited to 4096 bytes.
  std::string path;
  while (path.size() + 10 <= 4096) path += "123456789/";
  // The loop adds 409 pieces of ten bytes, 4090 in all, and six letters fill the rest. The path
  // then ends in a short, non-empty segment, so adding one letter breaks the total limit and no
  // segment rule.
  path += std::string(4096 - path.size(), 'x');
  ASSERT_EQ(path.size(), 4096u);
  EXPECT_TRUE(TransferManifest::isValidRelativePath(path));
  EXPECT_FALSE(TransferManifest::isValidRelativePath(path + "x"));
}

TEST(TransferManifestDigest, MatchesIndependentVectors) {
  std::ifstream in(std::string(MARROBEL_TEST_DATA_DIR) + "/manifest_digest_vectors.json");
  // Stops the test at once when the data file cannot be opened, before the parser is given empty
  // text.
  ASSERT_TRUE(in) << "missing tests/data/manifest_digest_vectors.json";
  std::stringstream text;
  text << in.rdbuf();
  const json::object vectors = json::parse(text.str()).as_object();
  int checked = 0;
  for (const json::value& c : vectors.at("cases").as_array()) {
    const json::object& vector = c.as_object();
    std::vector<TransferFile> files;
    for (const json::value& f : vector.at("files").as_array()) {
      const json::object& o = f.as_object();
      TransferFile file;
      file.id = o.at("id").as_string();
      file.name = o.at("name").as_string();
      file.size = o.at("size").to_number<std::int64_t>();
      file.mimeType = o.at("mimeType").as_string();
      file.modifiedAt = o.at("modifiedAt").to_number<std::int64_t>();
      // A null path in the vector leaves the field unset.
      if (o.at("relativePath").is_string()) file.relativePath = std::string(o.at("relativePath").as_string());
      files.push_back(std::move(file));
    }
    // The task identifier comes from the vector because it is part of what the digest covers.
    TransferTask task = makeTask(0, std::string(vector.at("taskId").as_string()));
    task.files = makeTransferFileList(std::move(files));
    EXPECT_EQ(TransferManifest::digestFor(task), vector.at("digest").as_string()) << vector.at("name");
    ++checked;
  }
  // Without this count an empty or shortened list of cases would let the loop pass having checked
  // little or nothing. Adding a case to the data file means raising the number.
  EXPECT_EQ(checked, 5);

  const json::object& generated = vectors.at("generated").as_object();
  TransferTask task = makeTask(0, std::string(generated.at("taskId").as_string()));
  // The data file stores just a count and a digest for this case. The files are rebuilt here, so a
  // difference between the two generators appears as a digest mismatch.
  task.files = makeTransferFileList(generatedFiles(static_cast<int>(generated.at("count").as_int64())));
  EXPECT_EQ(TransferManifest::digestFor(task), generated.at("digest").as_string());
}

TEST(TransferManifestDigest, CoversExactlyTheBoundFields) {
  TransferTask base = makeTask(3);
  const std::string digest = TransferManifest::digestFor(base);
  // Changes the middle file in a copy of the list and returns the digest of the resulting task.
  // The base task is left as it was, so each call starts from the same three files.
  const auto withFile = [&](const std::function<void(TransferFile&)>& change) {
    std::vector<TransferFile> files = base.fileList().toVector();
    change(files[1]);
    TransferTask t = base;
    t.files = makeTransferFileList(std::move(files));
    return TransferManifest::digestFor(t);
  };
  // Not bound.
  EXPECT_EQ(withFile([](TransferFile& f) { f.sha256 = std::string(64, 'a'); }), digest);
  EXPECT_EQ(withFile([](TransferFile& f) { f.fingerprint = "x"; }), digest);
  EXPECT_EQ(withFile([](TransferFile& f) { f.disposition = TransferFileDisposition::sourceDeleted; }),
            digest);
  EXPECT_EQ(withFile([](TransferFile& f) { f.resourceGroupId = "g"; }), digest);
  EXPECT_EQ(withFile([](TransferFile& f) { f.resourceRole = "photo"; }), digest);
  EXPECT_EQ(withFile([](TransferFile& f) { f.localPath = "/elsewhere"; }), digest);
  EXPECT_EQ(withFile([](TransferFile& f) { f.acknowledgedBytes = 2; }), digest);
  // An empty path counts the same as no path, because makeFile left the field unset in the base.
  EXPECT_EQ(withFile([](TransferFile& f) { f.relativePath = ""; }), digest);  // stays flat
  TransferTask other = base;
  other.destinationName = "x";
  other.deliveryMode = TransferDeliveryMode::whenAvailable;
  other.createdAt += seconds{5};
  // The destination, delivery mode and creation time can change after the digest is taken without
  // making it invalid.
  EXPECT_EQ(TransferManifest::digestFor(other), digest);
  // Bound.
  EXPECT_NE(withFile([](TransferFile& f) { f.id = "other"; }), digest);
  EXPECT_NE(withFile([](TransferFile& f) { f.name = "other"; }), digest);
  EXPECT_NE(withFile([](TransferFile& f) { f.size = 99; }), digest);
  EXPECT_NE(withFile([](TransferFile& f) { f.mimeType = "text/plain"; }), digest);
  EXPECT_NE(withFile([](TransferFile& f) { f.modifiedAt = -1; }), digest);
  EXPECT_NE(withFile([](TransferFile& f) { f.relativePath = "D/x"; }), digest);
  std::vector<TransferFile> swapped = base.fileList().toVector();
  // The same files in another order give another digest, so the order of the list is bound as
  // well.
  std::swap(swapped[0], swapped[1]);
  TransferTask reordered = base;
  reordered.files = makeTransferFileList(std::move(swapped));
  EXPECT_NE(TransferManifest::digestFor(reordered), digest);
  // Starts from the base again, which drops the unbound changes made above and leaves the task
  // identifier as the one difference.
  other = base;
  other.taskId = "task2";
  EXPECT_NE(TransferManifest::digestFor(other), digest);
}

TEST(TransferManifestDigest, ALargeListHashedBeforeIsNeverTakenForAnother) {
  TransferTask task = makeTask(0);
  task.files = makeTransferFileList(generatedFiles(1500));
  // What each digest must be, from lists built anew (and so never hashed before).
  const auto fresh = [](const TransferTask& t) {
    // Copying the task alone would share its list, so the files are copied into a new list to
    // force an answer that owes nothing to earlier calls.
    TransferTask copy = t;
    copy.files = makeTransferFileList(t.fileList().toVector());
    return TransferManifest::digestFor(copy);
  };
  const std::string digest = TransferManifest::digestFor(task);
  // The second call on the same list must agree with the first, and the next line checks both
  // against a list built anew.
  EXPECT_EQ(TransferManifest::digestFor(task), digest);
  EXPECT_EQ(fresh(task), digest);
  TransferTask shared = task;  // a copy shares the list
  shared.destinationName = "elsewhere";
  EXPECT_EQ(TransferManifest::digestFor(shared), digest);

  TransferFileEdit edit(task.files);
  // Changes the last of the 1500 files, so a shortcut that looks at the length or the first
  // entries would miss it.
  edit.change(1499).name = "renamed";
  TransferTask edited = task;
  edited.files = edit.finish();
  EXPECT_NE(TransferManifest::digestFor(edited), digest);
  // Being different from the old digest is not enough, since a wrong value would be different too;
  // it must also equal the one computed from a new list.
  EXPECT_EQ(TransferManifest::digestFor(edited), fresh(edited));
  TransferTask renamed = task;
  // The list is the same object but the task identifier differs, so an answer remembered for the
  // list alone would be wrong here.
  renamed.taskId = "task-other";
  EXPECT_NE(TransferManifest::digestFor(renamed), digest);
  EXPECT_EQ(TransferManifest::digestFor(renamed), fresh(renamed));
  // A list that went away and one built in its place.
  for (int i = 0; i < 8; ++i) {
    // This task and its list are destroyed at the end of each pass, so a later list may be placed
    // at the same address. A digest remembered by address alone could then be returned for the
    // wrong files.
    TransferTask gone = makeTask(0);
    gone.files = makeTransferFileList(generatedFiles(1000 + i));
    // The result is not needed; the call is made so that the list has been hashed before it goes
    // away.
    TransferManifest::digestFor(gone);
  }
  // The original list still gives its first digest, which also shows that the edit above did not
  // alter it.
  EXPECT_EQ(TransferManifest::digestFor(task), digest);
  EXPECT_EQ(TransferManifest::digestFor(edited), fresh(edited));
}

TEST(TransferManifestLock, StampsOnlyWhenTheDigestChanges) {
  const TransferTask t = makeTask(2);
  const DateTime later = kT0 + seconds{10};
  const TransferTask locked = TransferManifest::lock(t, later);
  // The digest is that of the unlocked task, so storing it and moving updatedAt must not affect
  // what is hashed.
  EXPECT_EQ(locked.manifestDigest, TransferManifest::digestFor(t));
  EXPECT_EQ(locked.updatedAt, later);
  // Compares pointers: the locked task shares the file list and does not copy it.
  EXPECT_EQ(locked.files.get(), t.files.get());

  const TransferTask again = TransferManifest::lock(locked, later + seconds{10});
  // Locking again with an unchanged digest returns an equal task. Its updatedAt stays at the first
  // lock time although a time ten seconds later was passed in.
  EXPECT_EQ(again, locked);
  EXPECT_EQ(again.updatedAt, later);
}

}  // namespace
}  // namespace marrobel
