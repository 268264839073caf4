/*
 * Checks the file helpers against a real temporary directory, with failures produced by swapping
 * entries of the sys_calls table for functions that refuse or miscount. Code that retries pauses
 * through the clock, so such tests install a FAKE_CLOCK and several seconds of waiting pass at
 * once while still being measurable. The fixture resets the shared counters before each test and
 * the call table after it, because both are global. Near the end a child process holds a lock to
 * test a conflict between processes.
 */
#include "lib/filesys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/syscalls.h"
#include "lib/util.h"
#include "tests/support/temp_dir.h"

namespace {

// A system call that fails its first `fail_calls` calls with EBUSY, then
// does the real work. Counts every call.
int g_calls = 0;
// With 2, calls 1 and 2 fail and call 3 does the work. Tests use 1 << 30 for a call that never
// succeeds.
int g_fail_calls = 0;
// When not empty, flaky_rename creates this file just before its first real rename.
std::string g_create_on_success;

int flaky_unlink(const char* path) {
    if (++g_calls <= g_fail_calls) {
        errno = EBUSY;
        return -1;
    }
    return ::unlink(path);
}

int flaky_rename(const char* from, const char* to) {
    if (++g_calls <= g_fail_calls) {
        errno = EBUSY;
        return -1;
    }
    // The source appears only now, so the fallback mv of the earlier
    // attempts had nothing to move and failed as well.
    if (!g_create_on_success.empty()) {
        FILE* f = fopen(g_create_on_success.c_str(), "w");
        if (f) fclose(f);
    }
    return ::rename(from, to);
}

// Writes nothing and reports one item fewer than asked. With n of 0 it returns 0, as n - 1 would
// wrap around to a huge count.
size_t short_fwrite(const void* p, size_t size, size_t n, FILE* f) { return n > 0 ? n - 1 : 0; }

class FilesysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls = 0;
        g_fail_calls = 0;
        g_create_on_success.clear();
    }
    // The table is global, so a replacement left in place would reach the tests that follow.
    void TearDown() override { sys_calls_reset(); }
    TEMP_DIR dir;
};

