// The incremental copy of a growing file and the positioned tail read,
// checked against the plain reading (the whole source file) after every
// kind of change a log goes through.
#include "lib/file_mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"

namespace {

std::string slurp(const std::string& path) {
    // Binary reading keeps zero bytes. A file that can't be opened gives an empty string, not an
    // error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text, std::ios::openmode mode) {
    std::ofstream(path, std::ios::binary | mode) << text;
}

class FileMirrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the final name is read back from the same
        // string.
        std::string t = testing::TempDir() + "gw_mirror_XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
        src = dir + "/VBox.log";
        dst = dir + "/copy.log";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, src, dst;
};

// One change to the source or the copy, made before a refresh. The steps run in order on the same
// two files, so each starts from what the previous one left.
struct STEP {
    const char* what;
    bool whole;  // the change needs a copy afresh; otherwise only new bytes are copied
    std::function<void(const std::string& src, const std::string& dst)> change;
};

std::string lines(int n, const char* tag) {
    std::string s;
    for (int i = 0; i < n; i++) s += std::string(tag) + " line " + std::to_string(i) + "\n";
    return s;
}

TEST_F(FileMirrorTest, CopyStaysEqualToTheSourceThroughEveryChange) {
    const auto app = std::ios::app;
    const auto trunc = std::ios::trunc;
    // The hard case is the rewrite in place: 39 bytes become 710 in the same inode, which by size
    // and inode alone looks like growth. Appending the last 671 bytes would leave a wrong
    // beginning, so a copy afresh is expected. The step "growth past a chunk" adds 54890 bytes at
    // once.
    const STEP steps[] = {
        {"first copy", true, [](auto& s, auto&) { put(s, lines(300, "a"), trunc); }},
        {"growth", false, [](auto& s, auto&) { put(s, lines(50, "b"), app); }},
        {"no change", false, [](auto&, auto&) {}},
        {"partial last line", false, [](auto& s, auto&) { put(s, "half a li", app); }},
        {"line completed", false, [](auto& s, auto&) { put(s, "ne\n", app); }},
        {"zero bytes", false, [](auto& s, auto&) { put(s, std::string("z\0z\0\n", 5), app); }},
        {"growth past a chunk", false, [](auto& s, auto&) { put(s, lines(4000, "big"), app); }},
        {"replaced by rename", true,
         [](auto& s, auto&) {
             // Written under another name first, so the rename puts a different inode at the
             // source path.
             put(s + ".new", lines(20, "rotated"), trunc);
             ASSERT_EQ(rename((s + ".new").c_str(), s.c_str()), 0);
         }},
        {"grown after rotation", false, [](auto& s, auto&) { put(s, lines(5, "c"), app); }},
        {"shrank", true, [](auto& s, auto&) { put(s, lines(3, "short"), trunc); }},
        {"rewritten in place past the old size", true,
         [](auto& s, auto&) { put(s, lines(40, "rewritten"), trunc); }},
        {"emptied", true, [](auto& s, auto&) { put(s, "", trunc); }},
        {"grown from empty", false, [](auto& s, auto&) { put(s, lines(2, "d"), app); }},
        {"copy changed by someone else", true, [](auto&, auto& d) { put(d, "tampered\n", app); }},
        {"copy removed", true, [](auto&, auto& d) { unlink(d.c_str()); }},
        {"copy replaced", true,
         [](auto&, auto& d) {
             // Same size and content, another file (made before the old
             // one goes, so it can't get the old inode number).
             put(d + ".new", lines(2, "d"), trunc);
             ASSERT_EQ(rename((d + ".new").c_str(), d.c_str()), 0);
         }},
        {"grown again", false, [](auto& s, auto&) { put(s, lines(7, "e"), app); }},
    };
    // One object for all steps: it has to remember between refreshes how far it copied and from
    // which file.
    FILE_MIRROR mirror;
    for (const STEP& step : steps) {
        step.change(src, dst);
        ASSERT_EQ(mirror.refresh(src.c_str(), dst.c_str()), 0) << step.what;
        EXPECT_EQ(slurp(dst), slurp(src)) << step.what;
        // Tells how the last refresh worked. Equal content alone would also pass if every refresh
        // copied the whole file, so this is what proves the copy is incremental.
        EXPECT_EQ(mirror.copied_whole(), step.whole) << step.what;
    }
}

