// The failing VFS: a thin layer over the default VFS whose files forward
// every method to the real file and fail writes or syncs when told to.
#include "common/sqlite/tests/support/failing_vfs.h"

#include <sqlite3.h>

#include <cstddef>
#include <new>
#include <stdexcept>

namespace brackmoor::common::sqlite::testing {

// Stands between SQLite and the default VFS. SQLite finds the Shim again through pAppData on VFS
// calls and through the File header on file calls; the methods then forward to the real object.
// open() writes that header and remembers the open flags, which write() later reads to recognise a
// write-ahead log. Only write() and sync() consult fails(), which shares the owner's atomic fault
// and counter, so a test can change the fault while files are open. The owner must outlive every
// open file, as each one points back to the Shim.
struct FailingVfs::Shim {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  FailingVfs* owner = nullptr;

  // One open file: our header, then the real VFS's file right behind it.
  struct File {
    // Must stay the first member: SQLite hands back a sqlite3_file pointer that file_of() casts
    // straight to File.
    sqlite3_file base;
    Shim* shim;
    // The flags given to open(), kept because xWrite is not told what kind of file it writes to.
    int flags;
  };
  // Rounds the header size up to the strictest fundamental alignment, so the real VFS's file
  // behind it is properly aligned. With 8-byte pointers and 16-byte alignment, File takes 24 bytes
  // and (24 + 15) / 16 * 16 gives 32.
  static constexpr std::size_t kRealOffset =
      (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

  static File* file_of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  }
  static Shim* shim_of(sqlite3_vfs* vfs) { return static_cast<Shim*>(vfs->pAppData); }

  // Whether this call fails, counting it when it does.
  bool fails(VfsFault fault) {
    // A call that does not match the armed fault leaves the counter alone, so failures() counts
    // only operations that were really refused.
    if (owner->fault_.load() != fault) return false;
    owner->failures_.fetch_add(1);
    return true;
  }

  // --- the file's methods ---
  static int close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  }
  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xRead(real, buffer, amount, offset);
  }
  static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    File* ours = file_of(file);
    // The flag test comes first so that writes to other files neither fail nor count. A refused
    // write returns before the real file is touched, so none of its bytes reach the log.
    if ((ours->flags & SQLITE_OPEN_WAL) != 0 && ours->shim->fails(VfsFault::WalWrite)) return SQLITE_IOERR_WRITE;
    sqlite3_file* real = real_of(file);
    return real->pMethods->xWrite(real, buffer, amount, offset);
  }
  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xTruncate(real, size);
  }
  static int sync(sqlite3_file* file, int flags) {
    // Applies to every file whatever its flags, so database, journal and log syncs all fail; the
    // real sync is not attempted.
    if (file_of(file)->shim->fails(VfsFault::Sync)) return SQLITE_IOERR_FSYNC;
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSync(real, flags);
  }
  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileSize(real, size);
  }
  static int lock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xLock(real, level);
  }
  static int unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnlock(real, level);
  }
  static int check_reserved_lock(sqlite3_file* file, int* reserved) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xCheckReservedLock(real, reserved);
  }
  static int file_control(sqlite3_file* file, int op, void* argument) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileControl(real, op, argument);
  }
  static int sector_size(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSectorSize(real);
  }
  static int device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xDeviceCharacteristics(real);
  }
  static int shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    sqlite3_file* real = real_of(file);
    // kMethods announces version 3 for every file, so SQLite may call this even when the real
    // file's table is older. The shared-memory methods exist only from version 2; without the
    // check the call would read past the end of a version 1 table.
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return real->pMethods->xShmMap(real, region, size, extend, memory);
  }
  static int shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    sqlite3_file* real = real_of(file);
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return real->pMethods->xShmLock(real, offset, count, flags);
  }
  static void shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    // A barrier has no result to report an error through, so an older real file simply gets none.
    if (real->pMethods->iVersion >= 2) real->pMethods->xShmBarrier(real);
  }
  static int shm_unmap(sqlite3_file* file, int delete_flag) {
    sqlite3_file* real = real_of(file);
    if (real->pMethods->iVersion < 2) return SQLITE_OK;
    return real->pMethods->xShmUnmap(real, delete_flag);
  }
  static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
    sqlite3_file* real = real_of(file);
    // xFetch came with version 3. A null pointer together with SQLITE_OK tells SQLite that no
    // mapping is available, and it falls back to xRead.
    if (real->pMethods->iVersion < 3) {
      *pointer = nullptr;
      return SQLITE_OK;
    }
    return real->pMethods->xFetch(real, offset, amount, pointer);
  }
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    sqlite3_file* real = real_of(file);
    if (real->pMethods->iVersion < 3) return SQLITE_OK;
    return real->pMethods->xUnfetch(real, offset, pointer);
  }

  // The entries are positional and must follow the order of sqlite3_io_methods. Swapping two with
  // the same signature, such as lock and unlock, would still compile.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      close,
      read,
      write,
      truncate,
      sync,
      file_size,
      lock,
      unlock,
      check_reserved_lock,
      file_control,
      sector_size,
      device_characteristics,
      shm_map,
      shm_lock,
      shm_barrier,
      shm_unmap,
      fetch,
      unfetch,
  };

  // --- the VFS's methods: open wraps, the rest forwards ---
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    Shim* shim = shim_of(vfs);
    File* ours = file_of(file);
    // Cleared before the real open, so that a failed open leaves SQLite with nothing to close.
    ours->base.pMethods = nullptr;
    ours->shim = shim;
    ours->flags = flags;
    sqlite3_file* real = real_of(file);
    // The real VFS builds its file in the space behind our header. The name goes through as the
    // same pointer, because SQLite keeps URI parameters next to it and a copy would lose them.
    const int code = shim->real->xOpen(shim->real, name, real, flags, out_flags);
    // SQLite calls xClose only when pMethods is set, and the real file sets
    // its own only when it opened.
    if (real->pMethods != nullptr) ours->base.pMethods = &kMethods;
    return code;
  }
  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    // This and the methods below pass the real VFS as the first argument, not ours: its functions
    // may read their own pAppData, and ours points to a Shim.
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xDelete(real, name, sync_dir);
  }
  static int access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xAccess(real, name, flags, result);
  }
  static int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xFullPathname(real, name, size, out);
  }
  static void* dl_open(sqlite3_vfs* vfs, const char* name) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xDlOpen(real, name);
  }
  static void dl_error(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    real->xDlError(real, size, out);
  }
  // Declares a function that takes the VFS, a library handle and a symbol name, and returns a
  // pointer to a function without parameters, the shape xDlSym requires.
  static void (*dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xDlSym(real, handle, symbol);
  }
  static void dl_close(sqlite3_vfs* vfs, void* handle) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    real->xDlClose(real, handle);
  }
  static int randomness(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xRandomness(real, size, out);
  }
  static int sleep(sqlite3_vfs* vfs, int microseconds) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xSleep(real, microseconds);
  }
  static int current_time(sqlite3_vfs* vfs, double* now) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xCurrentTime(real, now);
  }
  static int last_error(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xGetLastError(real, size, out);
  }
  // Exists only from VFS version 2 on, which is why the constructor refuses an older default VFS.
  static int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
    sqlite3_vfs* real = shim_of(vfs)->real;
    return real->xCurrentTimeInt64(real, now);
  }
};