TEST_F(FilesysTest, TypeTestsWithLinks) {
    std::string file = dir.write("f", "x");
    std::string sub = dir.mkdir("d");
    symlink(file.c_str(), (dir / "lf").c_str());
    symlink(sub.c_str(), (dir / "ld").c_str());
    symlink((dir / "none").c_str(), (dir / "dangling").c_str());
    struct {
        std::string path;
        // Expected answers in the order of the calls below. The plain tests judge the link itself,
        // so both are false for a link; the following ones judge its target; the last is true even
        // for a link that leads nowhere.
        bool file, directory, file_follow, dir_follow, any;
    } cases[] = {
        {file, true, false, true, false, true},
        {sub, false, true, false, true, true},
        {dir / "lf", false, false, true, false, true},
        {dir / "ld", false, false, false, true, true},
        {dir / "dangling", false, false, false, false, true},
        {dir / "none", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const char* p = c.path.c_str();
        EXPECT_EQ(c.file, is_file(p)) << p;
        EXPECT_EQ(c.directory, is_dir(p)) << p;
        EXPECT_EQ(c.file_follow, is_file_follow_symlinks(p)) << p;
        EXPECT_EQ(c.dir_follow, is_dir_follow_symlinks(p)) << p;
        EXPECT_EQ(c.any, talox_file_or_symlink_exists(p)) << p;
    }
    EXPECT_TRUE(is_dir_empty(sub.c_str()));
    // A directory that doesn't exist counts as empty, so "empty" is no proof that it is there.
    EXPECT_TRUE(is_dir_empty((dir / "none").c_str()));
    EXPECT_FALSE(is_dir_empty(dir.path().c_str()));
}

TEST_F(FilesysTest, DeleteMissingPathSucceedsAndRemembersNothing) {
    // A marker in the global buffer for the last failed path: it must survive calls that succeed,
    // including the deletion of a file that isn't there.
    strcpy(talox_failed_file, "before");
    EXPECT_EQ(0, talox_delete_file((dir / "none").c_str()));
    EXPECT_STREQ("before", talox_failed_file);
    std::string f = dir.write("f", "x");
    EXPECT_EQ(0, talox_delete_file(f.c_str()));
    EXPECT_FALSE(talox_file_or_symlink_exists(f.c_str()));
}

TEST_F(FilesysTest, DeleteRetriesUntilTheFileGoes) {
    FAKE_CLOCK clock;
    std::string f = dir.write("f", "x");
    sys_calls.unlink = flaky_unlink;
    g_fail_calls = 2;
    double start = clock.now();
    EXPECT_EQ(0, talox_delete_file(f.c_str()));
    EXPECT_EQ(3, g_calls);
    // Fake time moves only through pauses here, so this shows that the retries waited between
    // attempts. Two pauses together stay within 4 seconds.
    EXPECT_GT(clock.now(), start);
    EXPECT_LE(clock.now() - start, 4.0);
    EXPECT_FALSE(talox_file_exists(f.c_str()));
}

TEST_F(FilesysTest, DeleteGivesUpAfterFiveSeconds) {
    FAKE_CLOCK clock;
    double start = clock.now();
    std::string f = dir.write("f", "x");
    sys_calls.unlink = flaky_unlink;
    g_fail_calls = 1 << 30;
    EXPECT_EQ(ERR_UNLINK, talox_delete_file(f.c_str()));
    EXPECT_STREQ(f.c_str(), talox_failed_file);
    EXPECT_GE(clock.now() - start, 5.0);
    // The limit is checked between attempts, so the last pause may run past 5 seconds, but not
    // far.
    EXPECT_LE(clock.now() - start, 7.0);
    EXPECT_GE(g_calls, 3);
    EXPECT_TRUE(talox_file_exists(f.c_str()));
}

int g_unlink_errno = 0;

// Refuses with the chosen error and leaves the file alone, so the rows of the table below can
// share the same two paths.
int refusing_unlink(const char*) {
    ++g_calls;
    errno = g_unlink_errno;
    return -1;
}

// A removal that can never succeed ends at once, without a single pause; one
// a retry may mend still waits its bounded time. A name gone meanwhile is
// deleted.
TEST_F(FilesysTest, DeleteRetriesOnlyWhatARetryCanMend) {
    std::string file = dir.write("talox_trickle_up.xml", "x");
    std::string sub = dir.mkdir("trickle_up_0.xml");  // a directory named like a file
    struct {
        std::string path;
        int err;  // 0: the real unlink
        int rv;
        // Whether the call paused at least once before returning.
        bool retried;
    } cases[] = {
        {sub, 0, ERR_UNLINK, false},
        {sub, EPERM, ERR_UNLINK, false},
        {sub, EACCES, ERR_UNLINK, false},
        {file, ENOTDIR, ERR_UNLINK, false},
        {file, ENAMETOOLONG, ERR_UNLINK, false},
        {file, ELOOP, ERR_UNLINK, false},
        {file, ENOENT, 0, false},
        {file, EACCES, ERR_UNLINK, true},
        {file, EIO, ERR_UNLINK, true},
    };
    for (const auto& c : cases) {
        // A new clock for each row, so that its list of sleeps starts empty.
        FAKE_CLOCK clock;
        g_calls = 0;
        g_unlink_errno = c.err;
        // EACCES appears for both paths with different outcomes: retried for the file, given up at
        // once for the directory. The error alone doesn't decide; what stands at the path counts
        // too.
        sys_calls.unlink = c.err ? refusing_unlink : ::unlink;
        strcpy(talox_failed_file, "before");
        EXPECT_EQ(c.rv, talox_delete_file(c.path.c_str())) << c.path << " " << c.err;
        EXPECT_EQ(c.retried, !clock.sleeps().empty()) << c.path << " " << c.err;
        // The failed path is recorded only with an error. ENOENT ends as success and leaves the
        // marker.
        EXPECT_STREQ(c.rv ? c.path.c_str() : "before", talox_failed_file);
        EXPECT_TRUE(talox_file_exists(c.path.c_str()));
    }
}

TEST_F(FilesysTest, RenameRetriesThroughFailedAttempts) {
    FAKE_CLOCK clock;
    std::string from = dir / "a", to = dir / "b";
    sys_calls.rename = flaky_rename;
    g_fail_calls = 2;
    // The source doesn't exist at first. Attempts 1 and 2 fail in both the system call and the
    // fallback; the third call creates the file and renames it, hence 3 calls.
    g_create_on_success = from;
    EXPECT_EQ(0, talox_rename(from.c_str(), to.c_str()));
    EXPECT_EQ(3, g_calls);
    EXPECT_TRUE(is_file(to.c_str()));
}

TEST_F(FilesysTest, RenameFallsBackOnMvAndGivesUp) {
    FAKE_CLOCK clock;
    double start = clock.now();
    std::string from = dir.write("-a", "data"), to = dir / "b";
    sys_calls.rename = flaky_rename;
    g_fail_calls = 1 << 30;
    // The system call keeps failing; mv moves the file, even one whose name
    // begins with "-".
    EXPECT_EQ(0, talox_rename(from.c_str(), to.c_str()));
    // One refused call and then mv did the job, so there was no second round.
    EXPECT_EQ(1, g_calls);
    EXPECT_EQ("data", read_all(to));
    // With no source mv fails as well, so this call runs through the whole retry time and the
    // destination keeps its content.
    EXPECT_EQ(ERR_RENAME, talox_rename((dir / "none").c_str(), to.c_str()));
    EXPECT_GE(clock.now() - start, 5.0);
    EXPECT_EQ("data", read_all(to));
}

TEST_F(FilesysTest, RenameOntoADirectoryDoesNotMoveIntoIt) {
    FAKE_CLOCK clock;
    std::string from = dir.write("a", "data");
    std::string target = dir.mkdir("d");
    dir.write("d/other", "");
    // rename() refuses to replace a directory by a file; mv would put the
    // file inside it and report success.
    EXPECT_EQ(ERR_RENAME, talox_rename(from.c_str(), target.c_str()));
    EXPECT_EQ("data", read_all(from));
    EXPECT_FALSE(talox_file_or_symlink_exists((target + "/a").c_str()));
}

TEST_F(FilesysTest, SizesTouchAndTruncate) {
    FAKE_CLOCK clock;  // failed opens pause before giving up
    std::string f = dir.write("f", "0123456789");
    // Shows further down whether the out parameter is written on failure: after the missing file
    // it still holds 10.
    double size = -1;
    EXPECT_EQ(0, file_size(f.c_str(), size));
    EXPECT_EQ(10, size);
    EXPECT_EQ(ERR_NOT_FOUND, file_size((dir / "none").c_str(), size));
    EXPECT_EQ(10, size);
    EXPECT_EQ(0, talox_truncate(f.c_str(), 4));
    EXPECT_EQ("0123", read_all(f));
    EXPECT_EQ(ERR_TRUNCATE, talox_truncate((dir / "none").c_str(), 4));
    // A length too large for a file offset and a negative one are both refused, and the file keeps
    // its 4 bytes.
    EXPECT_EQ(ERR_TRUNCATE, talox_truncate(f.c_str(), 1e30));
    EXPECT_EQ(ERR_TRUNCATE, talox_truncate(f.c_str(), -1));
    EXPECT_EQ("0123", read_all(f));

    // An old time, so that an update by the touch would be visible. It stays at 1000000: touching
    // an existing file changes neither its time nor its content, and only a missing file is
    // created.
    struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, f.c_str(), old_times, 0);
    EXPECT_EQ(0, talox_touch_file(f.c_str()));
    struct stat st;
    stat(f.c_str(), &st);
    EXPECT_EQ(1000000, st.st_mtime);
    EXPECT_EQ("0123", read_all(f));
    EXPECT_EQ(0, talox_touch_file((dir / "new").c_str()));
    EXPECT_TRUE(is_file((dir / "new").c_str()));
    EXPECT_EQ(-1, talox_touch_file((dir / "none/new").c_str()));
}

