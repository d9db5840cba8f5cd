// Named file mappings with the Windows meaning, on POSIX shared memory.
//
// "Local\QZname" is the shared-memory object "/QZname" (the file
// /dev/shm/QZname), mode 0600. Windows removes a mapping with its last handle
// or view; a POSIX object lives until it is unlinked. The gap is closed with
// flock on the object:
//   - every handle keeps a descriptor of the object with a shared lock on it,
//     until the handle and every view made from it are released;
//   - the creator builds the object unnamed (O_TMPFILE), sizes it, takes its
//     shared lock and only then links it under the name, so an object is never
//     found by name without a live holder's lock or fully sized;
//   - a process giving up its last handle and view tries the exclusive lock;
//     getting it means nobody else holds the object, and it unlinks it;
//   - an opener that gets the exclusive lock on an object it found by name has
//     found a leftover that nobody holds any more, and removes it first.
// What a crash leaves: the name and the object's pages stay in /dev/shm, but
// the crashed process's locks go with it. If other holders live, they go on
// using the ring, as on Windows; the last of them removes it. If none lives,
// the next open or create under that name removes the leftover and starts
// from a fresh, zeroed object, so a crash never poisons the next start.
//
// Only objects of our own effective user with mode 0600 are used: an object
// found by name is checked on its descriptor, after opening it (so a rename
// cannot swap it in between), and refused otherwise. Another user could
// otherwise make the name first and read our blocks, forge its own, or
// truncate the object under us.
//
// The creator reserves the object's memory (posix_fallocate) before linking
// it, so a /dev/shm too small for the ring fails the create with ENOSPC
// instead of a SIGBUS at the first touch, and leaves nothing behind. What
// remains: a process of our own user that truncates a live object kills the
// processes mapping it with SIGBUS at their next touch past the new end; the
// same user could as well write any byte of the ring or of our memory.
//
// The creator's set-up claim is an open-file-description lock (F_OFD_SETLK)
// on the bytes of block 0's length word, taken on the new object before it is
// linked under its name and given up when the set-up is done or the creator
// ends, however it ends. Another side that finds a ring still marked as
// being set up tries the same lock: getting it means the creator is gone.
// These locks are independent of the flock above.
//
// The two roles of a ring (consumer, producer) are open-file-description
// locks of the same kind on one byte each (byte 0 and byte 4, apart from the
// set-up claim's bytes), each held by a descriptor of its own, opened for
// the claim on the handle's object and used for nothing else: the lock goes
// with that open file description, so with the role's end, the handle's last
// close in this process, or the process, however it ends. Two claims are two
// open file descriptions, so they exclude each other within one process like
// those of two processes. The role's own descriptor matters for fork: a
// child made by fork shares its parent's open file descriptions, and one
// that holds a description on which a role is locked (a copy of its
// descriptor, or a view, which holds the description of the descriptor it was
// made from) keeps the role after its parent dies. The role's description is
// never mapped, and a fork handler closes the child's copies of the role
// descriptors, which leaves the lock to the parent alone (closing a copy
// gives up no lock while another copy is open; unlocking would have given
// it up for the parent too). A child made by vfork or clone alone, which
// runs no fork handler, keeps them until it execs (they are close-on-exec).
//
// Handles and views live in two tables behind one mutex, which grow as
// needed (the descriptor limit is the only bound); HANDLE is the address of a
// mapping entry, which never moves.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr std::size_t POSIX_PATH_SIZE = 128;
constexpr const char POSIX_SHM_DIR[] = "/dev/shm";

// One object held by this process. refs counts the handles and views on it;
// the descriptor, and with it the shared lock, goes with the last one.
struct posix_Mapping {
  int refs;
  int fd;
  // The descriptors that hold the roles claimed through this handle (-1:
  // none), by slot.
  int roleFd[2];
  std::size_t size;
  // Told apart from an earlier use of the same entry, so a role token that
  // outlives its handle never touches the entry's next mapping.
  unsigned long generation;
  char path[POSIX_PATH_SIZE];
};

