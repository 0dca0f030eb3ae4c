#pragma once

#include <cstdint>
#include <string_view>

#include "app/models/transfer_task.hpp"
#include "app/services/store/database.hpp"

// The task store's tables and the mapping between their rows and the task records. Used on the database
// worker.
namespace marrobel::store::task_store {

// Creates the whole current schema (tables, keys and indexes) in a new database.
void createSchema(SqlConnection& connection);
// Adds, in order, the columns of every upgrade step above `storedVersion`. Columns added by upgrades end up
// at the end of their tables; rows are always read and written by column name.
void upgradeSchema(SqlConnection& connection, int storedVersion);

// A task row, inserted or, when the task_id is stored, updated in place (never replaced: a replace deletes
// the row first, and the cascade would take every file row of the task with it).
extern const std::string_view kUpsertTaskSql;
SqlParams taskRowParams(const TransferTask& task);

// A file row inserted without a conflict rule.
extern const std::string_view kInsertFileSql;
// A file row inserted or, when (task_id, file_index) is stored, updated in place.
extern const std::string_view kUpsertFileSql;
SqlParams fileRowParams(std::string_view taskId, std::int64_t fileIndex, const TransferFile& file);
// Every column of one stored file row, found by (task_id, file_index).
extern const std::string_view kUpdateFileSql;
SqlParams fileUpdateParams(std::string_view taskId, std::int64_t fileIndex, const TransferFile& file);

extern const std::string_view kSelectTasksSql;
extern const std::string_view kSelectFilesSql;

// Positions of the file columns in a result of kSelectFilesSql.
struct FileColumns {
  explicit FileColumns(const SqlRows& rows);
  std::size_t fileIndex, fileId, name, localPath, size, mimeType, sha256, fingerprint, modifiedAt,
      acknowledgedBytes, skipped, disposition, outputName, storageLabel, relativePath, resourceGroupId,
      resourceRole;
};

// Reading raises FormatError("invalid_<column>") for a value of the wrong kind in a column.
TransferFile fileFromRow(const SqlRow& row, const FileColumns& columns);
TransferTask taskFromRow(const SqlRow& row, TransferFileList files);

}  // namespace marrobel::store::task_store