TEST_F(FilesysTest, CopyContentsAndPermissions) {
    FAKE_CLOCK clock;
    std::string big(200000, 'z');
    std::string src = dir.write("src", big);
    chmod(src.c_str(), 0640);
    std::string dst = dir.write("dst", "old");
    // The destination exists with a wider mode than the source. The copy must bring it to 0640,
    // not just replace the bytes.
    chmod(dst.c_str(), 0777);
    EXPECT_EQ(0, talox_copy(src.c_str(), dst.c_str()));
    EXPECT_EQ(big, read_all(dst));
    struct stat st;
    stat(dst.c_str(), &st);
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // Through a link, the copy takes the mode of the file it copied, not
    // the link's own rwxrwxrwx.
    symlink(src.c_str(), (dir / "link").c_str());
    EXPECT_EQ(0, talox_copy((dir / "link").c_str(), dst.c_str()));
    stat(dst.c_str(), &st);
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ(ERR_FOPEN, talox_copy((dir / "none").c_str(), dst.c_str()));
    EXPECT_EQ(ERR_FOPEN, talox_copy(src.c_str(), (dir / "none/x").c_str()));
    // Comes last because every later write through the table in this test would fail too. A short
    // count must be an error even though no call returned a failure code.
    sys_calls.fwrite = short_fwrite;
    EXPECT_EQ(ERR_FWRITE, talox_copy(src.c_str(), dst.c_str()));
}