// A role claimed on the descriptor of one mapping entry (in its generation).
struct posix_Role {
  posix_Mapping* mapping;
  unsigned long generation;
  unsigned slot;
};

struct posix_View {
  void* addr;
  std::size_t length;
  // Where in the object the view begins.
  std::size_t offset;
  posix_Mapping* mapping;
};

// Written and read only with its lock held, by any thread that calls a
// mapping function. Never destroyed: a reader whose endpoint was released
// from inside its own listener call gives up its view on its way out, after
// the host may already have begun to leave the process, so the table must
// outlive the exit-time destructors.
struct posix_Table {
  std::mutex lock;
  std::vector<std::unique_ptr<posix_Mapping>> mappings;
  std::vector<posix_View> views;
  // The fork handlers are registered (once, with the table).
  bool forkHandlers = false;
};
void posix_ForkPrepare();
void posix_ForkParent();
void posix_ForkChild();
posix_Table* posix_MakeTable() {
  auto* table = new posix_Table;
  table->forkHandlers = pthread_atfork(posix_ForkPrepare, posix_ForkParent, posix_ForkChild) == 0;
  return table;
}
// Made, with the fork handlers, as the library is loaded (posix_loaded
// below), before any thread of the host can call in: a fork can then never
// find the table half made, or its lock taken outside the handlers' reach,
// in a child that has no thread to finish it. A mapping call from another
// library's load-time code that comes before ours makes it then instead.
posix_Table& posix_table() {
  static posix_Table* const table = posix_MakeTable();
  return *table;
}
[[maybe_unused]] const posix_Table* const posix_loaded = &posix_table();
// Numbers the uses of the mapping entries (under the table lock).
unsigned long posix_generations = 0;

// This thread's last mapping error, as GetLastError reports it.
thread_local DWORD posix_lastError = ERROR_SUCCESS;

// Sets both the Windows code and errno, so that PlatErrorText() (strerror)
// describes the same failure.
void posix_Fail(DWORD code, int err) {
  posix_lastError = code;
  errno = err;
}

DWORD posix_CodeFromErrno(int err) {
  switch (err) {
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case EACCES:
  case EPERM:
    return ERROR_ACCESS_DENIED;
  case ENOMEM:
  case ENOSPC:
  case EMFILE:
  case ENFILE:
    return ERROR_NOT_ENOUGH_MEMORY;
  case ENAMETOOLONG:
    return ERROR_INVALID_NAME;
  default:
    return ERROR_INVALID_PARAMETER;
  }
}

void posix_FailErrno() { posix_Fail(posix_CodeFromErrno(errno), errno); }

// "Local\rest" or "Global\rest" (or a bare "rest") to "/dev/shm/rest". The
// rest must be non-empty and hold no '/' or '\': POSIX object names are one
// path component, and Windows reserves '\' in names.
bool posix_PathFromName(const char* name, char* path) {
  if (name == nullptr) return false;
  const char* rest = name;
  if (std::strncmp(name, "Local\\", 6) == 0)
    rest = name + 6;
  else if (std::strncmp(name, "Global\\", 7) == 0)
    rest = name + 7;
  const std::size_t n = strnlen(rest, 256);
  if (n == 0 || n >= 256) return false;
  if (std::strchr(rest, '/') != nullptr || std::strchr(rest, '\\') != nullptr) return false;
  if (std::strcmp(rest, ".") == 0 || std::strcmp(rest, "..") == 0) return false;
  const int len = std::snprintf(path, POSIX_PATH_SIZE, "%s/%s", POSIX_SHM_DIR, rest);
  return len > 0 && static_cast<std::size_t>(len) < POSIX_PATH_SIZE;
}

