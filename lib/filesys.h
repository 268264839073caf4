// File-system utilities: tests, deleting and renaming with bounded retries,
// sizes, copying, directory scanning and creation, an advisory lock file and
// file-system figures. Paths are zero-terminated; path buffers hold 1024
// bytes. Errors are the codes of lib/error_numbers.h, 0 is success; nothing
// here ends the process. Unlink, rename, rmdir, mkdir, open and the record
// lock go through sys_calls (lib/syscalls.h) so that tests can make them fail.
//
// The retries of talox_delete_file and talox_rename pause with talox_sleep
// and time themselves with dtime (lib/util.h), and draw their pauses from the
// process-wide rand(). Any thread may call these functions.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>

// Path of the last file that talox_delete_file finally failed to delete.
// Written without synchronisation (last writer wins).
extern char talox_failed_file[1024];

bool is_file(const char* path);                       // regular file, link not followed
bool is_dir(const char* path);                        // directory, link not followed
bool is_file_follow_symlinks(const char* path);       // is or leads to a regular file
bool is_dir_follow_symlinks(const char* path);        // is or leads to a directory
bool talox_file_or_symlink_exists(const char* path);  // anything, dangling link too
// True when the directory has no entries besides "." and "..", or can't be opened.
bool is_dir_empty(const char* path);

// Deletes a file. 0 when nothing exists at the path (links followed), the
// removal succeeds or the name vanished meanwhile. A failure a retry may
// clear (a busy file, say) is retried with random pauses of up to 2 s for
// 5 s; one that can never succeed (a directory, a component that is no
// directory, a name too long or looping) ends at once. Finally ERR_UNLINK,
// with the path in talox_failed_file.
int talox_delete_file(const char* path);

// Modification time of what path leads to, seconds since the epoch.
// 0, or ERR_NOT_FOUND when nothing is there (mtime untouched).
int file_mtime(const char* path, double& mtime);

// Reads a file of untrusted origin: `name`, a single path component (no "/",
// not "." or ".."), inside directory `dir`. The file is opened without
// following a symbolic link and without blocking (so a FIFO or device never
// stalls the caller), then must be a regular file. At most max_len bytes are
// read: the last ones when tail is set, else the first; *cut (if given) says
// whether the file held more. 0 with text set; ERR_BAD_FILENAME for a name
// that is not a single component; ERR_NOT_FOUND when nothing is there;
// ERR_SYMLINK for a symbolic link (dir itself being one included);
// ERR_INVALID_PARAM for anything other than a regular file; ERR_NOT_UNIQUE
// for a file with more than one link (a hard link to a file elsewhere);
// ERR_OPEN / ERR_READ when opening or reading fails. text is empty on failure.
int read_regular_file_in_dir(const char* dir, const char* name, std::string& text, size_t max_len,
                             bool tail, bool* cut = nullptr);

// Size of what path leads to; ERR_NOT_FOUND if nothing is there (size untouched).
int file_size(const char* path, double& size);

// Makes `n` bytes of `data` the whole content of `path` (created mode 0666
// less the umask when missing) by writing over the old bytes in place and
// cutting off only what lies beyond them: a file that keeps its length costs
// one write and no truncation. Readers may see a mix of old and new bytes
// while it runs, as they may see a half-written file with a rewrite.
// 0; ERR_FOPEN when the file can't be opened; ERR_FWRITE on a short or
// failed write or when the rest can't be cut off.
int talox_overwrite_file(const char* path, const char* data, size_t n);

// Makes `text` the whole content of `path` as one step a crash or a full
// disk cannot split: written to "<path>.tmp" (at most 1019 characters of
// path), flushed, synced, then renamed over path. 0; ERR_FOPEN, ERR_FWRITE,
// ERR_FFLUSH, ERR_FSYNC or ERR_RENAME of the step that failed, with path
// left as it was and the temporary file removed. Writes past the process's
// file-size limit fail (the runtime ignores SIGXFSZ).
int talox_replace_file(const char* path, const std::string& text);