// The copy never writes through what is at its destination: a link there
// (dangling or not) or a FIFO is refused and its target left as it was.
TEST_F(FilesysTest, CopyNeverFollowsOrReplacesALinkAtTheDestination) {
    std::string src = dir.write("src", "new");
    std::string target = dir.write("target", "kept");
    symlink(target.c_str(), (dir / "to_target").c_str());
    symlink((dir / "created_outside").c_str(), (dir / "dangling").c_str());
    // A plain open of a FIFO for writing waits for a reader. There is none, so a copy that did
    // that would hang here.
    mkfifo((dir / "fifo").c_str(), 0644);
    for (const char* name : {"to_target", "dangling", "fifo"}) {
        EXPECT_EQ(ERR_FOPEN, talox_copy(src.c_str(), (dir / name).c_str())) << name;
    }
    EXPECT_EQ("kept", read_all(target));
    EXPECT_FALSE(talox_file_or_symlink_exists((dir / "created_outside").c_str()));
}

// The reader of a guest's file: only a regular file with one link, named by
// one component, directly inside a directory that is not a link itself.
TEST_F(FilesysTest, ReadRegularFileInDirRefusesWhatIsNotTheGuestsOwn) {
    std::string d = dir.mkdir("shared");
    dir.write("shared/plain", "text");
    std::string outside = dir.write("outside", "host data");
    // Gives the outside file a second name in the directory. It looks like a regular file there;
    // only its link count of 2 gives it away.
    link(outside.c_str(), (dir / "shared/hard").c_str());
    symlink(outside.c_str(), (dir / "shared/soft").c_str());
    mkfifo((dir / "shared/fifo").c_str(), 0644);
    dir.mkdir("shared/sub");
    // The inner file exists, so the refusal of sub/inner is about the slash in the name and not
    // about a failed lookup.
    dir.write("shared/sub/inner", "inner");
    symlink(d.c_str(), (dir / "linked_dir").c_str());
    struct Case {
        std::string dir;
        const char* name;
        int result;
    } cases[] = {
        {d, "plain", 0},
        {d, "missing", ERR_NOT_FOUND},
        {d, "hard", ERR_NOT_UNIQUE},
        {d, "soft", ERR_SYMLINK},
        {d, "fifo", ERR_INVALID_PARAM},
        {d, "sub", ERR_INVALID_PARAM},
        {d, "sub/inner", ERR_BAD_FILENAME},
        {d, "..", ERR_BAD_FILENAME},
        {d, "", ERR_BAD_FILENAME},
        {dir / "linked_dir", "plain", ERR_SYMLINK},
    };
    for (const Case& c : cases) {
        std::string text = "old";
        EXPECT_EQ(c.result, read_regular_file_in_dir(c.dir.c_str(), c.name, text, 100, false))
            << c.dir << " " << c.name;
        // On failure the text is emptied, so a caller can't mistake the content of an earlier read
        // for this one.
        EXPECT_EQ(text, c.result == 0 ? "text" : "") << c.name;
    }
}

