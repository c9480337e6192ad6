// Atomic replacement of a file.
//
// The temporary is unnamed where the file system allows (O_TMPFILE), so
// that a build killed by any signal, SIGKILL included, leaves nothing; it
// gets its name, under a lock, only to be renamed over the target at once.
// Elsewhere it is a named file, removed on failure and by the signals that
// end a process, and by later builds when a SIGKILL left it.

#include "replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

namespace servdb {

namespace {

// The temporary file of a write, named or not; only a named one needs
// removing. Its name lives in static storage for the signal handler, which
// removes it before the signal ends the process. Replacements are one per
// process (the command's), so one name suffices.
char pending_temporary[PATH_MAX];
volatile sig_atomic_t have_pending = 0;

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU};

extern "C" void remove_temporary(int sig) {
  if (have_pending) unlink(pending_temporary);
  signal(sig, SIG_DFL);
  raise(sig);
}

// What a write changes in the process's signals, and puts back: SIGXFSZ is
// ignored, so that a write past the file size limit fails with EFBIG and
// is reported like any other failure; the signals that end a process
// remove a named temporary first.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &xfsz_);
    struct sigaction remove = {};
    remove.sa_handler = remove_temporary;
    sigfillset(&remove.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], nullptr, &old_[i]);
      // A signal the caller ignores stays ignored.
      if (old_[i].sa_handler != SIG_IGN)
        sigaction(kEndingSignals[i], &remove, nullptr);
    }
  }
  ~SignalGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      sigaction(kEndingSignals[i], &old_[i], nullptr);
    sigaction(SIGXFSZ, &xfsz_, nullptr);
  }
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;

 private:
  struct sigaction xfsz_;
  struct sigaction old_[std::size(kEndingSignals)];
};

// Blocks the signals that end a process while a named temporary comes and
// goes with nothing to remove it: between a link and a rename.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock &) = delete;
  SignalBlock &operator=(const SignalBlock &) = delete;

 private:
  sigset_t old_;
};

// A fresh name for a temporary beside the target: `prefix` and six
// random letters, as mkostemp makes.
std::string temporary_name(const std::string &prefix) {
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char r[6];
  if (getrandom(r, sizeof r, 0) != sizeof r) {
    unsigned v = unsigned(getpid()) ^ unsigned(time(nullptr));
    for (unsigned char &c : r) c = static_cast<unsigned char>(v >>= 3);
  }
  std::string name = prefix;
  for (unsigned char c : r) name += kLetters[c % (sizeof kLetters - 1)];
  return name;
}

// Removes the temporaries that builds killed in their last moment left in
// `dir`: files named `.BASE.` and six characters. Each live writer holds a
// lock on its temporary from before the file has a name until it is gone,
// so a file whose lock can be taken belongs to no one.
void remove_stale_temporaries(const std::string &dir, const std::string &base) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = "." + base + ".";
  int dfd = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    int fd = openat(dfd, e->d_name,
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      unlinkat(dfd, e->d_name, 0);
    close(fd);
  }
  closedir(d);
}