// A free entry, reused or added; null only when memory runs out.
posix_Mapping* posix_NewEntry(int fd, std::size_t size, const char* path) {
  posix_Mapping* m = nullptr;
  for (const auto& e : posix_table().mappings)
    if (e->refs == 0) {
      m = e.get();
      break;
    }
  if (m == nullptr) {
    try {
      posix_table().mappings.push_back(std::make_unique<posix_Mapping>());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    m = posix_table().mappings.back().get();
  }
  m->refs = 1;
  m->fd = fd;
  m->roleFd[0] = -1;
  m->roleFd[1] = -1;
  m->size = size;
  m->generation = ++posix_generations;
  std::snprintf(m->path, sizeof m->path, "%s", path);
  return m;
}

posix_Mapping* posix_FindEntry(HANDLE handle) {
  for (const auto& e : posix_table().mappings)
    if (e.get() == handle && e->refs > 0) return e.get();
  return nullptr;
}

// The object is ours and for us alone: a regular file of our effective user
// with mode 0600. Checked on the descriptor, so it is the object we use.
bool posix_OwnedByUs(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600;
}

int posix_OwnDescriptor(int fd);

// Drops one reference; the last one gives up the lock and, when nobody else
// holds the object, removes it.
void posix_Unref(posix_Mapping* m) {
  if (--m->refs > 0) return;
  for (int& role : m->roleFd)
    if (role >= 0) {
      close(role);
      role = -1;
    }
  // The exclusive test is made on a description of its own, after the
  // handle's is closed: the handle's description may be shared with a child
  // made by fork since (its copy of the descriptor, or its views), and a
  // lock traded on it would be the child's too, so it would pass the test
  // while the child holds the object, and leave the child an exclusive lock
  // that makes every later opener wait for it. Closed, the handle's
  // description keeps its shared lock for as long as anyone holds it. A
  // new description holds no lock: getting the exclusive one means nobody
  // holds the object, and while it is held and the object still linked, the
  // name refers to it and nobody else can unlink it. Without a descriptor
  // to spare the handle's own is traded, as before fork was considered (a
  // failed try leaves no lock, as the close would).
  struct stat st;
  const int test = posix_OwnDescriptor(m->fd);
  if (test >= 0) close(m->fd);
  const int fd = test >= 0 ? test : m->fd;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) unlink(m->path);
  close(fd);
  m->fd = -1;
}

// The set-up claim's lock on fd: F_WRLCK to take it (without waiting),
// F_UNLCK to give it up.
bool posix_SetUpLock(int fd, short type) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 8;
  lk.l_len = 4;
  return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

// A role's lock on fd: cmd F_OFD_SETLK with F_WRLCK (take it, without
// waiting) or F_UNLCK (give it up), or F_OFD_GETLK (who would stop us).
bool posix_RoleLock(int fd, unsigned slot, int cmd, short* type) {
  struct flock lk {};
  lk.l_type = *type;
  lk.l_whence = SEEK_SET;
  lk.l_start = static_cast<off_t>(slot) * 4;
  lk.l_len = 1;
  if (fcntl(fd, cmd, &lk) != 0) return false;
  *type = lk.l_type;
  return true;
}

