// The compiled databases, and the services texts, held once per process.
//
// This file is all the process-wide state of the primitives but the
// defaults (servent_defaults.cc), which are constant. A state that opens a
// compiled database does not read or map the file: it takes a reference to
// an image that the process keeps, and drops it when it closes. So it does
// with a services text (a regular file up to kMaxTextImage bytes), whose
// image is its bytes split into entries once by the text reader (the
// text-image cursor, servent_textimage.cc, splits it and hands it here);
// the state copies each entry it fills, so the close lets it go.
//
// What is kept. Slot 0 belongs to the default locations; slots 1 to
// kSlots - 1 to databases that callers chose by path (the first paths seen,
// then each slot in turn gives way). A slot holds one image:
// the reader over the database's bytes (the store, shared by images of the
// same file), the identity (device, inode, size, mtime, ctime) of the files
// under which it was found valid, and for the defaults the verdict of the
// freshness rule (servent_source.h). An image is never changed once published;
// a change of the files makes a new one, and an old image lives as long as some
// state still references it.
//
// What each open checks. Defaults: one stat of the services file, compared
// with the one under which the database was judged current, and when there
// is no services file, a stat of the database file too (it alone answers,
// so a rebuilt or removed one must show); when the text form is in use, a
// stat of the database file (a new one may have been built), and of the
// services file too when a stale database is there (not for the module,
// whose `files` answers from the services file: _servent_image_database).
// The text answers right until a database is taken up, so while there is
// a services file the database file is looked at once per 10 ms
// (kDatabaseRecheckMs), not by every open; an open that then finds the
// services file gone looks at once (`look_now`).
// Anything changed makes the opening thread look again: open the database,
// read it unless its identity is that of the store already held, apply the
// rule (_servent_source_current, which reads the services file for its
// digest only when the stat differs from the identity the database
// records, or is one that a later write could repeat). So
// the rule runs once per change of the services file, and the first lookup
// of a process reads the database alone. A chosen path: one stat of it,
// compared with the file read. The defaults' services text, when it is the
// form in use, is kept as a chosen path's text is, under its path.
//
// A text changed within the span of its change time's stamp (the clock
// tick its file system stamps changes with, or a second or two where it
// keeps whole seconds: servent_source.h) is read for the state that opens
// it but not kept: a second change in that span, of the same size, would
// leave the stat as it was. So is a verdict of current that rests on the
// digest of such a text's bytes.
//
// The bytes. Of a database the image's reader has read its header block
// alone; it reads each other block the first time a probe of this process
// needs it, checks it, and keeps it for every state that shares the image
// (cdbr.cc), so that the process's memory grows with the blocks it has
// touched, not with the file. It is never mapped; the reader's descriptor
// is proven to name the file in each call before it is read. A reader that
// finds a block damaged, or the file no longer the one it opened, answers no
// more: the defaults then judge the file again at the next call, and a damaged
// one that has not changed since is not used (the text answers), until it
// changes.
//
// Threads. Each thread keeps, per slot, a view of the slot's image: an
// image of its own that references the slot's and shares its store. While
// the slot's epoch is the one the view was made at, a state takes and drops
// its reference on the view, so that a lookup writes no cache line that
// other threads' lookups write: it only reads the epoch. A thread's views
// are dropped when it exits, or replaced when it next finds the epoch
// moved on; so an old image may outlive its last state by as long.
// Otherwise, and to make a view, taking a reference never waits for another
// thread: a reader registers in one of the slot's two counters of readers
// in flight (again, should a publisher have turned them meanwhile), loads
// the image pointer, counts its reference and leaves. A thread that
// publishes a new image swaps the pointer, turns readers to the other
// counter, and waits (with no lock held) until the first is empty before it
// drops the slot's reference to the old image. Only one thread publishes
// into a slot at a time, and only over the epoch it looked at; another that
// finds it busy or moved on uses the image it has made for its own state
// and leaves publishing to the next call. Loading a file is done by the
// thread that needs it, outside any critical section. No lock is ever held
// across a system call, and none is held while a process forks; the child
// resets the counters of threads it does not have (pthread_atfork).

#include "net/servent_image.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cdb/cdbr_image.h"
#include "cdbr.h"
#include "net/servent_record.h"
#include "net/servent_source.h"
#include "net/servent_text.h"
#include "support/io.h"