// Each write leaves exactly the new bytes, whether the file was missing, as
// long, longer or shorter; the inode stays the same (written in place).
TEST_F(FilesysTest, OverwriteLeavesExactlyTheNewContent) {
    std::string path = dir / "status";
    // The order matters: the file is missing for the first text, then gets the same length, 16
    // bytes, then 2, where leftovers of the longer text would show, then none, then grows again.
    const char* texts[] = {"0123456789", "abcdefghij", "abcdefghijKLMNOP", "xy", "", "tail"};
    ino_t first = 0;
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        ASSERT_EQ(0, talox_overwrite_file(path.c_str(), t, strlen(t)));
        EXPECT_EQ(t, read_all(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // Remembers the inode of the first write; each later write must find the same one.
        if (!first) first = st.st_ino;
        EXPECT_EQ(first, st.st_ino);
    }
    EXPECT_EQ(ERR_FOPEN, talox_overwrite_file((dir / "none/x").c_str(), "a", 1));
    EXPECT_EQ(ERR_FOPEN, talox_overwrite_file(dir.path().c_str(), "a", 1));
}

TEST_F(FilesysTest, DirScanAndScanner) {
    dir.write("a", "");
    dir.write(".x", "");
    dir.mkdir("sub");
    std::set<std::string> all, visible;
    DIR* d = dir_open(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    char name[256];
    while (dir_scan(name, d, sizeof name) == 0) all.insert(name);
    // Asking again after the end gives the same error, so the end of the listing and a failed read
    // can't be told apart by the result.
    EXPECT_EQ(ERR_READDIR, dir_scan(name, d, sizeof name));
    dir_close(d);
    dir_close(nullptr);
    EXPECT_EQ((std::set<std::string>{"a", ".x", "sub"}), all);
    EXPECT_EQ(nullptr, dir_open((dir / "none").c_str()));
    EXPECT_EQ(ERR_READDIR, dir_scan(name, nullptr, sizeof name));

    DirScanner scanner(dir.path());
    std::string entry;
    while (scanner.scan(entry)) visible.insert(entry);
    // The scanner leaves out the name with a leading dot, which dir_scan returned. Neither gives
    // the entries "." and "..".
    EXPECT_EQ((std::set<std::string>{"a", "sub"}), visible);
    DirScanner missing(dir / "none");
    EXPECT_FALSE(missing.scan(entry));
}

TEST_F(FilesysTest, MkdirAndMakeDirs) {
    std::string d = dir / "d";
    mode_t before = umask(022);
    EXPECT_EQ(0, talox_mkdir(d.c_str()));
    EXPECT_EQ(0, talox_mkdir(d.c_str()));
    struct stat st;
    stat(d.c_str(), &st);
    // Under a umask of 022 a plain mkdir with mode 0771 would give 0751. The full 0771 shows that
    // the mode is set regardless of the umask.
    EXPECT_EQ(0771u, st.st_mode & 0777);
    // umask returns the mask it replaces, so this restores the old one and checks that 022 was
    // still in force.
    EXPECT_EQ(022u, umask(before));
    std::string f = dir.write("f", "");
    EXPECT_EQ(ERR_MKDIR, talox_mkdir(f.c_str()));
    symlink(d.c_str(), (dir / "link").c_str());
    // A link is refused even though it leads to a directory, while an existing real directory is
    // accepted above.
    EXPECT_EQ(ERR_MKDIR, talox_mkdir((dir / "link").c_str()));

    // The part after the last slash is taken as a file name and not created. A path ending in a
    // slash therefore has all its parts created.
    EXPECT_EQ(0, talox_make_dirs(d.c_str(), "a/b/c.txt"));
    EXPECT_TRUE(is_dir((d + "/a/b").c_str()));
    EXPECT_FALSE(talox_file_or_symlink_exists((d + "/a/b/c.txt").c_str()));
    EXPECT_EQ(0, talox_make_dirs(d.c_str(), "x/y/"));
    EXPECT_TRUE(is_dir((d + "/x/y").c_str()));
    EXPECT_EQ(0, talox_make_dirs(d.c_str(), "plain"));
    EXPECT_EQ(0, talox_make_dirs(d.c_str(), ""));
    EXPECT_FALSE(talox_file_or_symlink_exists((d + "/plain").c_str()));
    EXPECT_EQ(ERR_MKDIR, talox_make_dirs(dir.path().c_str(), "f/sub/x"));
    std::string long_path(1024, 'a');
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, talox_make_dirs(d.c_str(), long_path.c_str()));
    // Refused because a still contains b. Removing b itself then succeeds.
    EXPECT_EQ(ERR_RMDIR, talox_rmdir((d + "/a").c_str()));
    EXPECT_EQ(0, talox_rmdir((d + "/a/b").c_str()));
}

mode_t g_umask_in_mkdir = 0;

int umask_noting_mkdir(const char* path, mode_t mode) {
    // The mask can only be read by setting another one, so it is put back on the next line.
    g_umask_in_mkdir = umask(0);
    umask(g_umask_in_mkdir);
    return ::mkdir(path, mode);
}

int refusing_fchmodat(int, const char*, mode_t, int) {
    errno = EPERM;
    return -1;
}

// The umask is the whole process's: a timer thread creating a file while
// mkdir ran under a umask of 0 would make it writable by everyone.
TEST_F(FilesysTest, MkdirLeavesTheUmaskAlone) {
    sys_calls.mkdir = umask_noting_mkdir;
    for (mode_t mask : {022, 077}) {
        const mode_t before = umask(mask);
        // Each mask needs its own directory, since an existing one would be accepted without a new
        // mkdir.
        const std::string d = dir / ("d" + std::to_string(mask));
        EXPECT_EQ(0, talox_mkdir(d.c_str()));
        EXPECT_EQ(mask, g_umask_in_mkdir);
        EXPECT_EQ(mask, umask(before));
        struct stat st;
        ASSERT_EQ(0, stat(d.c_str(), &st));
        EXPECT_EQ(0771u, st.st_mode & 0777);
    }
    // mkdir itself works, but the mode can't be set. That must be reported, or the caller would go
    // on with a directory of the wrong mode.
    sys_calls.fchmodat = refusing_fchmodat;
    EXPECT_EQ(ERR_MKDIR, talox_mkdir((dir / "unset").c_str()));
}

TEST_F(FilesysTest, CleanOutDirKeepsTopAndLinkedTrees) {
    EXPECT_EQ(0, clean_out_dir((dir / "none").c_str()));
    TEMP_DIR outside;
    std::string kept = outside.write("keep", "k");
    std::string top = dir.mkdir("top");
    dir.mkdir("top/a");
    dir.mkdir("top/a/b");
    dir.write("top/a/b/f", "1");
    dir.write("top/.hidden", "2");
    dir.write("top/g", "3");
    // The link must be removed as a link. Following it would delete the file in the other
    // directory, which the last check looks for.
    symlink(outside.path().c_str(), (top + "/to_outside").c_str());
    symlink((top + "/gone").c_str(), (top + "/a/dangling").c_str());
    EXPECT_EQ(0, clean_out_dir(top.c_str()));
    EXPECT_TRUE(is_dir(top.c_str()));
    EXPECT_TRUE(is_dir_empty(top.c_str()));
    EXPECT_EQ("k", read_all(kept));
}

TEST_F(FilesysTest, CleanOutDirReportsAFileThatStays) {
    FAKE_CLOCK clock;
    std::string top = dir.mkdir("top");
    std::string f = dir.write("top/f", "1");
    symlink((top + "/gone").c_str(), (top + "/dangling").c_str());
    sys_calls.unlink = flaky_unlink;
    g_fail_calls = 1 << 30;
    EXPECT_EQ(ERR_UNLINK, clean_out_dir(top.c_str()));
    EXPECT_TRUE(talox_file_exists(f.c_str()));
    // The dangling link stays too: its removal goes through the same refusing call.
    EXPECT_TRUE(is_symlink((top + "/dangling").c_str()));
}

TEST_F(FilesysTest, DirSize) {
    dir.write("a", "12345");
    dir.mkdir("sub");
    dir.mkdir("sub/deeper");
    dir.write("sub/b", "123");
    dir.write("sub/deeper/c", "12");
    symlink((dir / "a").c_str(), (dir / "link").c_str());
    double size = -1;
    EXPECT_EQ(0, dir_size(dir.path().c_str(), size, false));
    EXPECT_EQ(5, size);
    EXPECT_EQ(0, dir_size(dir.path().c_str(), size, true));
    // 5 bytes at the top, 3 in sub and 2 below it make 10. The link to a isn't counted, or the sum
    // would be 15, and the directories add nothing of their own.
    EXPECT_EQ(10, size);
    EXPECT_EQ(ERR_OPENDIR, dir_size((dir / "none").c_str(), size, true));
    // Here a failure sets the size to 0, unlike file_size, which leaves it alone.
    EXPECT_EQ(0, size);
}

TEST_F(FilesysTest, ChownGroup) {
    std::string f = dir.write("f", "");
    EXPECT_EQ(0, talox_chown(f.c_str(), 0));
    // An owner may set the group it runs under without privileges. When that group is 0 the test
    // uses 1 instead, so as not to repeat the line above.
    EXPECT_EQ(0, talox_chown(f.c_str(), getgid() ? getgid() : 1));
    EXPECT_EQ(ERR_CHOWN, talox_chown((dir / "none").c_str(), 1));
}

// Locks `path` in a child process, tells the parent, and holds the lock
// until the parent closes the pipe.
pid_t lock_in_child(const std::string& path, int& release_fd) {
    // The first pipe carries one byte of result from child to parent. The second never carries
    // data: closing its write end is the signal to let go.
    int ready[2], release[2];
    if (pipe(ready) || pipe(release)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // If the child kept its own copy of the write end, its read below would never see the end
        // of the pipe and it would wait forever.
        close(release[1]);
        FILE_LOCK lock;
        char ok = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
        while (read(release[0], &c, 1) > 0) {
        }
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(0);
    }
    // With the parent's copy closed, a child that dies early ends the read below with 0 bytes,
    // which counts as refused, instead of blocking the test.
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1) ok = 'n';
    close(ready[0]);
    release_fd = release[1];
    return ok == 'y' ? pid : -1;
}