// "/proc/self/fd/N" into self (at least 32 bytes), without the locale or
// the heap, so that a fork's child handler can use it.
void posix_SelfFdPath(int fd, char* self) {
  static const char prefix[] = "/proc/self/fd/";
  std::memcpy(self, prefix, sizeof prefix - 1);
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  char* out = self + sizeof prefix - 1;
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// A descriptor of its own on the object behind fd: a new open file
// description (not a copy of fd's), close-on-exec. -1 on failure. Safe in a
// fork's child handler (open alone).
int posix_OwnDescriptor(int fd) {
  char self[32];
  posix_SelfFdPath(fd, self);
  return open(self, O_RDWR | O_CLOEXEC);
}

// In a child made by fork: the copies of the role descriptors go, so the
// roles stay with the parent alone (see the top of this file), and each
// handle's descriptor is given a description of the child's own without a
// lock (put in the inherited one's place, so the number stays valid). The
// child's handles are its inherited endpoints', which it abandons: it holds
// no object, so the parent's last release finds it alone and removes it,
// also while the child lives on (a child that never calls the library, or
// execs, would never remove it). Closing the child's copy of the inherited
// description gives up none of the parent's lock (it stays while the
// parent's copy is open), and no lock is ever traded on a description the
// two share, so a later opener never waits on one the child left. A child's
// own release of such a handle tests for the exclusive lock as every last
// release does, and removes the object only when no holder is left.
// The child's views made before the fork become private mappings of the
// child's own (see below). A handle whose
// description cannot be renewed (no descriptor, or an exclusive lock on it
// just now) keeps the inherited one. The prepare handler holds the table's
// lock across the fork, so no call is half done in the child; the child is
// the forking thread alone, which owns the lock. Only calls that are safe
// in the child of a threaded process.
void posix_ForkPrepare() { posix_table().lock.lock(); }
void posix_ForkParent() { posix_table().lock.unlock(); }
void posix_ForkChild() {
  for (const auto& e : posix_table().mappings) {
    for (int& role : e->roleFd)
      if (role >= 0) {
        close(role);
        role = -1;
      }
    if (e->refs == 0 || e->fd < 0) continue;
    const int own = posix_OwnDescriptor(e->fd);
    if (own < 0) continue;
    (void)dup3(own, e->fd, O_CLOEXEC);
    close(own);
  }
  // Every view becomes the child's own, at the same address (as
  // PlatDetachViewPages does for a block): the rings and companions it
  // shows are its parent's, and nothing the child writes (through a loaned
  // block it still holds, a reader that was the forking thread) may reach
  // them. Pages the child has not written read the object as it is now.
  // Made from the handle's descriptor, so the view holds the child's own
  // description from now on. A view the system will not remap stays shared.
  for (const posix_View& v : posix_table().views) {
    if (v.addr == nullptr || v.mapping->fd < 0) continue;
    (void)mmap(v.addr, v.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, v.mapping->fd,
               static_cast<off_t>(v.offset));
  }
  // Until this handler dropped them, the child's copies of the inherited
  // descriptions held the parent's shared lock: a last release the parent
  // made meanwhile (fork has returned there) found the object held and left
  // it linked. Now that the child holds none of it, the exclusive test of a
  // last release is made here too; whichever of the two finds nobody
  // removes the object (both tests fail only while a holder lives, whose
  // own release then removes it).
  for (const auto& e : posix_table().mappings) {
    if (e->refs == 0 || e->fd < 0) continue;
    const int test = posix_OwnDescriptor(e->fd);
    if (test < 0) continue;
    struct stat st;
    if (flock(test, LOCK_EX | LOCK_NB) == 0 && fstat(test, &st) == 0 && st.st_nlink > 0)
      unlink(e->path);
    close(test);
  }
  posix_table().lock.unlock();
}

enum class posix_Open { Found, Missing, Failed };

// The bound on an opener's wait for an exclusive holder to let go.
constexpr long POSIX_SHARED_LOCK_WAIT_MS = 2000;

// Takes the shared lock on f, waiting up to ms milliseconds by the clock for
// an exclusive holder to let go (tried every millisecond). False with errno
// set (EWOULDBLOCK: still held at the bound).
bool posix_SharedLockWithin(int f, long ms) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(f, LOCK_SH | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (waited >= ms) {
      errno = EWOULDBLOCK;
      return false;
    }
    const timespec step{0, 1000000L};
    nanosleep(&step, nullptr);
  }
}