int fsync_retry(int fd) {
  int r;
  do {
    r = fsync(fd);
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace

// One replacement of `path`: the steps, in the order open() and commit()
// take them.
class Replacement::Steps {
 public:
  explicit Steps(const std::string &path) : path_(path) {}
  ~Steps() {
    if (fd_ != -1) discard(0);
  }
  Steps(const Steps &) = delete;
  Steps &operator=(const Steps &) = delete;

  bool open(std::string *error) {
    error_ = error;
    if (!split_path() || !check_target()) return false;
    signals_ = std::make_unique<SignalGuard>();
    remove_stale_temporaries(dir_, base_);
    return open_temporary();
  }

  bool commit(std::string *error) {
    error_ = error;
    if (fd_ == -1) return fail(EBADF);
    if (fchmod(fd_, 0644) == -1 || fsync_retry(fd_) == -1)
      return discard(errno);
    // The target may have changed while the temporary was written.
    if (!check_target()) return discard_quietly();
    if (!put_in_place()) return false;
    return sync_folder();
  }

  // Removes the temporary and reports `err` (none when 0).
  bool discard(int err) {
    if (fd_ != -1) close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) unlink(tmp_.c_str());
    tmp_.clear();
    have_pending = 0;
    return err == 0 ? false : fail(err);
  }
  void set_error(std::string *error) { error_ = error; }

  int fd() const { return fd_; }

  int scratch() {
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd != -1) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    // Else a named one, locked and removed as soon as it is made (a SIGKILL
    // in between leaves it to the cleanup of a later build): still this
    // file by that name, or another build's cleanup took it first.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = prefix_ + "XXXXXX";
      SignalBlock block;
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd == -1) return -1;
      struct stat held, now;
      bool mine = flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 &&
                  lstat(name.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
                  held.st_ino == now.st_ino;
      if (mine && unlink(name.c_str()) == 0) return fd;
      int err = errno;
      close(fd);
      if (mine) {
        errno = err;
        return -1;
      }
    }
    errno = EEXIST;
    return -1;
  }

 private:
  bool fail(const std::string &what, const std::string &why) {
    if (error_ != nullptr) *error_ = what + ": " + why;
    return false;
  }
  bool fail(int err) { return fail(path_, errno_text(err)); }
  // discard() after check_target() has set the message.
  bool discard_quietly() {
    std::string *error = error_;
    error_ = nullptr;
    discard(EIO);
    error_ = error;
    return false;
  }

  // The folder, the last name, and the prefix of temporaries beside it.
  bool split_path() {
    size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "."
           : slash == 0               ? "/"
                                      : path_.substr(0, slash);
    base_ = path_.substr(slash == std::string::npos ? 0 : slash + 1);
    if (base_.empty()) return fail(EISDIR);
    prefix_ = path_.substr(0, slash == std::string::npos ? 0 : slash + 1) +
              "." + base_ + ".";
    return true;
  }

  // Only a regular file is replaced: renaming over a device node, a symbolic
  // link or a folder would destroy what the name stood for.
  bool check_target() {
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return fail(path_, S_ISDIR(st.st_mode)
                             ? errno_text(EISDIR)
                             : "not a regular file; not replaced");
    return true;
  }

  // The unnamed temporary where the file system has them, else a named one;
  // locked either way.
  bool open_temporary() {
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd_ != -1) {
      flock(fd_, LOCK_EX);  // before it has a name
      return true;
    }
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return fail(errno);
    named_ = true;
    return open_named();
  }

  bool open_named() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      tmp_ = prefix_ + "XXXXXX";
      // From its making, the handler knows the name.
      SignalBlock block;
      fd_ = mkostemp(tmp_.data(), O_CLOEXEC);
      if (fd_ == -1) {
        tmp_.clear();
        return fail(errno);
      }
      // Locked, and still this file by that name (a cleanup that took it in
      // the instant before the lock removed it): else make another.
      struct stat held, now;
      if (flock(fd_, LOCK_EX) == 0 && fstat(fd_, &held) == 0 &&
          lstat(tmp_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino) {
        snprintf(pending_temporary, sizeof pending_temporary, "%s",
                 tmp_.c_str());
        have_pending = 1;
        return true;
      }
      close(fd_);
      fd_ = -1;
    }
    tmp_.clear();
    return fail(EEXIST);
  }

  // The name, until the rename: no file is ever at `tmp_` that this process
  // would not remove, bar a SIGKILL in the next instant.
  bool name_unnamed() {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    for (int attempt = 0;; ++attempt) {
      tmp_ = temporary_name(prefix_);
      if (linkat(AT_FDCWD, proc, AT_FDCWD, tmp_.c_str(), AT_SYMLINK_FOLLOW) ==
          0)
        return true;
      int err = errno;
      // Without /proc, the call that needs a privilege.
      if (err == ENOENT &&
          linkat(fd_, "", AT_FDCWD, tmp_.c_str(), AT_EMPTY_PATH) == 0)
        return true;
      tmp_.clear();
      if (err != EEXIST || attempt == 100) return discard(err);
    }
  }

  // The descriptor is closed first, so that a write error the close reports
  // fails the build; the lock stays on through a copy of it until the
  // rename, else another build could take the named temporary for a
  // killed build's and remove it.
  bool put_in_place() {
    SignalBlock block;
    if (!named_ && !name_unnamed()) return false;
    int held = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (held == -1) return discard(errno);
    int err = close(fd_) == -1 ? errno : 0;
    fd_ = held;
    if (err != 0) return discard(err);
    if (rename(tmp_.c_str(), path_.c_str()) == -1) return discard(errno);
    tmp_.clear();
    have_pending = 0;
    close(fd_);
    fd_ = -1;
    return true;
  }

  // The new file is in place; make its name durable too. A failure here is
  // reported although `path` already holds the new file.
  bool sync_folder() {
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd == -1) return fail(dir_, errno_text(errno));
    int r = fsync_retry(dfd);
    int err = errno;
    close(dfd);
    if (r == -1) return fail(dir_, errno_text(err));
    return true;
  }

  const std::string path_;
  std::string *error_ = nullptr;
  std::string dir_, base_, prefix_;
  std::string tmp_;  // the temporary's name, once it has one
  int fd_ = -1;
  bool named_ = false;
  // Set while the temporary exists (declared last: it goes first, after
  // the destructor has removed the temporary).
  std::unique_ptr<SignalGuard> signals_;
};

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool replace_file(const std::string &path, const ContentWriter &write,
                  std::string *error) {
  Replacement r;
  if (!r.open(path, error)) return false;
  if (!write(r.fd())) return r.fail(errno, error);
  return r.commit(error);
}

Replacement::Replacement() : steps_(nullptr) {}

Replacement::~Replacement() { delete steps_; }

bool Replacement::open(const std::string &path, std::string *error) {
  delete steps_;
  steps_ = new Steps(path);
  return steps_->open(error);
}

int Replacement::fd() const { return steps_ != nullptr ? steps_->fd() : -1; }

int Replacement::scratch() {
  if (steps_ == nullptr || steps_->fd() == -1) {
    errno = EBADF;
    return -1;
  }
  return steps_->scratch();
}

bool Replacement::commit(std::string *error) {
  if (steps_ == nullptr) {
    if (error != nullptr) *error = errno_text(EBADF);
    return false;
  }
  return steps_->commit(error);
}

bool Replacement::fail(int err, std::string *error) {
  if (steps_ == nullptr) return false;
  steps_->set_error(error);
  return steps_->discard(err != 0 ? err : EIO);
}

}  // namespace servdb
