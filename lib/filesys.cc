#include "lib/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/process.h"
#include "lib/syscalls.h"
#include "lib/util.h"

char talox_failed_file[1024];

namespace {

// After a first failure the attempt is repeated, with random pauses of up to
// 2 s, until it succeeds or 5 s have passed: long enough to outlast a virus
// scanner or indexer holding the file, short enough not to stall the caller.
// An attempt that sets `final` failed in a way no retry can mend: its result
// is returned at once.
int retry_for_five_seconds(const std::function<int(bool& final)>& attempt) {
    bool final = false;
    int rv = attempt(final);
    if (rv == 0 || final) return rv;
    double deadline = dtime() + 5;
    do {
        talox_sleep(2.0 * rand() / 2147483647.0);
        rv = attempt(final);
    } while (rv != 0 && !final && dtime() < deadline);
    return rv;
}

bool stat_mode(const char* path, bool follow, mode_t& mode) {
    struct stat st;
    int rv = follow ? stat(path, &st) : lstat(path, &st);
    if (rv) return false;
    mode = st.st_mode;
    return true;
}

std::string join(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

// Runs the system's mv on two paths, each one argument, without a shell.
// "--" keeps a path that begins with "-" from being read as an option.
int run_mv(const char* old_name, const char* new_name) {
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>("--"), const_cast<char*>(old_name),
                    const_cast<char*>(new_name), nullptr};
    int pid = -1, err, status = 0;
    int rv = proc_spawn("/bin/mv", argv, SPAWN_OPTIONS(), pid, err);
    if (rv == ERR_PIPE || rv == ERR_FORK) return -1;
    if (proc_wait(pid, status, -1) != 1 || rv != 0) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// mv onto an existing directory would move the file into it rather than
// rename it, so that case stays a failure.
int rename_attempt(const char* old_name, const char* new_name) {
    if (sys_calls.rename(old_name, new_name) == 0) return 0;
    if (is_dir_follow_symlinks(new_name)) return ERR_RENAME;
    return run_mv(old_name, new_name) == 0 ? 0 : ERR_RENAME;
}

// Unlink errors that stay whatever the wait: the path names a directory
// (EISDIR on Linux; EPERM or EACCES elsewhere or before the type is looked
// at), a component of it is no directory, or the name can never be resolved.
// Busy files, I/O errors and a plain file's permissions may change, so those
// are retried.
bool unlink_cannot_succeed(int err, const char* path) {
    switch (err) {
        case EISDIR:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return true;
        case EPERM:
        case EACCES:
            return is_dir(path);
        default:
            return false;
    }
}

// One removal attempt. A name that is gone by now (another process removed
// it) counts as deleted: nothing exists at the path any more.
int unlink_attempt(const char* path, bool& final) {
    if (sys_calls.unlink(path) == 0) return 0;
    const int err = errno;
    if (err == ENOENT) return 0;
    final = unlink_cannot_succeed(err, path);
    return ERR_UNLINK;
}

// The mode a new directory gets, set on the path itself without following a
// link there (so a directory swapped for a link meanwhile is refused, not
// its target changed) rather than through the process's umask, which every
// thread shares. Needs no read permission on the directory, which a umask
// may have withheld.
bool set_directory_mode(const char* path, mode_t mode) {
    return sys_calls.fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

// talox_delete_file takes a dangling link for nothing at all and leaves it;
// emptying a directory must remove it too.
int delete_entry(const char* path) {
    if (is_symlink(path) && !talox_file_exists(path)) {
        return sys_calls.unlink(path) ? ERR_UNLINK : 0;
    }
    return talox_delete_file(path);
}

bool is_dot_or_dotdot(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

}  // namespace

bool is_file(const char* path) {
    mode_t m;
    return stat_mode(path, false, m) && S_ISREG(m);
}

int file_mtime(const char* path, double& mtime) {
    struct stat sb;
    if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
    mtime = static_cast<double>(sb.st_mtime);
    return 0;
}

namespace {

bool is_single_component(const char* name) {
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Reads what is left of fd (from its current offset) into text.
int read_rest(int fd, std::string& text, size_t max_len) {
    char buf[4096];
    while (text.size() < max_len) {
        size_t want = std::min(sizeof buf, max_len - text.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_READ;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// The directory itself is opened without following a link either: a guest
// that made it a link would otherwise lead the reader anywhere.
int open_dir_no_follow(const char* dir, int& dfd) {
    dfd = sys_calls.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (dfd >= 0) return 0;
    if (errno == ENOENT) return ERR_NOT_FOUND;
    // With O_DIRECTORY a link fails as "not a directory" on Linux.
    return is_symlink(dir) ? ERR_SYMLINK : ERR_OPEN;
}

int open_regular_in_dir(const char* dir, const char* name, int& fd, off_t& size) {
    if (!is_single_component(name)) return ERR_BAD_FILENAME;
    int dfd;
    int r = open_dir_no_follow(dir, dfd);
    if (r) return r;
    fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int err = errno;
    close(dfd);
    if (fd < 0) {
        if (err == ENOENT) return ERR_NOT_FOUND;
        return err == ELOOP ? ERR_SYMLINK : ERR_OPEN;
    }
    struct stat sb;
    r = 0;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        r = ERR_INVALID_PARAM;
    } else if (sb.st_nlink > 1) {
        // A second name for a file elsewhere: its content is not the guest's.
        r = ERR_NOT_UNIQUE;
    }
    if (r) {
        close(fd);
        return r;
    }
    size = sb.st_size;
    return 0;
}

}  // namespace

int read_regular_file_in_dir(const char* dir, const char* name, std::string& text, size_t max_len,
                             bool tail, bool* cut) {
    text.clear();
    if (cut) *cut = false;
    int fd = -1;
    off_t size = 0;
    int r = open_regular_in_dir(dir, name, fd, size);
    if (r) return r;
    bool longer = static_cast<unsigned long long>(size) > max_len;
    if (tail && longer) lseek(fd, size - static_cast<off_t>(max_len), SEEK_SET);
    r = read_rest(fd, text, max_len);
    if (!r && !tail) {
        char extra;
        longer = longer || read(fd, &extra, 1) > 0;
    }
    close(fd);
    if (r) {
        text.clear();
        return r;
    }
    if (cut) *cut = longer;
    return 0;
}

bool is_dir(const char* path) {
    mode_t m;
    return stat_mode(path, false, m) && S_ISDIR(m);
}

bool is_file_follow_symlinks(const char* path) {
    mode_t m;
    return stat_mode(path, true, m) && S_ISREG(m);
}

bool is_dir_follow_symlinks(const char* path) {
    mode_t m;
    return stat_mode(path, true, m) && S_ISDIR(m);
}

bool talox_file_or_symlink_exists(const char* path) {
    mode_t m;
    return stat_mode(path, false, m);
}

bool is_dir_empty(const char* path) {
    DIR* d = dir_open(path);
    if (!d) return true;
    bool empty = dir_scan(nullptr, d, 0) != 0;
    dir_close(d);
    return empty;
}

int talox_delete_file(const char* path) {
    if (!talox_file_exists(path)) return 0;
    int rv = retry_for_five_seconds([path](bool& final) { return unlink_attempt(path, final); });
    if (rv == 0) return 0;
    snprintf(talox_failed_file, sizeof talox_failed_file, "%s", path);
    return ERR_UNLINK;
}

int file_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st)) return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

namespace {

// Writes text to tmp, flushes and syncs it; the stream is closed either way.
int write_synced(const char* tmp, const std::string& text) {
    FILE* f = talox_fopen(tmp, "w");
    if (!f) return ERR_FOPEN;
    int retval = 0;
    if (sys_calls.fwrite(text.data(), 1, text.size(), f) != text.size()) {
        retval = ERR_FWRITE;
    } else if (sys_calls.fflush(f)) {
        retval = ERR_FFLUSH;
    } else if (sys_calls.fsync(fileno(f))) {
        retval = ERR_FSYNC;
    }
    if (sys_calls.fclose(f) && !retval) retval = ERR_FWRITE;
    return retval;
}

}  // namespace

int talox_replace_file(const char* path, const std::string& text) {
    char tmp[1024];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) {
        return ERR_FOPEN;
    }
    int retval = write_synced(tmp, text);
    if (!retval && sys_calls.rename(tmp, path)) retval = ERR_RENAME;
    if (retval) sys_calls.unlink(tmp);
    return retval;
}

int talox_truncate(const char* path, double size) {
    // A length no file can have is refused rather than converted.
    if (!(size >= 0 && size < 9.2e18)) return ERR_TRUNCATE;
    if (truncate(path, static_cast<off_t>(size))) return ERR_TRUNCATE;
    return 0;
}

int talox_touch_file(const char* path) {
    if (talox_file_or_symlink_exists(path)) return 0;
    FILE* f = talox_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int talox_overwrite_file(const char* path, const char* data, size_t n) {
    int fd = sys_calls.open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_FOPEN;
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, data + done, n - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    struct stat sb;
    bool ok = done == n && fstat(fd, &sb) == 0 &&
              (sb.st_size <= static_cast<off_t>(n) || ftruncate(fd, static_cast<off_t>(n)) == 0);
    close(fd);
    return ok ? 0 : ERR_FWRITE;
}

namespace {

// The copy is created without following a link at dst and never replaces
// anything but a regular file: a link left there would make the copy, and
// its owner and mode, land wherever the link points.
FILE* open_copy_destination(const char* dst) {
    int fd = sys_calls.open(dst, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

}  // namespace

int talox_copy(const char* src, const char* dst) {
    FILE* in = talox_fopen(src, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = open_copy_destination(dst);
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    std::vector<char> buf(65536);
    int rv = 0;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
        if (sys_calls.fwrite(buf.data(), 1, n, out) < n) {
            rv = ERR_FWRITE;
            break;
        }
    }
    // The status of the file actually read: through a link, lstat would give
    // the link's own mode (0777 on Linux), making the copy writable by all.
    struct stat st;
    if (fstat(fileno(in), &st) == 0) {
        int ignored = fchown(fileno(out), st.st_uid, st.st_gid);
        ignored = fchmod(fileno(out), st.st_mode & 0777);
        (void)ignored;
    }
    fclose(in);
    // A failed close loses buffered data: the copy is incomplete.
    if (sys_calls.fclose(out) != 0 && rv == 0) rv = ERR_FWRITE;
    return rv;
}

int talox_rename(const char* old_name, const char* new_name) {
    return retry_for_five_seconds([=](bool&) { return rename_attempt(old_name, new_name); });
}

DIR* dir_open(const char* path) { return opendir(path); }

int dir_scan(char* name, DIR* dirp, int size) {
    if (!dirp) return ERR_READDIR;
    while (struct dirent* e = readdir(dirp)) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        if (name && size > 0) snprintf(name, static_cast<size_t>(size), "%s", e->d_name);
        return 0;
    }
    return ERR_READDIR;
}

void dir_close(DIR* dirp) {
    if (dirp) closedir(dirp);
}

DirScanner::DirScanner(std::string const& path) : dirp(opendir(path.c_str())) {}

DirScanner::~DirScanner() { dir_close(dirp); }

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    while (struct dirent* e = readdir(dirp)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

int talox_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // mkdir narrows the mode by the umask, so the directory is never wider
    // than 0771 on the way; it is then given exactly that.
    if (sys_calls.mkdir(path, 0771)) return ERR_MKDIR;
    return set_directory_mode(path, 0771) ? 0 : ERR_MKDIR;
}

int talox_make_dirs(const char* dir, const char* file_path) {
    if (strlen(dir) + strlen(file_path) > 1023) return ERR_BUFFER_OVERFLOW;
    std::string built = dir;
    const char* p = file_path;
    while (const char* slash = strchr(p, '/')) {
        built += "/" + std::string(p, slash);
        int rv = talox_mkdir(built.c_str());
        if (rv) return rv;
        p = slash + 1;
        if (!*p) break;
    }
    return 0;
}

int talox_rmdir(const char* path) { return sys_calls.rmdir(path) ? ERR_RMDIR : 0; }

int clean_out_dir(const char* path) {
    DIR* d = dir_open(path);
    if (!d) return 0;
    char name[1024];
    int rv = 0;
    while (rv == 0 && dir_scan(name, d, sizeof name) == 0) {
        std::string full = join(path, name);
        // Only real directories are emptied: a link to a directory elsewhere
        // is removed, never what it points to.
        if (is_dir(full.c_str())) {
            clean_out_dir(full.c_str());
            sys_calls.rmdir(full.c_str());
        }
        rv = delete_entry(full.c_str());
    }
    dir_close(d);
    return rv;
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIR* d = dir_open(path);
    if (!d) return ERR_OPENDIR;
    char name[1024];
    while (dir_scan(name, d, sizeof name) == 0) {
        std::string full = join(path, name);
        struct stat st;
        if (lstat(full.c_str(), &st)) continue;
        if (S_ISDIR(st.st_mode) && recurse) {
            double sub;
            if (dir_size(full.c_str(), sub, true) == 0) size += sub;
        } else if (S_ISREG(st.st_mode)) {
            size += static_cast<double>(st.st_size);
        }
    }
    dir_close(d);
    return 0;
}

int talox_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    return chown(path, static_cast<uid_t>(-1), gid) ? ERR_CHOWN : 0;
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
    if (fd < 0) {
        fd = sys_calls.open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (sys_calls.fcntl_lock(fd, F_SETLK, &fl) == -1) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* path) {
    if (fd >= 0) close(fd);
    fd = -1;
    talox_delete_file(path);
    locked = false;
    return 0;
}

char* talox_getcwd(char* buffer) { return getcwd(buffer, 1024); }

void relative_to_absolute(const char* rel, char* result) {
    char cwd[1024];
    if (!talox_getcwd(cwd)) cwd[0] = 0;
    if (*rel) {
        snprintf(result, 1024, "%s/%s", cwd, rel);
    } else {
        snprintf(result, 1024, "%s", cwd);
    }
}

int get_filesystem_info(double& total, double& free_space, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs)) {
        perror("statvfs");
        return kStatvfsFailed;
    }
    double block = static_cast<double>(fs.f_frsize);
    total = static_cast<double>(fs.f_blocks) * block;
    free_space = static_cast<double>(fs.f_bavail) * block;
    return 0;
}