TEST_F(FilesysTest, FileLockRefusedWhileAnotherProcessHoldsIt) {
    std::string path = dir / "lockfile";
    int release_fd = -1;
    pid_t child = lock_in_child(path, release_fd);
    ASSERT_GT(child, 0);
    FILE_LOCK lock;
    EXPECT_EQ(ERR_FCNTL, lock.lock(path.c_str()));
    EXPECT_FALSE(lock.locked);
    int fd = lock.fd;
    EXPECT_GE(fd, 0);
    // The refused lock leaves the descriptor open, and a second attempt must use the same one.
    // Opening again each time would leak a descriptor per retry.
    EXPECT_EQ(ERR_FCNTL, lock.lock(path.c_str()));
    EXPECT_EQ(fd, lock.fd);
    close(release_fd);
    int status;
    // Waits until the child is really gone. Closing the pipe only asks it to leave, and a retry
    // before its exit could still be refused.
    waitpid(child, &status, 0);
    EXPECT_EQ(0, lock.lock(path.c_str()));
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(fd, lock.fd);
    EXPECT_EQ(0, lock.unlock(path.c_str()));
    EXPECT_EQ(-1, lock.fd);
    EXPECT_FALSE(lock.locked);
    // Unlocking also removes the lock file, besides closing the descriptor.
    EXPECT_FALSE(talox_file_exists(path.c_str()));
}

