/*
 * Builds and checks the SQLite inventory of a backup's files and folders. Writing goes through
 * create_backup_inventory, the two insert calls and finish_backup_inventory, on one connection and
 * inside a transaction that creation opens and finish commits. verify_backup_inventory works
 * inward: it matches the database file to the size and hash in the snapshot, then the rows to the
 * snapshot's entries, then walks the folder and matches what is on disk to the rows. Paths
 * relative to the backup root, with '/' between parts, are the key that joins snapshot, table and
 * disk.
 */
#include "updates/backup_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/text/text.h"
#include "updates/digests.h"

namespace brackmoor::updates {

namespace backup_inventory_texts {

namespace fs = std::filesystem;
namespace sq = common::sqlite;

// The journal mode is set before BEGIN because SQLite cannot change it inside a transaction. The
// table is made before BEGIN too, so a writer that stops early leaves an empty table and its rows
// are rolled back. Sizes are text, which holds the full unsigned 64-bit range that an SQLite
// integer cannot.
constexpr std::string_view kCreateBatch =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA temp_store=FILE; "
    "PRAGMA cache_size=-2048; PRAGMA trusted_schema=OFF; PRAGMA application_id=1364738635; "
    "PRAGMA user_version=1; CREATE TABLE inventory(path TEXT PRIMARY KEY,kind TEXT NOT NULL,"
    "bytes TEXT NOT NULL,hash TEXT NOT NULL) WITHOUT ROWID; BEGIN IMMEDIATE;";
constexpr std::string_view kReadBatch =
    "PRAGMA trusted_schema=OFF; PRAGMA query_only=ON; PRAGMA temp_store=FILE; "
    "PRAGMA cache_size=-2048;";
constexpr std::string_view kInsertRow =
    "INSERT INTO inventory(path,kind,bytes,hash) VALUES(?1,?2,?3,?4)";
// One folder can be the ancestor of many files, so IGNORE turns repeats into no-ops. The fixed
// values are the ones check_walked_entry demands of a folder's row.
constexpr std::string_view kInsertAncestor =
    "INSERT OR IGNORE INTO inventory(path,kind,bytes,hash) VALUES(?1,'directory','0','')";
constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM inventory";
constexpr std::string_view kSelectRow = "SELECT kind,bytes,hash FROM inventory WHERE path=?1";
constexpr std::string_view kSelectKind = "SELECT kind FROM inventory WHERE path=?1";

constexpr std::string_view kMissingCatalog = "missing backup catalog";
constexpr std::string_view kInventoryChanged = "backup inventory is incomplete or changed";
constexpr std::string_view kUnsupported = "unsupported backup inventory";
constexpr std::string_view kCountMismatch = "backup inventory count mismatch";
constexpr std::string_view kAbsentPresent = "backup contains an entry recorded as absent";
constexpr std::string_view kRootFileMismatch = "backup root file record mismatch";
constexpr std::string_view kMixedFormats = "mixed backup formats";
constexpr std::string_view kDirectoryMismatch = "backup directory record mismatch";
constexpr std::string_view kEscapedRoot = "backup path escaped root";
constexpr std::string_view kUnsafeProfilePath = "unsafe profile path";
constexpr std::string_view kSpecialFile = "backup contains a symlink or special file";
constexpr std::string_view kInvalidMetadataFile = "invalid backup metadata file";
constexpr std::string_view kUnowned = "unowned path in backup inventory";
constexpr std::string_view kInvalidDirectoryRecord = "invalid backup directory record";
constexpr std::string_view kFileChanged = "backup file is incomplete or changed";
constexpr std::string_view kMissingEntry = "missing backup file or directory";

std::unexpected<UpdateError> sqlite_failure(const sq::SqliteError& error) {
  return std::unexpected(err_backup_inventory(error.message));
}

struct InventoryRow {
  std::string kind;
  std::string bytes;
  std::string hash;
};

// The row of `path`; a missing row is none.
std::expected<std::optional<InventoryRow>, UpdateError> find_row(sq::Statement& statement,
                                                                 std::string_view path) {
  // The statement is reused for many paths, and SQLite refuses a bind on one that has been stepped
  // and not reset.
  statement.reset();
  if (auto bound = statement.bind(1, path); !bound) return sqlite_failure(bound.error());
  auto row = statement.step();
  if (!row) return sqlite_failure(row.error());
  if (!*row) return std::optional<InventoryRow>{};
  return std::optional<InventoryRow>(
      InventoryRow{statement.column_text(0), statement.column_text(1), statement.column_text(2)});
}

std::expected<std::int64_t, UpdateError> single_integer(sq::Connection& connection,
                                                        std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return sqlite_failure(statement.error());
  auto row = statement->step();
  if (!row) return sqlite_failure(row.error());
  if (!*row) return std::unexpected(err_backup_inventory("query returned no rows"));
  return statement->column_int64(0);
}

// An unsigned decimal, a leading plus sign allowed.
std::optional<std::uint64_t> parse_row_size(std::string_view text) {
  // '+42' gives 42, while '+' alone becomes empty and is refused. Leading zeros pass, so '007' is
  // 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value, 18446744073709551615, has 20 digits: a longer text is refused at
  // once, and one of 20 digits may still overflow below.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For 18446744073709551616 the product 18446744073709551610 still fits and adding the last 6
    // overflows, so the result is none instead of a wrap to 0.
    if (__builtin_mul_overflow(value, 10U, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Steps 1 to 6: the database is the catalog's, and each entry's row fits.
std::expected<std::uint64_t, UpdateError> check_catalog_and_entries(
    const fs::path& folder, const ProfileSnapshot& snapshot, sq::Connection& connection) {
  auto application_id = single_integer(connection, "PRAGMA application_id");
  if (!application_id) return std::unexpected(application_id.error());
  auto user_version = single_integer(connection, "PRAGMA user_version");
  if (!user_version) return std::unexpected(user_version.error());
  if (*application_id != kBackupApplicationId || *user_version != 1) return refuse_metadata(kUnsupported);
  auto count = single_integer(connection, kCountRows);
  if (!count) return std::unexpected(count.error());
  // The sign is tested before the cast, as a negative count would turn into a huge unsigned
  // number. snapshot.catalog is used unchecked, so the caller must have refused a snapshot without
  // one, as verify_backup_inventory does.
  if (*count < 0 || static_cast<std::uint64_t>(*count) != snapshot.catalog->records) {
    return refuse_metadata(kCountMismatch);
  }
  auto row_statement = connection.prepare(kSelectRow);
  if (!row_statement) return sqlite_failure(row_statement.error());
  auto kind_statement = connection.prepare(kSelectKind);
  if (!kind_statement) return sqlite_failure(kind_statement.error());
  for (const auto& [name, entry] : snapshot.entries) {
    // An entry without a value records an absence, so the name must not exist in the backup. lstat
    // also finds a dangling link, and a failure other than ENOENT does not prove absence, so it is
    // returned as an error.
    if (!entry) {
      struct stat st {};
      if (::lstat((folder / name).c_str(), &st) == 0) return refuse_metadata(kAbsentPresent);
      if (errno != ENOENT) return std::unexpected(UpdateError::io_errno(errno));
      continue;
    }
    // A root file's size must match its row as text, so '+5' for 5 bytes is refused here although
    // parse_row_size would take it in the walk. The file on disk is not looked at until that walk.
    if (const auto* file = std::get_if<SnapshotFileEntry>(&*entry)) {
      auto row = find_row(*row_statement, name);
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(err_backup_inventory("query returned no rows"));
      if ((*row)->kind != "file" || (*row)->bytes != std::to_string(file->bytes) ||
          (*row)->hash != file->sha256) {
        return refuse_metadata(kRootFileMismatch);
      }
    } else if (std::holds_alternative<SnapshotDirectory>(*entry)) {
      return refuse_metadata(kMixedFormats);
    } else {
      kind_statement->reset();
      if (auto bound = kind_statement->bind(1, name); !bound) return sqlite_failure(bound.error());
      auto row = kind_statement->step();
      if (!row) return sqlite_failure(row.error());
      if (!*row || kind_statement->column_text(0) != "directory") return refuse_metadata(kDirectoryMismatch);
    }
  }
  return static_cast<std::uint64_t>(*count);
}

// One visited entry of the walk (steps 8.2 to 8.7); sets `descend` for a folder.
std::expected<bool, UpdateError> check_walked_entry(const fs::path& path, const std::string& relative,
                                                    const ProfileSnapshot& snapshot,
                                                    sq::Statement& statement, bool& descend) {
  descend = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  // lstat does not follow links, so a link is refused here even when it points to a regular file
  // or folder.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return refuse_metadata(kSpecialFile);
  // The whole relative path is compared, so a file of the same name deeper in the tree still needs
  // a row. Returning false keeps the metadata out of the number that is later compared with the
  // row count.
  if (relative == kSnapshotName || relative == kBackupInventoryName) {
    if (S_ISDIR(st.st_mode)) return refuse_metadata(kInvalidMetadataFile);
    return false;  // the backup's own metadata: not counted
  }
  if (!is_owned_backup_path(relative, snapshot)) return refuse_metadata(kUnowned);
  auto row = find_row(statement, relative);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(err_extra_backup_entry());
  if (S_ISDIR(st.st_mode)) {
    if ((*row)->kind != "directory" || (*row)->bytes != "0" || !(*row)->hash.empty()) {
      return refuse_metadata(kInvalidDirectoryRecord);
    }
    descend = true;
    return true;
  }
  // The size is compared before hashing, so a truncated file is refused without being read.
  const std::optional<std::uint64_t> size = parse_row_size((*row)->bytes);
  if ((*row)->kind != "file" || !size || *size != static_cast<std::uint64_t>(st.st_size) ||
      !is_sha256_hex((*row)->hash)) {
    return refuse_metadata(kFileChanged);
  }
  auto digest = hash_regular_file(path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != (*row)->hash) return refuse_metadata(kFileChanged);
  return true;
}

}  // namespace backup_inventory_texts

namespace bit = backup_inventory_texts;

std::expected<common::sqlite::Connection, UpdateError> create_backup_inventory(
    const std::filesystem::path& path) {
  // O_EXCL makes this fail when the path exists, and 0600 limits access to the owner from the
  // start. SQLite accepts an empty file as a new database, so create can be off for the open that
  // follows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(UpdateError::io_errno(errno));
  ::close(fd);
  common::sqlite::OpenOptions options;
  options.create = false;
  auto connection = common::sqlite::Connection::open(path, options);
  if (!connection) return bit::sqlite_failure(connection.error());
  if (auto ok = connection->execute(bit::kCreateBatch); !ok) return bit::sqlite_failure(ok.error());
  return std::move(*connection);
}

std::expected<void, UpdateError> insert_inventory_row(common::sqlite::Connection& connection,
                                                      std::string_view path, std::string_view kind,
                                                      std::uint64_t size, std::string_view hash) {
  auto statement = connection.cached(bit::kInsertRow);
  if (!statement) return bit::sqlite_failure(statement.error());
  // Plain decimal is the form check_catalog_and_entries compares root files with. The string is a
  // named local so that the view bound below stays valid until run has finished.
  const std::string size_text = std::to_string(size);
  if (auto ok = statement->bind_all(path, kind, std::string_view(size_text), hash); !ok) {
    return bit::sqlite_failure(ok.error());
  }
  // A path already in the table breaks the primary key and comes back as an error, unlike in
  // insert_inventory_ancestor, which passes over it.
  if (auto ok = statement->run(); !ok) return bit::sqlite_failure(ok.error());
  return {};
}

std::expected<void, UpdateError> insert_inventory_ancestor(common::sqlite::Connection& connection,
                                                           std::string_view path) {
  auto statement = connection.cached(bit::kInsertAncestor);
  if (!statement) return bit::sqlite_failure(statement.error());
  if (auto ok = statement->bind(1, path); !ok) return bit::sqlite_failure(ok.error());
  if (auto ok = statement->run(); !ok) return bit::sqlite_failure(ok.error());
  return {};
}

std::expected<std::uint64_t, UpdateError> finish_backup_inventory(
    common::sqlite::Connection& connection) {
  // Committing first makes the count describe stored rows, and closing comes last because the
  // count needs the connection. Verification compares the same count with the catalog's records
  // field.
  if (auto ok = connection.execute("COMMIT;"); !ok) return bit::sqlite_failure(ok.error());
  auto count = bit::single_integer(connection, bit::kCountRows);
  if (!count) return std::unexpected(count.error());
  if (auto ok = connection.close(); !ok) return bit::sqlite_failure(ok.error());
  return static_cast<std::uint64_t>(*count);
}

std::expected<std::string, UpdateError> inventory_relative_path(const std::filesystem::path& root,
                                                                const std::filesystem::path& path) {
  // Comparing part by part and not as text keeps root /a/b from claiming /a/bc/x. For /a/b/c/d the
  // loop stops at c and the result is c/d; a path equal to the root gives an empty string.
  auto root_at = root.begin();
  auto path_at = path.begin();
  for (; root_at != root.end(); ++root_at, ++path_at) {
    // A root of /a/b/ ends in an empty part, and by then path_at has already stepped past b; going
    // back one cancels the loop's own step.
    if (root_at->empty()) {
      --path_at;  // a trailing separator of the root adds nothing
      continue;
    }
    if (path_at == path.end() || *root_at != *path_at) return refuse_metadata(bit::kEscapedRoot);
  }
  std::string relative;
  for (; path_at != path.end(); ++path_at) {
    const std::string name = path_at->string();
    // Refuses parts that would make the joined key ambiguous, such as '..' or a name holding a
    // separator; a backslash counts as one too.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        !common::text::is_valid_utf8(name)) {
      return refuse_metadata(bit::kUnsafeProfilePath);
    }
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  return relative;
}

bool is_owned_backup_path(std::string_view path, const ProfileSnapshot& snapshot) {
  // With a file entry a/b and an indexed directory c, the path a is owned as a parent, a/b as
  // itself and c/x/y as content. a/bc and cd are not, because the character after the shared
  // prefix must be '/'. The size comparisons come first to keep that index in range. Absent
  // entries own nothing.
  for (const auto& [name, entry] : snapshot.entries) {
    if (!entry) continue;
    if (path == name) return true;
    if (name.size() > path.size() && name.starts_with(path) && name[path.size()] == '/') return true;
    if (std::holds_alternative<SnapshotIndexedDirectory>(*entry) && path.size() > name.size() &&
        path.starts_with(name) && path[name.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::expected<void, UpdateError> verify_backup_inventory(const std::filesystem::path& backup_folder,
                                                         const ProfileSnapshot& snapshot) {
  namespace fs = std::filesystem;
  if (!snapshot.catalog) return refuse_metadata(bit::kMissingCatalog);
  const Catalog& catalog = *snapshot.catalog;
  const fs::path database = backup_folder / kBackupInventoryName;
  struct stat st {};
  if (::lstat(database.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!S_ISREG(st.st_mode) || !is_sha256_hex(catalog.sha256) ||
      static_cast<std::uint64_t>(st.st_size) != catalog.bytes) {
    return refuse_metadata(bit::kInventoryChanged);
  }
  // The database is hashed before SQLite opens it, so a changed file is refused before its
  // contents are interpreted.
  auto digest = hash_regular_file(database);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != catalog.sha256) return refuse_metadata(bit::kInventoryChanged);

  // The writer lock is held; NOFOLLOW keeps a link swapped in from being opened.
  common::sqlite::OpenOptions options;
  options.create = false;
  options.read_only = true;
  auto connection = common::sqlite::Connection::open(database, options);
  if (!connection) return bit::sqlite_failure(connection.error());
  if (auto ok = connection->execute(bit::kReadBatch); !ok) return bit::sqlite_failure(ok.error());
  auto rows = bit::check_catalog_and_entries(backup_folder, snapshot, *connection);
  if (!rows) return std::unexpected(rows.error());

  auto statement = connection->prepare(bit::kSelectRow);
  if (!statement) return bit::sqlite_failure(statement.error());
  std::uint64_t visited = 0;
  std::vector<fs::directory_iterator> stack;
  std::error_code ec;
  stack.emplace_back(backup_folder, ec);
  if (ec) return std::unexpected(UpdateError::io(ec));
  while (!stack.empty()) {
    fs::directory_iterator& listing = stack.back();
    // An exhausted iterator equals a default one. Popping it returns to the parent folder's
    // listing, which goes on where it stopped.
    if (listing == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // The path is copied and the iterator advanced before a subfolder is pushed, because
    // emplace_back may move the vector's storage and leave listing dangling.
    const fs::path path = listing->path();
    listing.increment(ec);
    if (ec) return std::unexpected(UpdateError::io(ec));
    auto relative = inventory_relative_path(backup_folder, path);
    if (!relative) return std::unexpected(relative.error());
    bool descend = false;
    auto counted = bit::check_walked_entry(path, *relative, snapshot, *statement, descend);
    if (!counted) return std::unexpected(counted.error());
    if (*counted) ++visited;
    if (descend) {
      stack.emplace_back(path, ec);
      if (ec) return std::unexpected(UpdateError::io(ec));
    }
  }
  // Each counted path had a row of its own, so equal numbers mean that no row lacks its file or
  // folder. With 5 rows and 4 visited, one recorded entry is missing from disk.
  if (visited != *rows) return refuse_metadata(bit::kMissingEntry);
  return {};
}

}  // namespace brackmoor::updates
