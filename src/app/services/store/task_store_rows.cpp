/*
 * Holds the SQL of the task store and turns tasks and files into bound parameters on the way in
 * and result rows into models on the way out. It runs no task or file statement itself: a caller
 * pairs a SQL constant with the function that builds its parameters, and pairs a select with the
 * matching row reader. Writing goes by position, so the column list, the placeholders and the
 * order of the appended parameters must agree. Reading goes by column name, so it doesn't depend
 * on the order of columns in the table. Creating and upgrading the schema must lead to the same
 * set of columns, since both kinds of database are used with the same statements.
 */
#include "app/services/store/task_store_rows.hpp"

#include <variant>

namespace marrobel::store::task_store {

namespace {

// The nullable columns are the ones bound through sqlOptionalText in taskRowParams. The columns
// with a DEFAULT were added by later schema steps, and the defaults here match those in
// kUpgradeSteps.
constexpr std::string_view kCreateTasks =
    "CREATE TABLE tasks ("
    "task_id TEXT PRIMARY KEY, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, "
    "destination_instance_id TEXT NOT NULL, "
    "destination_name TEXT NOT NULL, "
    "destination_device_key TEXT NOT NULL DEFAULT '', "
    "destination_identity_public_key TEXT NOT NULL DEFAULT '', "
    "status TEXT NOT NULL, "
    "direction TEXT NOT NULL, "
    "save_directory TEXT, "
    "error_message TEXT, "
    "manifest_digest TEXT NOT NULL, "
    "delivery_mode TEXT NOT NULL DEFAULT 'immediate', "
    "destination_folder_id TEXT, "
    "destination_folder_name TEXT)";

// A file is keyed by its position in the task, while the UNIQUE constraint also forbids the same
// file_id twice within one task. SQLite checks that constraint row by row, so files cannot be
// reordered by overwriting them one at a time: with A at 0 and B at 1, writing B at 0 fails while
// row 1 still holds B. The cascade on delete works only on a connection that has foreign keys
// turned on.
constexpr std::string_view kCreateTaskFiles =
    "CREATE TABLE task_files ("
    "task_id TEXT NOT NULL, "
    "file_index INTEGER NOT NULL, "
    "file_id TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "local_path TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "mime_type TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "fingerprint TEXT NOT NULL, "
    "modified_at INTEGER NOT NULL, "
    "acknowledged_bytes INTEGER NOT NULL, "
    "skipped INTEGER NOT NULL, "
    "disposition TEXT NOT NULL, "
    "output_name TEXT, "
    "storage_label TEXT, "
    "relative_path TEXT, "
    "resource_group_id TEXT, "
    "resource_role TEXT, "
    "PRIMARY KEY (task_id, file_index), "
    "UNIQUE (task_id, file_id), "
    "FOREIGN KEY (task_id) REFERENCES tasks(task_id) ON DELETE CASCADE)";

constexpr std::string_view kCreateTaskFilesIndex =
    "CREATE INDEX task_files_task_state ON task_files(task_id, disposition)";

// One row per path, so a newer fingerprint for the same path has to replace the old row. The size
// and modification time stored with it let a lookup tell whether the fingerprint still fits the
// file.
constexpr std::string_view kCreateFingerprintCache =
    "CREATE TABLE fingerprint_cache ("
    "path TEXT PRIMARY KEY, "
    "size INTEGER NOT NULL, "
    "modified_at INTEGER NOT NULL, "
    "fingerprint TEXT NOT NULL, "
    "last_used_at INTEGER NOT NULL)";

constexpr std::string_view kCreateFingerprintIndex =
    "CREATE INDEX fingerprint_content ON fingerprint_cache(size, fingerprint)";

// One schema version's worth of changes, with at most three statements. Unused slots stay empty
// string views, which upgradeSchema skips.
struct UpgradeStep {
  // Also the version that the step brings the database to.
  int below;  // runs for a stored version below this one
  std::string_view statements[3];
};

// The steps only add columns, so the tables must already exist. SQLite accepts a NOT NULL column
// in ADD COLUMN only with a non-null default, which then also fills the existing rows. A new
// column needs a step here as well as a place in the CREATE TABLE text, the column list, the
// placeholders, the parameters and the row reader.
constexpr UpgradeStep kUpgradeSteps[] = {
    {2, {"ALTER TABLE task_files ADD COLUMN storage_label TEXT"}},
    {3,
     {"ALTER TABLE tasks ADD COLUMN delivery_mode TEXT NOT NULL DEFAULT 'immediate'",
      "ALTER TABLE tasks ADD COLUMN destination_folder_id TEXT",
      "ALTER TABLE tasks ADD COLUMN destination_folder_name TEXT"}},
    {4,
     {"ALTER TABLE task_files ADD COLUMN resource_group_id TEXT",
      "ALTER TABLE task_files ADD COLUMN resource_role TEXT"}},
    {5, {"ALTER TABLE task_files ADD COLUMN relative_path TEXT"}},
    {6,
     {"ALTER TABLE tasks ADD COLUMN destination_device_key TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE tasks ADD COLUMN destination_identity_public_key TEXT NOT NULL DEFAULT ''"}},
};

// A macro rather than a constant, because adjacent string literals are joined at compile time and
// a string_view cannot be. The order is the binding order of taskRowParams.
#define MB_TASK_COLUMNS                                                                                  \
  "task_id, created_at, updated_at, destination_instance_id, destination_name, destination_device_key, " \
  "destination_identity_public_key, status, direction, save_directory, error_message, manifest_digest, " \
  "delivery_mode, destination_folder_id, destination_folder_name"

// The two key columns come first, then the sixteen value columns in the order of appendFileValues.
#define MB_FILE_COLUMNS                                                                                      \
  "task_id, file_index, file_id, name, local_path, size, mime_type, sha256, fingerprint, modified_at, "      \
  "acknowledged_bytes, skipped, disposition, output_name, storage_label, relative_path, resource_group_id, " \
  "resource_role"

// In an upsert, "excluded" names the row that the INSERT tried to add, so each value is bound once
// and used for both the insert and the update. The key columns are left out, as they are what
// matched.
#define MB_FILE_VALUE_ASSIGNMENTS                                                                        \
  "file_id = excluded.file_id, name = excluded.name, local_path = excluded.local_path, size = "          \
  "excluded.size, "                                                                                      \
  "mime_type = excluded.mime_type, sha256 = excluded.sha256, fingerprint = excluded.fingerprint, "       \
  "modified_at = excluded.modified_at, acknowledged_bytes = excluded.acknowledged_bytes, "               \
  "skipped = excluded.skipped, disposition = excluded.disposition, output_name = excluded.output_name, " \
  "storage_label = excluded.storage_label, relative_path = excluded.relative_path, "                     \
  "resource_group_id = excluded.resource_group_id, resource_role = excluded.resource_role"

// Makes sure the value is held as a 64-bit integer and not as another alternative of the variant.
SqlValue integer(std::int64_t value) {
  return SqlValue(value);
}

// Appends the sixteen non-key values shared by the insert, upsert and update statements. Moving a
// line here shifts the bindings of all three, and SQLite would often accept the misplaced values
// without an error.
void appendFileValues(SqlParams& params, const TransferFile& file) {
  params.emplace_back(file.id);
  params.emplace_back(file.name);
  params.emplace_back(file.localPath);
  params.push_back(integer(file.size));
  params.emplace_back(file.mimeType);
  params.emplace_back(file.sha256);
  params.emplace_back(file.fingerprint);
  params.push_back(integer(file.modifiedAt));
  params.push_back(integer(file.acknowledgedBytes));
  // Stored as 1 or 0, the form that fileFromRow tests for.
  params.push_back(integer(file.skipped ? 1 : 0));
  params.push_back(sqlText(TransferFileDispositionValue::value(file.disposition)));
  params.push_back(sqlOptionalText(file.outputName));
  params.push_back(sqlOptionalText(file.storageLabel));
  params.push_back(sqlOptionalText(file.relativePath));
  params.push_back(sqlOptionalText(file.resourceGroupId));
  params.push_back(sqlOptionalText(file.resourceRole));
}

}  // namespace

// Builds the newest schema directly, so a new database needs none of the upgrade steps. Each index
// must come after its table.
void createSchema(SqlConnection& connection) {
  connection.execute(kCreateTasks);
  connection.execute(kCreateTaskFiles);
  connection.execute(kCreateTaskFilesIndex);
  connection.execute(kCreateFingerprintCache);
  connection.execute(kCreateFingerprintIndex);
}

// Runs every step above the stored version, in ascending order. From version 4, for example, the
// steps for 5 and 6 run, three statements in total; from version 6 nothing runs. The version
// passed in must be accurate, because adding a column that already exists is an error in SQLite.
// Storing the new version number is left to the caller.
void upgradeSchema(SqlConnection& connection, int storedVersion) {
  for (const auto& step : kUpgradeSteps) {
    if (storedVersion >= step.below) continue;
    for (std::string_view statement : step.statements) {
      if (!statement.empty()) connection.execute(statement);
    }
  }
}

// Overwrites every column except the key, including direction, peer identity and status, so any
// rule about what may change has to be checked before this statement runs.
const std::string_view kUpsertTaskSql =
    "INSERT INTO tasks (" MB_TASK_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(task_id) DO UPDATE SET created_at = excluded.created_at, updated_at = excluded.updated_at, "
    "destination_instance_id = excluded.destination_instance_id, destination_name = "
    "excluded.destination_name, "
    "destination_device_key = excluded.destination_device_key, "
    "destination_identity_public_key = excluded.destination_identity_public_key, status = excluded.status, "
    "direction = excluded.direction, save_directory = excluded.save_directory, "
    "error_message = excluded.error_message, manifest_digest = excluded.manifest_digest, "
    "delivery_mode = excluded.delivery_mode, destination_folder_id = excluded.destination_folder_id, "
    "destination_folder_name = excluded.destination_folder_name";

// Gives the fifteen values in the order of MB_TASK_COLUMNS. The task's files are not part of it;
// they are written with the file statements.
SqlParams taskRowParams(const TransferTask& task) {
  SqlParams params;
  params.reserve(15);
  params.emplace_back(task.taskId);
  // Times are stored as integer milliseconds since the epoch, and taskFromRow converts them back
  // the same way.
  params.push_back(integer(toEpochMillis(task.createdAt)));
  params.push_back(integer(toEpochMillis(task.updatedAt)));
  params.emplace_back(task.destinationInstanceId);
  params.emplace_back(task.destinationName);
  params.emplace_back(task.destinationDeviceKey);
  params.emplace_back(task.destinationIdentityPublicKey);
  params.push_back(sqlText(TransferTaskStatusValue::value(task.status)));
  params.push_back(sqlText(TransferDirectionValue::value(task.direction)));
  params.push_back(sqlOptionalText(task.saveDirectory));
  params.push_back(sqlOptionalText(task.errorMessage));
  params.emplace_back(task.manifestDigest);
  params.push_back(sqlText(TransferDeliveryModeValue::value(task.deliveryMode)));
  params.push_back(sqlOptionalText(task.destinationFolderId));
  params.push_back(sqlOptionalText(task.destinationFolderName));
  return params;
}

// A plain insert that fails when the task already has a row at that index or with that file_id, so
// old rows must be deleted before a list is rewritten with it.
const std::string_view kInsertFileSql = "INSERT INTO task_files (" MB_FILE_COLUMNS
                                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Only a clash on task and index turns into an update. A file_id already used at another index of
// the same task still fails.
const std::string_view kUpsertFileSql =
    "INSERT INTO task_files (" MB_FILE_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(task_id, file_index) DO UPDATE SET " MB_FILE_VALUE_ASSIGNMENTS;

// Parameters for both kInsertFileSql and kUpsertFileSql, with the keys first.
SqlParams fileRowParams(std::string_view taskId, std::int64_t fileIndex, const TransferFile& file) {
  SqlParams params;
  params.reserve(18);
  params.push_back(sqlText(taskId));
  params.push_back(integer(fileIndex));
  appendFileValues(params, file);
  return params;
}

// Changes no row, and reports no SQL error, when the file isn't stored; the number of changed rows
// is the only sign of that.
const std::string_view kUpdateFileSql =
    "UPDATE task_files SET file_id = ?, name = ?, local_path = ?, size = ?, mime_type = ?, sha256 = ?, "
    "fingerprint = ?, modified_at = ?, acknowledged_bytes = ?, skipped = ?, disposition = ?, output_name = "
    "?, "
    "storage_label = ?, relative_path = ?, resource_group_id = ?, resource_role = ? "
    "WHERE task_id = ? AND file_index = ?";

// The same eighteen values as fileRowParams but with the keys last, since placeholders 17 and 18
// are in the WHERE clause. The two functions are not interchangeable.
SqlParams fileUpdateParams(std::string_view taskId, std::int64_t fileIndex, const TransferFile& file) {
  SqlParams params;
  params.reserve(18);
  appendFileValues(params, file);
  params.push_back(sqlText(taskId));
  params.push_back(integer(fileIndex));
  return params;
}

// Newest update first; tasks with an equal updated_at come in no defined order.
const std::string_view kSelectTasksSql = "SELECT * FROM tasks ORDER BY updated_at DESC";
// The ascending index restores the files to their list order, which fileFromRow does not record in
// the file itself.
const std::string_view kSelectFilesSql = "SELECT * FROM task_files WHERE task_id = ? ORDER BY file_index ASC";

// Looks up the column positions once per result instead of once per row. Names are needed because
// SELECT * follows the table's own order, and ALTER TABLE appends: relative_path comes before
// resource_group_id in a new database but after resource_role in one upgraded from version 3. The
// positions are valid only for rows of a result with the same column layout.
FileColumns::FileColumns(const SqlRows& rows)
    : fileIndex(rows.columnIndex("file_index")),
      fileId(rows.columnIndex("file_id")),
      name(rows.columnIndex("name")),
      localPath(rows.columnIndex("local_path")),
      size(rows.columnIndex("size")),
      mimeType(rows.columnIndex("mime_type")),
      sha256(rows.columnIndex("sha256")),
      fingerprint(rows.columnIndex("fingerprint")),
      modifiedAt(rows.columnIndex("modified_at")),
      acknowledgedBytes(rows.columnIndex("acknowledged_bytes")),
      skipped(rows.columnIndex("skipped")),
      disposition(rows.columnIndex("disposition")),
      outputName(rows.columnIndex("output_name")),
      storageLabel(rows.columnIndex("storage_label")),
      relativePath(rows.columnIndex("relative_path")),
      resourceGroupId(rows.columnIndex("resource_group_id")),
      resourceRole(rows.columnIndex("resource_role")) {}

TransferFile fileFromRow(const SqlRow& row, const FileColumns& c) {
  TransferFile file;
  file.id = row.text(c.fileId);
  file.name = row.text(c.name);
  file.localPath = row.text(c.localPath);
  file.size = row.integer(c.size);
  file.mimeType = row.text(c.mimeType);
  file.sha256 = row.text(c.sha256);
  file.fingerprint = row.text(c.fingerprint);
  file.modifiedAt = row.integer(c.modifiedAt);
  file.acknowledgedBytes = row.integer(c.acknowledgedBytes);
  // True exactly for the value 1 (an integer 1, or a real 1.0 written by some other tool).
  const SqlValue& skipped = row.value(c.skipped);
  // The type is tested before each std::get, which would throw on another alternative. Any other
  // value, such as 2, a text or NULL, reads as not skipped.
  file.skipped = (std::holds_alternative<std::int64_t>(skipped) && std::get<std::int64_t>(skipped) == 1) ||
                 (std::holds_alternative<double>(skipped) && std::get<double>(skipped) == 1.0);
  file.disposition = TransferFileDispositionValue::parse(row.optionalText(c.disposition));
  file.outputName = row.optionalText(c.outputName);
  file.storageLabel = row.optionalText(c.storageLabel);
  file.relativePath = row.optionalText(c.relativePath);
  file.resourceGroupId = row.optionalText(c.resourceGroupId);
  file.resourceRole = row.optionalText(c.resourceRole);
  return file;
}

// Takes the file list ready-made, so the caller has to read the file rows first. Columns are
// looked up by name for each row here, unlike in fileFromRow.
TransferTask taskFromRow(const SqlRow& row, TransferFileList files) {
  TransferTask task;
  task.taskId = row.text("task_id");
  task.createdAt = fromEpochMillis(row.integer("created_at"));
  task.updatedAt = fromEpochMillis(row.integer("updated_at"));
  task.destinationInstanceId = row.text("destination_instance_id");
  task.destinationName = row.text("destination_name");
  task.destinationDeviceKey = row.textOrEmpty("destination_device_key");
  task.destinationIdentityPublicKey = row.textOrEmpty("destination_identity_public_key");
  task.status = TransferTaskStatusValue::parse(row.optionalText("status"));
  task.files = std::move(files);
  task.direction = TransferDirectionValue::parse(row.optionalText("direction"));
  task.saveDirectory = row.optionalText("save_directory");
  task.errorMessage = row.optionalText("error_message");
  task.manifestDigest = row.textOrEmpty("manifest_digest");
  task.deliveryMode = TransferDeliveryModeValue::parse(row.optionalText("delivery_mode"));
  task.destinationFolderId = row.optionalText("destination_folder_id");
  task.destinationFolderName = row.optionalText("destination_folder_name");
  return task;
}

}  // namespace marrobel::store::task_store