TEST_F(FilesysTest, FileLockCannotOpen) {
    FILE_LOCK lock;
    EXPECT_EQ(ERR_OPEN, lock.lock((dir / "none/lockfile").c_str()));
    EXPECT_EQ(-1, lock.fd);
}

TEST_F(FilesysTest, WorkingDirectoryAndFilesystem) {
    char cwd[1024], abs[1024];
    ASSERT_EQ(cwd, talox_getcwd(cwd));
    relative_to_absolute("x/y", abs);
    EXPECT_EQ(std::string(cwd) + "/x/y", abs);
    // An empty path gives the directory itself, without a slash at the end.
    relative_to_absolute("", abs);
    EXPECT_STREQ(cwd, abs);
    std::string very_long(2000, 'n');
    relative_to_absolute(very_long.c_str(), abs);
    // The result is cut to 1023 characters plus the terminator, the size of the buffer. No error
    // is returned, so a path that is too long comes back shortened.
    EXPECT_EQ(1023u, strlen(abs));

    double total = 0, free_space = 0;
    EXPECT_EQ(0, get_filesystem_info(total, free_space, dir.path().c_str()));
    EXPECT_GT(total, 0);
    EXPECT_LE(free_space, total);
    EXPECT_EQ(kStatvfsFailed, get_filesystem_info(total, free_space, (dir / "none").c_str()));
}

}  // namespace