// Opens the object behind path with a shared lock held, removing a leftover
// that no process holds any more. Found: *fd and *size are set.
posix_Open posix_OpenLocked(const char* path, int* fd, std::size_t* size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int f = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (f < 0) {
      if (errno == ENOENT) return posix_Open::Missing;
      posix_FailErrno();
      return posix_Open::Failed;
    }
    struct stat st;
    // Before any lock or use: an object of another user, or one others may
    // open, is refused (never removed: it is not ours).
    if (fstat(f, &st) != 0 || !posix_OwnedByUs(st)) {
      close(f);
      posix_Fail(ERROR_ACCESS_DENIED, EPERM);
      return posix_Open::Failed;
    }
    if (flock(f, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: the remains of processes that ended without
      // releasing it. Still linked under the name while we hold this lock.
      if (fstat(f, &st) == 0 && st.st_nlink > 0) unlink(path);
      close(f);
      continue;
    }
    // Someone holds the exclusive lock, which is held only for a moment
    // (while removing the object), so this wait is short; but the holder
    // may be stopped or in trouble, or not one of ours, and the wait ends at
    // a bound all the same, failing the open (EBUSY) rather than hanging.
    if (!posix_SharedLockWithin(f, POSIX_SHARED_LOCK_WAIT_MS) || fstat(f, &st) != 0) {
      if (errno == EWOULDBLOCK)
        posix_Fail(ERROR_BUSY, EBUSY);
      else
        posix_FailErrno();
      close(f);
      return posix_Open::Failed;
    }
    if (st.st_nlink == 0) {
      // Removed while we waited for the lock; the name may hold a newer one.
      close(f);
      continue;
    }
    *fd = f;
    *size = static_cast<std::size_t>(st.st_size);
    return posix_Open::Found;
  }
  posix_Fail(ERROR_ACCESS_DENIED, EBUSY);
  return posix_Open::Failed;
}

// Keeps fd in a new entry. On failure (no memory) the descriptor is closed,
// and an object this process just linked (linked) is removed first, so a
// failed create leaves nothing behind.
HANDLE posix_Register(int fd, std::size_t size, const char* path, bool linked) {
  std::lock_guard<std::mutex> lock(posix_table().lock);
  posix_Mapping* m = posix_NewEntry(fd, size, path);
  if (m == nullptr) {
    struct stat st;
    if (linked && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0)
      unlink(path);
    close(fd);
    posix_Fail(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
    return nullptr;
  }
  return m;
}

} // namespace

HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect,
                          DWORD sizeHigh, DWORD sizeLow, const char* name) {
  (void)attributes; // access comes from the mode, 0600
  posix_lastError = ERROR_SUCCESS;
  char path[POSIX_PATH_SIZE];
  if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE) {
    posix_Fail(ERROR_INVALID_PARAMETER, EINVAL);
    return nullptr;
  }
  if (!posix_PathFromName(name, path)) {
    posix_Fail(ERROR_INVALID_NAME, EINVAL);
    return nullptr;
  }
  const std::size_t size = (static_cast<std::size_t>(sizeHigh) << 32) | sizeLow;
  if (size == 0) {
    posix_Fail(ERROR_INVALID_PARAMETER, EINVAL);
    return nullptr;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    std::size_t found = 0;
    const posix_Open opened = posix_OpenLocked(path, &fd, &found);
    if (opened == posix_Open::Failed) return nullptr;
    if (opened == posix_Open::Found) {
      HANDLE h = posix_Register(fd, found, path, false);
      if (h != nullptr) posix_Fail(ERROR_ALREADY_EXISTS, EEXIST);
      return h;
    }
    fd = open(POSIX_SHM_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      posix_FailErrno();
      return nullptr;
    }
    // The umask may have taken bits away, never added them; set the mode
    // exactly.
    // posix_fallocate reserves the pages now: a /dev/shm that cannot hold
    // the object fails here (ENOSPC) rather than with SIGBUS at a first touch,
    // and the object, never linked, goes with the descriptor.
    int rc = 0;
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (rc = posix_fallocate(fd, 0, static_cast<off_t>(size))) != 0 || flock(fd, LOCK_SH) != 0 ||
        !posix_SetUpLock(fd, F_WRLCK)) {
      if (rc != 0) errno = rc;
      posix_FailErrno();
      close(fd);
      return nullptr;
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
      return posix_Register(fd, size, path, true);
    }
    const int err = errno;
    close(fd);
    if (err != EEXIST) {
      posix_Fail(posix_CodeFromErrno(err), err);
      return nullptr;
    }
    // Someone else created it between our look and our link: take theirs.
  }
  posix_Fail(ERROR_ACCESS_DENIED, EBUSY);
  return nullptr;
}

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name) {
  (void)access;
  (void)inherit;
  posix_lastError = ERROR_SUCCESS;
  char path[POSIX_PATH_SIZE];
  if (!posix_PathFromName(name, path)) {
    posix_Fail(ERROR_INVALID_NAME, EINVAL);
    return nullptr;
  }
  int fd = -1;
  std::size_t size = 0;
  switch (posix_OpenLocked(path, &fd, &size)) {
  case posix_Open::Found:
    return posix_Register(fd, size, path, false);
  case posix_Open::Missing:
    posix_Fail(ERROR_FILE_NOT_FOUND, ENOENT);
    return nullptr;
  case posix_Open::Failed:
    break;
  }
  return nullptr;
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytes) {
  (void)access;
  posix_lastError = ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  posix_Mapping* m = posix_FindEntry(mapping);
  if (m == nullptr) {
    posix_Fail(ERROR_INVALID_HANDLE, EBADF);
    return nullptr;
  }
  const std::size_t offset = (static_cast<std::size_t>(offsetHigh) << 32) | offsetLow;
  if (offset % static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) != 0 || offset > m->size) {
    posix_Fail(ERROR_INVALID_PARAMETER, EINVAL);
    return nullptr;
  }
  if (bytes == 0) bytes = m->size - offset;
  // mmap would accept a view past the object's end and the first touch there
  // would raise SIGBUS; Windows refuses such a view, and so do we.
  if (bytes == 0 || bytes > m->size - offset) {
    posix_Fail(ERROR_ACCESS_DENIED, EACCES);
    return nullptr;
  }
  posix_View* slot = nullptr;
  for (posix_View& v : posix_table().views) {
    if (v.addr == nullptr) {
      slot = &v;
      break;
    }
  }
  if (slot == nullptr) {
    try {
      posix_table().views.push_back(posix_View{});
    } catch (const std::bad_alloc&) {
      posix_Fail(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
      return nullptr;
    }
    slot = &posix_table().views.back();
  }
  void* addr =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, static_cast<off_t>(offset));
  if (addr == MAP_FAILED) {
    posix_FailErrno();
    return nullptr;
  }
  slot->addr = addr;
  slot->length = bytes;
  slot->offset = offset;
  slot->mapping = m;
  ++m->refs;
  return addr;
}

BOOL UnmapViewOfFile(const void* view) {
  posix_lastError = ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  for (posix_View& v : posix_table().views) {
    if (view != nullptr && v.addr == view) {
      munmap(v.addr, v.length);
      posix_Unref(v.mapping);
      v = posix_View{};
      return TRUE;
    }
  }
  posix_Fail(ERROR_INVALID_PARAMETER, EINVAL);
  return FALSE;
}

std::size_t PlatViewSize(const void* view, std::size_t* unit) {
  *unit = 1;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  for (const posix_View& v : posix_table().views)
    if (view != nullptr && v.addr == view) return v.length;
  return 0;
}