FailingVfs::FailingVfs(std::string name) : name_(std::move(name)), shim_(std::make_unique<Shim>()) {
  // A null name asks SQLite for its current default VFS.
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  // Throwing here or below skips the destructor, which is right because nothing has been
  // registered yet; the members free themselves.
  if (real == nullptr || real->iVersion < 2) throw std::runtime_error("no default SQLite VFS of version 2");
  shim_->real = real;
  shim_->owner = this;
  sqlite3_vfs& vfs = shim_->vfs;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per open file, so it has to cover our padded header and the
  // real file. With a 32-byte offset that is 32 plus the real szOsFile.
  vfs.szOsFile = static_cast<int>(Shim::kRealOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  // SQLite keeps this pointer rather than a copy, so name_ must not change while the VFS is
  // registered. The deleted copy operations also rule out moves, which keeps the string in place.
  vfs.zName = name_.c_str();
  vfs.pAppData = shim_.get();
  vfs.xOpen = Shim::open;
  vfs.xDelete = Shim::remove;
  vfs.xAccess = Shim::access;
  vfs.xFullPathname = Shim::full_pathname;
  vfs.xDlOpen = Shim::dl_open;
  vfs.xDlError = Shim::dl_error;
  vfs.xDlSym = Shim::dl_sym;
  vfs.xDlClose = Shim::dl_close;
  vfs.xRandomness = Shim::randomness;
  vfs.xSleep = Shim::sleep;
  vfs.xCurrentTime = Shim::current_time;
  vfs.xGetLastError = Shim::last_error;
  vfs.xCurrentTimeInt64 = Shim::current_time_int64;
  // The 0 leaves the default VFS as it is; only connections that ask for this name come through
  // here.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the failing VFS");
}

// Runs before the members are destroyed, so SQLite drops its pointers to the Shim and the name
// while both still exist.
FailingVfs::~FailingVfs() { sqlite3_vfs_unregister(&shim_->vfs); }

}  // namespace brackmoor::common::sqlite::testing