TEST_F(FileMirrorTest, MissingSourceLeavesTheCopyAndUnwritableCopyIsRetried) {
    FILE_MIRROR mirror;
    EXPECT_EQ(mirror.refresh(src.c_str(), dst.c_str()), ERR_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(dst));

    put(src, "one\n", std::ios::trunc);
    // The parent directory doesn't exist, so the copy can't be created. The same mirror must then
    // succeed with a good path, which means the failed attempt may not count as bytes already
    // copied.
    std::string blocked = dir + "/no_such_dir/copy.log";
    EXPECT_EQ(mirror.refresh(src.c_str(), blocked.c_str()), ERR_FOPEN);
    ASSERT_EQ(mirror.refresh(src.c_str(), dst.c_str()), 0);
    put(src, "two\n", std::ios::app);
    unlink(src.c_str());
    EXPECT_EQ(mirror.refresh(src.c_str(), dst.c_str()), ERR_NOT_FOUND);
    // The second line was written, but the source vanished before a refresh could see it. The copy
    // keeps its last good state.
    EXPECT_EQ(slurp(dst), "one\n");
}

TEST_F(FileMirrorTest, TailIsTheLastBytesOfTheFile) {
    // 10890 bytes of lines plus 4 make 10894, more than the 8192 asked for below, so that case
    // really cuts. The explicit length keeps the zero byte in the string.
    std::string text = lines(1000, "t") + std::string("\0end", 4);
    put(src, text, std::ios::trunc);
    struct CASE {
        size_t max_len;
        std::string want;
    };
    const CASE cases[] = {
        {0, text},                                // whole file
        {8192, text.substr(text.size() - 8192)},  // last bytes, zero byte kept
        {text.size() + 10, text},                 // longer than the file
        {1, "d"},
    };
    std::string got(50000, 'x');  // earlier content is replaced, not kept
    for (const CASE& c : cases) {
        ASSERT_EQ(read_file_tail(src.c_str(), got, c.max_len), 0) << c.max_len;
        EXPECT_EQ(got, c.want) << c.max_len;
    }
    put(src, "", std::ios::trunc);
    ASSERT_EQ(read_file_tail(src.c_str(), got, 100), 0);
    EXPECT_EQ(got, "");
    // A failed open must leave the caller's buffer as it is.
    got = "untouched";
    EXPECT_EQ(read_file_tail((dir + "/missing").c_str(), got, 100), ERR_FOPEN);
    EXPECT_EQ(got, "untouched");
}

// The tail read with the refresh is the one read_file_tail gives of the copy,
// whether the refresh appended, copied afresh or found no source.
TEST_F(FileMirrorTest, TailReadWithTheRefreshIsTheCopysTail) {
    FILE_MIRROR mirror;
    std::string tail = "kept", expected;
    int rv = 0;
    // Two results come back: the refresh's as return value and the tail read's in rv. With neither
    // source nor copy present both fail, each with its own code, and the tail keeps its old text.
    EXPECT_EQ(mirror.refresh_and_read_tail(src.c_str(), dst.c_str(), tail, 100, rv), ERR_NOT_FOUND);
    EXPECT_EQ(rv, ERR_FOPEN);
    EXPECT_EQ(tail, "kept");
    const struct {
        // The zero bytes step asks for 7 bytes after adding 4, so the tail must join 3 bytes
        // copied earlier with the new ones. Bytes at hand from the append alone wouldn't do.
        const char* what;
        std::ios::openmode mode;
        std::string text;
        size_t max;
    } steps[] = {
        {"first copy", std::ios::trunc, lines(30, "a"), 100},
        {"growth", std::ios::app, lines(5, "b"), 100},
        {"no change", std::ios::app, "", 100},
        {"zero bytes", std::ios::app, std::string("z\0z\n", 4), 7},
        {"whole file", std::ios::app, lines(2, "c"), 0},
        {"shrank", std::ios::trunc, "x\n", 100},
    };
    for (const auto& s : steps) {
        put(src, s.text, s.mode);
        ASSERT_EQ(mirror.refresh_and_read_tail(src.c_str(), dst.c_str(), tail, s.max, rv), 0)
            << s.what;
        // Reads the copy, not the source, to get the expected text by the plain route.
        ASSERT_EQ(read_file_tail(dst.c_str(), expected, s.max), 0) << s.what;
        EXPECT_EQ(rv, 0) << s.what;
        EXPECT_EQ(tail, expected) << s.what;
        EXPECT_EQ(slurp(dst), slurp(src)) << s.what;
    }
}

}  // namespace