BOOL PlatDetachViewPages(void* view, std::size_t offset, std::size_t length) {
  std::lock_guard<std::mutex> lock(posix_table().lock);
  for (const posix_View& v : posix_table().views) {
    if (view == nullptr || v.addr != view) continue;
    if (length == 0 || offset > v.length || length > v.length - offset) return FALSE;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t first = offset / page * page;
    std::size_t end = (offset + length + page - 1) / page * page;
    if (end > v.length) end = v.length;
    // The kernel swaps the pages in one step under the process's
    // address-space lock: a write made at the same moment lands either
    // before (in the object) or after (in the private copy), never in a hole.
    // Pages of a private mapping that nobody has written yet read the
    // object's bytes; the first write copies the page.
    void* at = static_cast<unsigned char*>(v.addr) + first;
    void* got = mmap(at, end - first, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                     v.mapping->fd, static_cast<off_t>(v.offset + first));
    return got == at ? TRUE : FALSE;
  }
  return FALSE;
}

BOOL CloseHandle(HANDLE handle) {
  posix_lastError = ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  posix_Mapping* m = posix_FindEntry(handle);
  if (m == nullptr) {
    posix_Fail(ERROR_INVALID_HANDLE, EBADF);
    return FALSE;
  }
  posix_Unref(m);
  return TRUE;
}

BOOL PlatClaimMappingSetUp(HANDLE mapping, const char* name) {
  (void)name;
  // A creator's ask before its create: the create takes the lock itself, on
  // the new object before it is linked under its name.
  if (mapping == nullptr) return TRUE;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  posix_Mapping* m = posix_FindEntry(mapping);
  return m != nullptr && posix_SetUpLock(m->fd, F_WRLCK) ? TRUE : FALSE;
}

void PlatEndMappingSetUp(HANDLE mapping, const char* name) {
  (void)name;
  if (mapping == nullptr) return;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  posix_Mapping* m = posix_FindEntry(mapping);
  if (m != nullptr) posix_SetUpLock(m->fd, F_UNLCK);
}

void* PlatClaimMappingRole(HANDLE mapping, const char* roleName, unsigned slot) {
  (void)roleName;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  posix_Mapping* m = posix_FindEntry(mapping);
  if (m == nullptr || slot > 1 || m->roleFd[slot] >= 0) return nullptr;
  // Without the fork handlers a child made by fork would keep the role.
  if (!posix_table().forkHandlers) return nullptr;
  const int fd = posix_OwnDescriptor(m->fd);
  if (fd < 0) return nullptr;
  short type = F_WRLCK;
  auto* role = new (std::nothrow) posix_Role{m, m->generation, slot};
  if (role == nullptr || !posix_RoleLock(fd, slot, F_OFD_SETLK, &type)) {
    // The lock, if taken, goes with the descriptor: nothing else holds it.
    close(fd);
    delete role;
    return nullptr;
  }
  m->roleFd[slot] = fd;
  return role;
}

void PlatEndMappingRole(void* role) {
  if (role == nullptr) return;
  auto* r = static_cast<posix_Role*>(role);
  {
    std::lock_guard<std::mutex> lock(posix_table().lock);
    // Closed already (the handle's last close, or a fork's child): the lock
    // went with the descriptor. The close gives up the lock: the role's
    // description has no other descriptor or view in this process.
    posix_Mapping* m = r->mapping;
    if (m->refs > 0 && m->generation == r->generation && m->roleFd[r->slot] >= 0) {
      close(m->roleFd[r->slot]);
      m->roleFd[r->slot] = -1;
    }
  }
  delete r;
}

BOOL PlatMappingRoleHeld(HANDLE mapping, const char* roleName, unsigned slot) {
  (void)roleName;
  std::lock_guard<std::mutex> lock(posix_table().lock);
  posix_Mapping* m = posix_FindEntry(mapping);
  short type = F_WRLCK;
  if (m == nullptr || slot > 1 || !posix_RoleLock(m->fd, slot, F_OFD_GETLK, &type)) return FALSE;
  return type != F_UNLCK ? TRUE : FALSE;
}

DWORD GetLastError() { return posix_lastError; }

void Sleep(DWORD milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
