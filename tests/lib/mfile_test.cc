/*
 * Exercises MFILE, a growing memory buffer that can be bound to a file and is written out by flush
 * or close. Tests without a file check how content builds up and is handed over. The fixture gives
 * the others a temporary path and reads it back through a separate stream, which tells what has
 * reached the file from what is still buffered. Write failures come from replacing entries in the
 * shared sys_calls table, which has to be reset before real I/O is wanted again.
 */
#include "lib/mfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/syscalls.h"
#include "tests/support/temp_dir.h"

namespace {

class MfileFiles : public ::testing::Test {
  protected:
    std::string path;
    void SetUp() override {
        std::string tmpl_text = temp_template("gw_mfile");
        char* tmpl = &tmpl_text[0];
        // mkstemp fills in the template in place and creates the file, so path names an existing,
        // empty file.
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override {
        // Runs even after a failed ASSERT, so a replaced call cannot leak into the next test.
        sys_calls_reset();
        unlink(path.c_str());
    }
    std::string contents() const {
        std::string s;
        FILE* f = fopen(path.c_str(), "r");
        // Lets a missing file be told from an empty one.
        if (!f) return "<none>";
        int c;
        while ((c = fgetc(f)) != EOF) s += static_cast<char>(c);
        fclose(f);
        return s;
    }
};

// Reports one item too few and writes nothing; the test for 0 keeps n - 1 from wrapping around.
size_t short_fwrite(const void*, size_t, size_t n, FILE*) { return n ? n - 1 : 0; }
int failing_fflush(FILE*) { return EOF; }
int failing_fsync(int) {
    errno = EIO;
    return -1;
}

}  // namespace

TEST(Mfile, AppendsAndKeepsANulAfterTheContent) {
    MFILE m;
    EXPECT_EQ(m.printf("%s=%d;", "a", 1), 4);
    EXPECT_EQ(m.write("xyz", 1, 2), 2u);
    EXPECT_EQ(m._putchar('!'), '!');
    EXPECT_EQ(m.puts("end"), 3);
    // 4 + 2 + 1 + 3 characters: puts adds no newline.
    EXPECT_EQ(m.length, 10);
    EXPECT_STREQ(m.buffer, "a=1;xy!end");
    EXPECT_EQ(m.tell(), -1);

    const std::string chunk(70000, 'k');  // beyond the first allocation
    m.puts(chunk.c_str());
    m.puts(chunk.c_str());
    EXPECT_EQ(m.length, 140010);
    EXPECT_EQ(strlen(m.buffer), 140010u);

    char* buf = nullptr;
    int len = 0;
    // Ownership of the buffer passes to the caller, who frees it.
    m.get_buf(buf, len);
    EXPECT_EQ(len, 140010);
    EXPECT_EQ(m.buffer, nullptr);
    EXPECT_EQ(m.length, 0);
    free(buf);
    m.puts("again");  // a new buffer after handing the old one over
    EXPECT_STREQ(m.buffer, "again");
}

TEST(Mfile, OversizedPrintfIsRefused) {
    MFILE m;
    m.puts("kept");
    const std::string big(100000, 'b');
    testing::internal::CaptureStderr();
    // 100000 characters and a NUL exceed the limit by one; the 99999 tried below are the longest
    // that fit.
    EXPECT_EQ(m.printf("%s", big.c_str()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\nERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_STREQ(m.buffer, "kept");
    EXPECT_EQ(m.printf("%s", big.substr(1).c_str()), 99999);
}

TEST_F(MfileFiles, FlushWritesTheContentInOnePiece) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    m.printf("<a>%d</a>\n", 1);
    // Nothing is visible in the file until flush.
    EXPECT_EQ(contents(), "");
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.length, 0);
    EXPECT_EQ(contents(), "<a>1</a>\n");
    EXPECT_EQ(m.tell(), 9);
    m.puts("tail\n");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.stream, nullptr);
    EXPECT_EQ(m.buffer, nullptr);
    EXPECT_EQ(contents(), "<a>1</a>\ntail\n");
    FAKE_CLOCK clock;  // the failed open's pause costs no real time
    EXPECT_EQ(m.open("/nonexistent-dir/x", "w"), ERR_FOPEN);
}

TEST_F(MfileFiles, FlushFailuresAreReportedAndEmptyTheBuffer) {
    struct CASE {
        void (*inject)();
        int rc;
    } cases[] = {
        {[] { sys_calls.fwrite = short_fwrite; }, ERR_FWRITE},
        {[] { sys_calls.fflush = failing_fflush; }, ERR_FFLUSH},
        {[] { sys_calls.fsync = failing_fsync; }, ERR_FSYNC},
    };
    for (const CASE& c : cases) {
        MFILE m;
        ASSERT_EQ(m.open(path.c_str(), "w"), 0);
        m.puts("data");
        // Injected after open and puts, so that flush is the first call to meet the failure.
        c.inject();
        EXPECT_EQ(m.flush(), c.rc);
        EXPECT_EQ(m.length, 0);
        sys_calls_reset();
        m.close();
    }
    MFILE no_stream;
    no_stream.puts("x");
    EXPECT_EQ(no_stream.flush(), ERR_FWRITE);
}