using servdb::support::retry_eintr;

namespace {

constexpr int kSlots = 16;

template <typename T>
T load(const T *p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T>
void store(T *p, T v) {
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

// What a stat said of a file: absent, unreadable, or there with its
// identity, enough to tell a change, a replacement or a removal.
struct Key {
  enum State { kAbsent, kPresent, kUnreadable } state;
  struct servent_source id;
};

Key key_of(const struct stat &st) {
  return {Key::kPresent, servdb::source_of(st)};
}

Key missing(int error) {
  Key k{};
  k.state =
      error == ENOENT || error == ENOTDIR ? Key::kAbsent : Key::kUnreadable;
  return k;
}

bool same(const Key &a, const Key &b) {
  if (a.state != b.state) return false;
  return a.state != Key::kPresent || servdb::same_file(a.id, b.id);
}

// stat of `path`; `*st` is filled when the file is there.
Key stat_key(const char *path, struct stat *st) {
  if (stat(path, st) != 0) return missing(errno);
  return key_of(*st);
}

// The reader over one database file.
struct Store {
  long refs;
  struct cdbr *cdb;
  Key file;  // the file as it was when opened
};

void store_release(Store *s) {
  if (s == nullptr || __atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) != 0)
    return;
  _cdbr_close(s->cdb);
  free(s);
}

// The regular file open on `fd`, with `*st` its fstat, read whole into
// memory of its own followed by `pad` zero bytes; `*st` is then the stat it
// was read under. Null with errno set: EINVAL when it is not a regular file
// of at most `limit` bytes, the read's errno, or ENOMEM.
void *read_stable(int fd, struct stat *st, uint64_t limit, size_t pad) {
  // A file that changes while it is read is read again: three tries, then
  // EAGAIN.
  for (int tries = 0;; ++tries) {
    if (!S_ISREG(st->st_mode) || st->st_size < 0 ||
        uint64_t(st->st_size) > limit) {
      errno = EINVAL;
      return nullptr;
    }
    size_t size = size_t(st->st_size);
    void *bytes = malloc(size + pad != 0 ? size + pad : 1);
    if (bytes == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    memset(static_cast<char *>(bytes) + size, 0, pad);
    bool whole = servdb::support::read_whole(fd, bytes, size);
    int saved = whole ? 0 : errno;
    struct stat after;
    if (fstat(fd, &after) != 0) {
      saved = errno;
      free(bytes);
      errno = saved;
      return nullptr;
    }
    if (same(key_of(after), key_of(*st)) && whole) return bytes;
    free(bytes);
    *st = after;
    if (tries == 2) {
      errno = whole ? EAGAIN : saved;
      return nullptr;
    }
  }
}

// A reader over the database open on `fd`, opened from `path`, with `*st`
// its fstat: its header block read and checked. The reader takes `fd` over
// when this succeeds. Null with errno set when it is not a valid database
// (EINVAL), cannot be read, or memory is out (ENOMEM).
Store *load_store(const char *path, int fd, const struct stat *st) {
  Store *s = static_cast<Store *>(malloc(sizeof(Store)));
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  struct cdbr *cdb = _cdbr_open_fd(path, fd, st, servdb::record::kKeyTest);
  if (cdb == nullptr) {
    int saved = errno;
    free(s);
    errno = saved;
    return nullptr;
  }
  *s = {1, cdb, key_of(*st)};
  return s;
}

// Whether the store's reader has found nothing wrong since its open.
bool sound(const Store *s) {
  return _cdbr_fault(s->cdb, nullptr) == servdb::cdb::Verdict::kWhole;
}

}  // namespace

struct servent_image {
  long refs;
  Store *store;  // null: the defaults are to read the services file
  Key source;    // the services file (defaults), or the chosen file
  Key database;  // defaults: the database file as last looked at
  char *path;    // the chosen path; null for the defaults
  servdb::servent_text *text;  // a services text's entries, else null
  // A thread's view of a slot's image: the image it references, whose
  // store and path it borrows. Null for an image a slot holds.
  servent_image *of;
};

namespace {

struct Slot {
  servent_image *image;  // holds a reference; null when empty
  uint32_t hash;         // of image->path: a hint for finding it
  unsigned epoch;        // readers register in active[epoch & 1]
  long active[2];
  int publishing;  // a thread is replacing `image`
};
Slot slots[kSlots];
unsigned next_victim;
// init()'s progress: 0 before, 1 while a thread runs it, 2 once it ran.
int inited;

// A thread's views of the slots' images, each with the slot's epoch when it
// was made. They are the thread's own (`my`); the thread-specific value of
// `views` as well, so that they go with the thread.
struct Views {
  servent_image *view[kSlots];
  unsigned epoch[kSlots];
};
pthread_key_t views;
bool have_views;  // `views` was made, and not yet deleted
#define SERVDB_TLS __thread __attribute__((tls_model("initial-exec")))
SERVDB_TLS Views *my;
// The thread's calls, up to 2: a thread makes its views from its second
// call on, so that one that looks up once (most processes' first lookup)
// allocates none.
SERVDB_TLS unsigned char calls;

void drop_views(void *p) {
  Views *v = static_cast<Views *>(p);
  if (my == v) my = nullptr;
  for (servent_image *img : v->view) _servent_image_release(img);
  free(v);
}

// After fork the child has one thread, which is in none of the critical
// sections: whatever other threads had registered is theirs, and gone.
void reset_after_fork() {
  for (Slot &s : slots) {
    s.active[0] = s.active[1] = 0;
    s.publishing = 0;
  }
}

void init() {
  pthread_atfork(nullptr, nullptr, reset_after_fork);
  store(&have_views, pthread_key_create(&views, drop_views) == 0);
}

// Runs init() once. Not pthread_once, whose wake-up of waiters is a system
// call at every first run; the rare thread that finds another running it
// yields until it is done, unless that was in the parent of this process
// (a fork while it ran), where it is done again.
pid_t init_pid;  // the process that runs init(), while inited is 1
void ensure_init() {
  if (__atomic_load_n(&inited, __ATOMIC_ACQUIRE) == 2) return;
  for (;;) {
    int none = 0;
    if (__atomic_compare_exchange_n(&inited, &none, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      store(&init_pid, getpid());
      init();
      __atomic_store_n(&inited, 2, __ATOMIC_RELEASE);
      return;
    }
    while (__atomic_load_n(&inited, __ATOMIC_ACQUIRE) == 1) {
      pid_t by = load(&init_pid);
      if (by != 0 && by != getpid()) {
        int running = 1;
        __atomic_compare_exchange_n(&inited, &running, 0, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        break;
      }
      sched_yield();
    }
    if (__atomic_load_n(&inited, __ATOMIC_ACQUIRE) == 2) return;
  }
}

// At load, so that a lookup finds it done; a lookup made from another
// constructor before this one ran does it itself.
__attribute__((constructor)) void init_at_load() { ensure_init(); }

// A call of the library that looks for an image starts on this thread.
void begin_call() {
  ensure_init();
  _cdbr_new_call();
  if (calls < 2) ++calls;
}

// A library unloaded before its threads exit must not leave them a
// destructor to call; lookups made later in the exit go without views.
__attribute__((destructor)) void fini() {
  if (__atomic_exchange_n(&have_views, false, __ATOMIC_SEQ_CST))
    pthread_key_delete(views);
}

servent_image *make_image() {
  servent_image *img =
      static_cast<servent_image *>(calloc(1, sizeof(servent_image)));
  if (img != nullptr) img->refs = 1;
  return img;
}

// A referenced pointer to the slot's image, or null.
servent_image *acquire(Slot *s) {
  unsigned e;
  for (;;) {
    e = load(&s->epoch) & 1;
    __atomic_fetch_add(&s->active[e], 1, __ATOMIC_SEQ_CST);
    // A publisher that turned readers away from `e` meanwhile may not be
    // waiting for this one: register again.
    if ((load(&s->epoch) & 1) == e) break;
    __atomic_fetch_sub(&s->active[e], 1, __ATOMIC_SEQ_CST);
  }
  servent_image *img = load(&s->image);
  if (img != nullptr) __atomic_fetch_add(&img->refs, 1, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&s->active[e], 1, __ATOMIC_SEQ_CST);
  return img;
}

// The calling thread's views, made in its second call; null before, or
// when memory is out.
Views *my_views() {
  if (my != nullptr || calls < 2 ||
      !__atomic_load_n(&have_views, __ATOMIC_RELAXED))
    return my;
  Views *v = static_cast<Views *>(calloc(1, sizeof(Views)));
  if (v != nullptr && pthread_setspecific(views, v) != 0) {
    free(v);
    v = nullptr;
  }
  my = v;
  return v;
}

// A view of `img`, taking over the caller's reference to it; null when
// memory is out.
servent_image *view_of(servent_image *img) {
  servent_image *v = static_cast<servent_image *>(malloc(sizeof *v));
  if (v == nullptr) return nullptr;
  // Field by field: `img->refs` is other threads' to change meanwhile.
  v->refs = 1;
  v->store = img->store;
  v->source = img->source;
  v->database = img->database;
  v->path = img->path;
  v->text = img->text;
  v->of = img;
  return v;
}

// Makes the thread's view of slot i a view of `img`, which the slot holds
// at epoch `e` (or held: a later epoch only makes the view be replaced
// sooner), and returns the view referenced, in place of the caller's
// reference to `img`; or `img` itself when there is no view to be had.
servent_image *keep_view(Views *v, int i, unsigned e, servent_image *img) {
  if (v == nullptr || img == nullptr) return img;
  __atomic_fetch_add(&img->refs, 1, __ATOMIC_RELAXED);  // for the view
  servent_image *view = view_of(img);
  if (view == nullptr) {
    _servent_image_release(img);
    return img;
  }
  // The view it replaces lives on while states reference it.
  _servent_image_release(v->view[i]);
  v->view[i] = view;
  v->epoch[i] = e;
  __atomic_fetch_add(&view->refs, 1, __ATOMIC_RELAXED);  // the caller's
  _servent_image_release(img);
  return view;
}

// A referenced pointer to slot i's image (or null), and in `*epoch` the
// slot's epoch, which that image is no older than: the thread's view while
// the epoch is the one it was made at, else the slot's image, of which a
// new view is then kept.
servent_image *acquire_slot(int i, unsigned *epoch) {
  Slot *s = &slots[i];
  unsigned e = __atomic_load_n(&s->epoch, __ATOMIC_ACQUIRE);
  *epoch = e;
  Views *v = my_views();
  if (v != nullptr && v->view[i] != nullptr && v->epoch[i] == e) {
    __atomic_fetch_add(&v->view[i]->refs, 1, __ATOMIC_RELAXED);
    return v->view[i];
  }
  return keep_view(v, i, e, acquire(s));
}

// Puts `img` (null to empty the slot) in place of the slot's image, unless
// the slot's epoch has moved on from `epoch` or another thread is
// publishing. The caller's references are its own either way.
bool publish(Slot *s, unsigned epoch, servent_image *img, uint32_t hash) {
  if (__atomic_exchange_n(&s->publishing, 1, __ATOMIC_SEQ_CST) != 0)
    return false;
  unsigned e = load(&s->epoch);
  if (e != epoch) {
    store(&s->publishing, 0);
    return false;
  }
  servent_image *old = load(&s->image);
  if (img != nullptr) __atomic_fetch_add(&img->refs, 1, __ATOMIC_RELAXED);
  store(&s->hash, hash);
  store(&s->image, img);
  store(&s->epoch, e + 1);
  // Readers registered before the turn may have loaded `old` and not yet
  // counted their reference: a few instructions, unless one was preempted.
  while (load(&s->active[e & 1]) != 0) sched_yield();
  store(&s->publishing, 0);
  _servent_image_release(old);
  return true;
}

// Whether the file `st` describes changed so lately that another change
// could still leave its stat as it is: within the span of the stamp its
// change time has (servent_source.h). Neither an image of it nor a verdict
// judged from its bytes is kept for later calls, which then look again.
bool changed_lately(const struct stat &st) {
  struct timespec now;
#ifdef CLOCK_REALTIME_COARSE
  clockid_t clock = CLOCK_REALTIME_COARSE;  // the clock of the stamps
#else
  clockid_t clock = CLOCK_REALTIME;
#endif
  if (clock_gettime(clock, &now) != 0) return true;
  return servdb::restamp_possible(servdb::source_of(st), now);
}

// Of the services file (described by `services`, `*sst`), whether the
// database in `st` is what the defaults answer from; `*unread` as
// _servent_source_current says.
bool current_for(const Store *st, const Key &services, const struct stat *sst,
                 const char *services_path, int *unread) {
  *unread = 0;
  if (services.state == Key::kAbsent) return true;  // the database alone
  if (services.state != Key::kPresent) return false;
  // The database file's modification time: when its builder wrote it.
  struct timespec built = {};
  built.tv_sec = time_t(st->file.id.mtime_sec);
  built.tv_nsec = long(st->file.id.mtime_nsec);
  return _servent_source_current(st->cdb, &built, sst, services_path, unread);
}

// Whether a failure to open or read a database or the services file, with
// this errno, says what the file is (a verdict to keep until the file
// changes) rather than what the process lacked at the time (memory,
// descriptors, a read that failed; never kept).
bool lasting(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES ||
         error == EPERM || error == ELOOP || error == EISDIR ||
         error == EINVAL || error == ENAMETOOLONG;
}

// The defaults' image for the files as they are now: the database's store
// when it is valid and current, else none. `cur` is the image the slot
// held, whose store is kept when the database file is the same. `*keep`
// says whether the verdict may be published for later calls; `*failure` is
// the errno of what failed for the moment, which then gave the verdict
// (not kept), else 0.
servent_image *judge_default(const char *services, const char *database,
                             const Key &skey, const struct stat *sst,
                             const servent_image *cur, bool *keep,
                             int *failure) {
  *keep = true;
  *failure = 0;
  auto passing = [&](int err) {
    if (lasting(err)) return;
    *keep = false;
    *failure = err;
  };
  servent_image *img = make_image();
  if (img == nullptr) return nullptr;
  img->source = skey;
  // Not blocking: a FIFO put in the database's place must not hold every
  // lookup up; it is refused as not a regular file.
  int fd = retry_eintr(
      [&] { return open(database, O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  struct stat dst;
  if (fd < 0) {
    passing(errno);
    // Unreadable but there: remember it by what stat says, so that the
    // next call finds it unchanged.
    img->database =
        errno == ENOENT ? missing(ENOENT) : stat_key(database, &dst);
    return img;
  }
  Store *st = nullptr;
  if (fstat(fd, &dst) != 0) {
    *keep = false;
    *failure = errno;
    img->database = missing(errno);
  } else {
    img->database = key_of(dst);
    bool same_file = cur != nullptr && cur->store != nullptr &&
                     same(cur->store->file, img->database);
    if (same_file && sound(cur->store)) {
      st = cur->store;
      __atomic_fetch_add(&st->refs, 1, __ATOMIC_RELAXED);
    } else if (same_file && _cdbr_fault(cur->store->cdb, nullptr) ==
                                servdb::cdb::Verdict::kDamaged) {
      // Damage a probe found: not used again until the file changes.
    } else {
      st = load_store(database, fd, &dst);
      if (st != nullptr) {
        img->database = st->file;
        fd = -1;  // its reader's now
      } else {
        passing(errno);
      }
    }
  }
  if (fd >= 0) close(fd);
  int unread = 0;
  if (st != nullptr && current_for(st, skey, sst, services, &unread)) {
    img->store = st;
    // A further change in the same stamp would keep the stat this verdict
    // is kept under: it is this state's alone.
    if (sst != nullptr && changed_lately(*sst)) *keep = false;
  } else {
    if (unread != 0) passing(unread);
    store_release(st);
  }
  return img;
}

uint32_t path_hash(const char *p) {
  uint32_t h = 2166136261u;
  for (; *p != 0; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
  return h | 1;  // 0 marks a slot that holds no path
}

// The slot whose image is cached for `path`, referenced in `*img`, with
// the slot's epoch in `*epoch`; -1 when there is none.
int find_slot(const char *path, uint32_t hash, servent_image **img,
              unsigned *epoch) {
  for (int i = 1; i < kSlots; ++i) {
    if (__atomic_load_n(&slots[i].hash, __ATOMIC_RELAXED) != hash) continue;
    servent_image *cur = acquire_slot(i, epoch);
    if (cur != nullptr && strcmp(cur->path, path) == 0) {
      *img = cur;
      return i;
    }
    _servent_image_release(cur);
  }
  return -1;
}

// Caches `img`, an image read from `path`, in the slot that holds `path`,
// else an empty one, else the next in turn. Returns the reference to use in
// place of the caller's: the thread's view when it was published.
servent_image *publish_path(servent_image *img, const char *path) {
  uint32_t hash = path_hash(path);
  servent_image *old = nullptr;
  unsigned epoch;
  int i = find_slot(path, hash, &old, &epoch);
  if (i < 0) {
    for (int k = 1; k < kSlots && i < 0; ++k)
      if (load(&slots[k].image) == nullptr) i = k;
    if (i < 0)
      i = 1 + int(__atomic_fetch_add(&next_victim, 1, __ATOMIC_RELAXED) %
                  (kSlots - 1));
    epoch = load(&slots[i].epoch);
  }
  if (publish(&slots[i], epoch, img, hash))
    img = keep_view(my_views(), i, epoch + 1, img);
  _servent_image_release(old);
  return img;
}

// While the defaults answer from the text, how long a look at the
// database file stands for, in ms: one that appears (a `servdb build`) is
// taken up within this, and the calls between make no system call for it.
constexpr uint32_t kDatabaseRecheckMs = 10;

// The monotonic clock in ms, its low 32 bits (a word every target loads and
// stores whole) with the lowest set, so that 0 says "never"; 0 when there is
// no clock.
uint32_t monotonic_stamp() {
#ifdef CLOCK_MONOTONIC_COARSE
  clockid_t clock = CLOCK_MONOTONIC_COARSE;  // read without a system call
#else
  clockid_t clock = CLOCK_MONOTONIC;
#endif
  struct timespec now;
  if (clock_gettime(clock, &now) != 0) return 0;
  return (uint32_t(now.tv_sec) * 1000u + uint32_t(now.tv_nsec / 1000000)) | 1u;
}

// When the defaults' database file was last looked at, a monotonic_stamp;
// written once per kDatabaseRecheckMs, read by every call.
uint32_t database_looked_at;

void note_database_look() {
  __atomic_store_n(&database_looked_at, monotonic_stamp(), __ATOMIC_RELAXED);
}

// Whether the defaults' database file was looked at within
// kDatabaseRecheckMs (the difference taken modulo 2^32).
bool database_looked_at_lately() {
  uint32_t now = monotonic_stamp();
  uint32_t then = __atomic_load_n(&database_looked_at, __ATOMIC_RELAXED);
  return now != 0 && then != 0 && now - then < kDatabaseRecheckMs;
}

}  // namespace

namespace {

// _servent_image_default, and with `recheck_services` false
// _servent_image_database.
bool image_default(const char *services, const char *database,
                   struct servent_image **image, bool recheck_services,
                   bool look_now) {
  begin_call();
  unsigned epoch;
  servent_image *cur = acquire_slot(0, &epoch);
  struct stat sst;
  Key skey{};
  bool have_skey = false;
  if (cur != nullptr) {
    if (cur->store != nullptr) {
      skey = stat_key(services, &sst);
      have_skey = true;
      // With no services file the database alone answers: a rebuilt or
      // removed one must show at the next call too.
      struct stat dst;
      if (same(skey, cur->source) && sound(cur->store) &&
          (skey.state != Key::kAbsent ||
           same(stat_key(database, &dst), cur->database))) {
        *image = cur;
        return true;
      }
    } else {
      // The text form: unless a database has appeared or changed, or the
      // services file changed under a stale one, it stays so. While the
      // text is there to answer, and answers right, the database file is
      // looked at once per kDatabaseRecheckMs, not at every call.
      struct stat dst;
      bool lately = !look_now && cur->source.state == Key::kPresent &&
                    database_looked_at_lately();
      if (!lately) note_database_look();
      if (lately || same(stat_key(database, &dst), cur->database)) {
        if (cur->database.state == Key::kAbsent || !recheck_services) {
          _servent_image_release(cur);
          errno = ENOENT;
          return false;
        }
        skey = stat_key(services, &sst);
        have_skey = true;
        if (same(skey, cur->source)) {
          _servent_image_release(cur);
          errno = ENOENT;
          return false;
        }
      }
    }
  }
  if (!have_skey) skey = stat_key(services, &sst);
  note_database_look();
  bool keep;
  int failure;
  servent_image *img = judge_default(
      services, database, skey, skey.state == Key::kPresent ? &sst : nullptr,
      cur, &keep, &failure);
  // Published, the new image replaces the thread's view at once: the old
  // one goes with the last state that holds it.
  if (img != nullptr && keep && publish(&slots[0], epoch, img, 0))
    img = keep_view(my_views(), 0, epoch + 1, img);
  _servent_image_release(cur);
  if (img == nullptr || img->store == nullptr) {
    int err = img == nullptr ? ENOMEM : failure != 0 ? failure : ENOENT;
    _servent_image_release(img);
    errno = err;
    return false;
  }
  *image = img;
  return true;
}

}  // namespace

extern "C" bool _servent_image_default(const char *services,
                                       const char *database,
                                       struct servent_image **image,
                                       bool look_now) {
  return image_default(services, database, image, true, look_now);
}

extern "C" bool _servent_image_database(const char *services,
                                        const char *database,
                                        struct servent_image **image) {
  return image_default(services, database, image, false, false);
}

extern "C" struct servent_image *_servent_image_path(const char *path,
                                                     bool *stale) {
  begin_call();
  *stale = false;
  servent_image *cur;
  unsigned epoch;
  if (find_slot(path, path_hash(path), &cur, &epoch) < 0) return nullptr;
  struct stat st;
  if (same(stat_key(path, &st), cur->source)) return cur;
  *stale = true;
  _servent_image_release(cur);
  return nullptr;
}

extern "C" struct servent_image *_servent_image_load(const char *path, int fd,
                                                     const struct stat *fst) {
  ensure_init();
  struct stat st = *fst;
  servent_image *img = make_image();
  char *copy = img ? strdup(path) : nullptr;
  if (copy == nullptr) {
    free(img);
    errno = ENOMEM;
    return nullptr;
  }
  img->path = copy;
  img->store = load_store(path, fd, &st);
  if (img->store == nullptr) {
    int saved = errno;
    _servent_image_release(img);
    errno = saved;
    return nullptr;
  }
  img->source = img->store->file;
  return publish_path(img, path);
}

extern "C" void *_servent_image_read(int fd, struct stat *st, uint64_t limit,
                                     size_t pad) {
  return read_stable(fd, st, limit, pad);
}

extern "C" struct servent_image *_servent_image_add_text(
    const char *path, servdb::servent_text *text, const struct stat *st) {
  ensure_init();
  servent_image *img = make_image();
  char *copy = img ? strdup(path) : nullptr;
  if (copy == nullptr) {
    free(img);
    servdb::free_text(text);
    free(text);
    errno = ENOMEM;
    return nullptr;
  }
  img->path = copy;
  img->text = text;
  img->source = key_of(*st);
  if (changed_lately(*st)) return img;  // this state's alone
  return publish_path(img, path);
}

extern "C" const servdb::servent_text *_servent_image_text(
    const struct servent_image *image) {
  return image->text;
}

extern "C" void _servent_image_forget(const char *path) {
  servent_image *old;
  unsigned epoch;
  int i = find_slot(path, path_hash(path), &old, &epoch);
  if (i < 0) return;
  publish(&slots[i], epoch, nullptr, 0);
  _servent_image_release(old);
}

extern "C" struct cdbr *_servent_image_cdb(const struct servent_image *image) {
  return image->store->cdb;
}

extern "C" void _servent_image_release(struct servent_image *image) {
  if (image == nullptr ||
      __atomic_sub_fetch(&image->refs, 1, __ATOMIC_ACQ_REL) != 0)
    return;
  if (image->of != nullptr) {
    _servent_image_release(image->of);
  } else {
    store_release(image->store);
    servdb::free_text(image->text);
    free(image->text);
    free(image->path);
  }
  free(image);
}

#ifdef SERVDB_ASSERTS
// For the tests: the marks that threads caught by a fork inside every
// slot's critical sections leave there (one publishing, one registered as
// a reader on either side), put on or taken off again.
extern "C" void _servent_image_test_marks(bool on) {
  for (Slot &s : slots) {
    store(&s.publishing, on ? 1 : 0);
    for (long &a : s.active)
      __atomic_fetch_add(&a, on ? 1 : -1, __ATOMIC_SEQ_CST);
  }
}
#endif