// Sets the file's length; ERR_TRUNCATE on failure.
int talox_truncate(const char* path, double size);

// 0 if something exists at path (left untouched) or an empty file was created;
// -1 if it can't be created.
int talox_touch_file(const char* path);

// Copies contents, owner, group and permission bits of the file read (through
// a link, of its target; owner/group failures are ignored). dst is created
// without following a link and only a regular file there is replaced.
// ERR_FOPEN when either file can't be opened (dst a link, a directory or a
// FIFO included), ERR_FWRITE on a short write or failed close (the metadata
// is still copied), else 0.
int talox_copy(const char* src, const char* dst);

// Renames, falling back on the system's mv (no shell; never onto an existing
// directory, which mv would move the file into); retries with random
// pauses for 5 s after a first failure. The result of the last attempt: 0 or
// ERR_RENAME.
int talox_rename(const char* old_name, const char* new_name);

// Directory scanning. dir_open returns null when the directory can't be
// opened. dir_scan gives the next entry other than "." and ".." (hidden names
// included), copying at most size - 1 characters into name unless it is
// null; 0, or ERR_READDIR when none is left (or dirp is null). dir_close
// ignores a null stream.
DIR* dir_open(const char* path);
int dir_scan(char* name, DIR* dirp, int size);
void dir_close(DIR* dirp);

// Iterates over one directory's entries, skipping every name that begins
// with "." . Owns its directory stream.
class DirScanner {
  public:
    explicit DirScanner(std::string const& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // Next entry's name; false when none is left or the directory didn't open.
    bool scan(std::string& name);

  private:
    DIR* dirp;
};

// 0 if path already is a directory (a link to one does not count), else
// creates it and then sets its mode to 0771, leaving the process's umask
// alone (another thread may be creating files meanwhile). ERR_MKDIR when it
// can't be created or given that mode.
int talox_mkdir(const char* path);

// Creates, below dir, every directory named by file_path's components except
// the last ("d", "a/b/c.txt" makes d/a and d/a/b). ERR_BUFFER_OVERFLOW when
// the two lengths exceed 1023, talox_mkdir's error when one fails, else 0.
int talox_make_dirs(const char* dir, const char* file_path);

// Removes an empty directory; ERR_RMDIR on failure.
int talox_rmdir(const char* path);

// Deletes everything inside a directory, recursively (dangling links too),
// keeping the directory. A link to a directory is removed, its target left.
// 0 (also when it can't be opened), or the first failing delete's error.
int clean_out_dir(const char* path);

// Total size of the regular files in dir (links and devices skipped), of its
// subdirectories too when recurse is set. 0, or ERR_OPENDIR (size 0).
int dir_size(const char* path, double& size, bool recurse);

// Changes only the group of path; group id 0 does nothing. ERR_CHOWN on failure.
int talox_chown(const char* path, gid_t gid);

// An advisory write lock on a lock file, excluding other processes (not other
// threads of this one). The destructor closes the descriptor, ending the lock,
// but leaves the file.
struct FILE_LOCK {
    int fd;  // -1 while no file is open
    bool locked;

    FILE_LOCK();
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens path (created 0664) unless a descriptor is open, then takes the
    // lock without waiting. 0; ERR_OPEN when the file can't be opened;
    // ERR_FCNTL when another process holds the lock (the descriptor stays
    // open for a later attempt).
    int lock(const char* path);
    // Closes the descriptor and deletes the lock file; always 0.
    int unlock(const char* path);
};

// The working directory into buffer (1024 bytes); buffer, or null on failure.
char* talox_getcwd(char* buffer);

// result (1024 bytes) = working directory + "/" + rel (when rel is not empty),
// cut to fit.
void relative_to_absolute(const char* rel, char* result);

// The code get_filesystem_info returns when statvfs fails. It has no entry in
// the error table, so taloxerror gives "Error -236".
constexpr int kStatvfsFailed = -236;

// Total and free bytes (free to unprivileged users) of the file system holding
// path. 0, or kStatvfsFailed after printing the system error for "statvfs".
int get_filesystem_info(double& total, double& free_space, const char* path);
