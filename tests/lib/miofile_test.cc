/*
 * Runs MIOFILE over each of its backings: text in memory, a stdio stream, a fixed output buffer
 * and an MFILE. One of the init calls selects the backing before any reading or printing; without
 * it, read_char returns -1 and printf fails. Memory and stream input are expected to behave alike,
 * down to the line and column kept for each byte.
 */
#include "lib/miofile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/mfile.h"

TEST(Miofile, MemoryReadCharIsSignedAndStopsAtNul) {
    MIOFILE mf;
    EXPECT_EQ(mf.read_char(), -1);  // nothing to read
    // The literal is split because a 'b' straight after \xff would be taken as another hex digit.
    const char text[] =
        "a\x80\xfe\xff"
        "b";
    mf.init_buf_read(text);
    EXPECT_EQ(mf.read_char(), 'a');
    // Bytes come back as signed values: 0x80 is -128 and 0xFE is -2, which makes 0xFF equal to the
    // end value -1.
    EXPECT_EQ(mf.read_char(), -128);
    EXPECT_EQ(mf.read_char(), -2);
    mf._ungetc(-2);
    EXPECT_EQ(mf.read_char(), -2);
    EXPECT_EQ(mf.read_char(), -1);  // 0xFF reads as the end
    const char nul[] = "x\0y";
    mf.init_buf_read(nul);
    EXPECT_EQ(mf.read_char(), 'x');
    EXPECT_EQ(mf.read_char(), -1);
    EXPECT_EQ(mf.read_char(), -1);  // not advanced past the NUL
    EXPECT_TRUE(mf.eof());
}

// Line and column follow every byte read and pushed back, on both inputs;
// the end of input moves nothing.
TEST(Miofile, LineAndColumnFollowReadsAndPushBacks) {
    const char text[] = "ab\n\ncd";
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    rewind(f);
    for (int stream = 0; stream < 2; ++stream) {
        MIOFILE mf;
        if (stream) {
            mf.init_file(f);
        } else {
            mf.init_buf_read(text);
        }
        std::string at;
        for (int c; (c = mf.read_char()) != -1;) {
            at += std::to_string(mf.line) + ":" + std::to_string(mf.column) + " ";
            if (c == '\n' || c == 'c') {
                mf._ungetc(c);
                at += "<" + std::to_string(mf.line) + ":" + std::to_string(mf.column) + "> ";
                EXPECT_EQ(mf.read_char(), c);
            }
        }
        // The position is that of the next byte, so reading 'a' at 1:1 gives 1:2. Pushing back a
        // newline returns to the end of the line before it: 2:1 becomes 1:3 again.
        EXPECT_EQ(at, "1:2 1:3 2:1 <1:3> 3:1 <2:1> 3:2 <3:1> 3:3 ") << stream;
        EXPECT_EQ(mf.line, 3);
        EXPECT_EQ(mf.column, 3);
    }
    fclose(f);
}

TEST(Miofile, MemoryFgetsCutsLinesAndNeverReturnsAnUnterminatedOne) {
    MIOFILE mf;
    mf.init_buf_read("short\na-much-longer-line\nlast");
    char buf[8];
    EXPECT_STREQ(mf.fgets(buf, sizeof(buf)), "short\n");
    // Eight bytes hold seven characters; the rest of this line is discarded, so the next call
    // starts at "last".
    EXPECT_STREQ(mf.fgets(buf, sizeof(buf)), "a-much-");
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);  // "last" has no newline
}

TEST(Miofile, StreamInputAndEof) {
    FILE* f = tmpfile();
    fputs("ab\ncd\n", f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ(mf.read_char(), 'a');
    // A pushed-back character is seen by fgets too, not just by read_char.
    mf._ungetc('a');
    char buf[16];
    EXPECT_STREQ(mf.fgets(buf, sizeof(buf)), "ab\n");
    EXPECT_FALSE(mf.eof());
    EXPECT_STREQ(mf.fgets(buf, sizeof(buf)), "cd\n");
    EXPECT_EQ(mf.read_char(), -1);
    EXPECT_TRUE(mf.eof());
    fclose(f);
}

TEST(Miofile, PrintfTargets) {
    char buf[10];
    MIOFILE into_buf;
    into_buf.init_buf_write(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    into_buf.printf("<%s>", "ab");
    into_buf.printf("%d", 12345);
    // Each printf appends to what is there; 4 + 5 characters and the NUL fill the 10 bytes
    // exactly.
    EXPECT_STREQ(buf, "<ab>12345");
    into_buf.printf("more");
    EXPECT_STREQ(buf, "<ab>12345");  // full: cut to fit

    MFILE m;
    MIOFILE into_mfile;
    into_mfile.init_mfile(&m);
    EXPECT_EQ(into_mfile.printf("<n>%d</n>\n", 7), 9);
    EXPECT_STREQ(m.buffer, "<n>7</n>\n");

    FILE* f = tmpfile();
    MIOFILE into_file;
    into_file.init_file(f);
    // The same init_file call serves for output as well as input.
    into_file.printf("x=%.2f", 1.5);
    rewind(f);
    char line[16];
    EXPECT_STREQ(fgets(line, sizeof(line), f), "x=1.50");
    fclose(f);

    MIOFILE nowhere;
    EXPECT_EQ(nowhere.printf("lost"), -1);
}
