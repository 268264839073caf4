/*
 * Checks the message channel that host and guest share through a floppy image, by opening FloppyIO
 * objects on a temporary file and reading its raw bytes. The host's text goes to area A at offset
 * 0 and the guest's to area B at 14335, with one control byte for each at the end of the image. A
 * sender writes its text and sets its control byte to 1; the receiver reads the text and sets the
 * byte back to 0. With F_SYNCWAIT each side waits for the other up to a timeout, and an error
 * sticks until clear().
 */
#include "job/floppyio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "lib/clock.h"
#include "lib/syscalls.h"
#include "tests/support/temp_dir.h"

using namespace FloppyIONS;

namespace {

// Gives each test a directory of its own and a path for the image in it. bytes() and poke() open
// the file directly, past the object under test, so they see and change what the other side would.
class FloppyIOTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl_text = temp_template("gw_floppy");
        char* tmpl = &tmpl_text[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/floppy.img";
    }
    void TearDown() override {
        unlink(image_.c_str());
        rmdir(dir_.c_str());
    }
    std::string bytes() {
        std::ifstream in(image_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Overwrites bytes in place. This open mode neither truncates the image nor creates a missing
    // one, so the image has to exist.
    void poke(size_t offset, const std::string& data) {
        std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::string dir_, image_;
};

TEST_F(FloppyIOTest, NewHostImageIsAllZeros) {
    poke(0, std::string(100, 'x'));  // an old image is truncated
    FloppyIO io(image_.c_str(), 0);
    ASSERT_TRUE(io.ready());
    // From the host's side, input is area B and output is area A. Two areas of 14335 bytes fill
    // offsets 0 to 28669, and the control bytes at 28670 and 28671 bring the size to 28672.
    EXPECT_EQ(io.input_offset, 14335);
    EXPECT_EQ(io.output_offset, 0);
    EXPECT_EQ(io.output_sync_offset, 28670);
    EXPECT_EQ(io.sync_timeout, 5);
    EXPECT_FALSE(io.synchronized);
    EXPECT_EQ(bytes(), std::string(28672, '\0'));
}

// Finds the image among the process's open descriptors through the links in /proc/self/fd. The
// count at the end matters: with no match the flag would never be looked at and the test would
// pass without proving anything.
TEST_F(FloppyIOTest, ImageDescriptorIsCloseOnExec) {
    FloppyIO io(image_.c_str(), 0);
    ASSERT_TRUE(io.ready());
    int found = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[1024];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n <= 0) continue;
        // readlink() doesn't terminate the text; the size passed to it leaves one byte for this.
        target[n] = 0;
        if (image_ != target) continue;
        ++found;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(found, 1);
}

int refusing_fchmod(int, mode_t) {
    errno = EPERM;
    return -1;
}

// The image carries the account key: owner only, whatever the umask, also
// when an image left by an earlier run had a wider mode.
TEST_F(FloppyIOTest, HostImageIsReadableByItsOwnerOnly) {
    // A umask of 0 removes no bits, so the 0600 seen below must come from FloppyIO itself. The
    // umask belongs to the whole process and is put back at the end.
    const mode_t before = umask(0);
    auto mode = [this] {
        struct stat st;
        return stat(image_.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    {
        FloppyIO fio(image_.c_str(), 0);
        EXPECT_TRUE(fio.ready());
    }
    EXPECT_EQ(0600u, mode());
    chmod(image_.c_str(), 0666);
    {
        FloppyIO fio(image_.c_str(), 0);
        EXPECT_TRUE(fio.ready());
    }
    EXPECT_EQ(0600u, mode());
    chmod(image_.c_str(), 0644);
    // The image left at 0644 can't be narrowed now, so the object must report not ready instead of
    // using a file that others can read.
    sys_calls.fchmod = refusing_fchmod;
    {
        FloppyIO fio(image_.c_str(), 0);
        EXPECT_FALSE(fio.ready());
        EXPECT_EQ("Error while creating floppy I/O file!", fio.error_message);
    }
    sys_calls_reset();
    umask(before);
}

TEST_F(FloppyIOTest, HostSendWritesAreaAAndControlByte) {
    FloppyIO io(image_.c_str(), 0);
    EXPECT_EQ(io.send("abc"), 3);
    std::string img = bytes();
    ASSERT_EQ(img.size(), 28672u);
    EXPECT_EQ(img.substr(0, 3), "abc");
    EXPECT_EQ(img.substr(3, 14332), std::string(14332, '\0'));
    EXPECT_EQ(img[28670], 1);
    EXPECT_EQ(img[28671], 0);
}

TEST_F(FloppyIOTest, LongTextIsCutToFitWithTerminator) {
    FloppyIO host(image_.c_str(), 0);
    // One byte of the 14335 is kept for the terminator, so 20000 characters are cut to 14334, and
    // the return value tells the sender how many were written.
    EXPECT_EQ(host.send(std::string(20000, 'q')), 14334);
    std::string img = bytes();
    EXPECT_EQ(img[14333], 'q');
    EXPECT_EQ(img[14334], '\0');
    EXPECT_EQ(img[14335], '\0');  // area B untouched

    // A second object on the same image needs F_KEEPDATA; without it the constructor would clear
    // what the host has just sent.
    FloppyIO guest(image_.c_str(), F_GUEST | F_NOCREATE | F_KEEPDATA);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 14334);
    EXPECT_EQ(got, std::string(14334, 'q'));
    EXPECT_EQ(bytes()[28670], 0);  // consumed
}

TEST_F(FloppyIOTest, HostReceivesGuestTextAndClearsItsControlByte) {
    FloppyIO host(image_.c_str(), 0);
    {
        FloppyIO guest(image_.c_str(), F_GUEST | F_NOCREATE | F_KEEPDATA);
        EXPECT_EQ(guest.send("from guest"), 10);
        EXPECT_EQ(bytes()[28671], 1);
    }
    std::string got;
    EXPECT_EQ(host.receive(&got), 10);
    EXPECT_EQ(got, "from guest");
    EXPECT_EQ(bytes()[28671], 0);
    EXPECT_EQ(host.receive(), "from guest");  // the data stays until overwritten
}

TEST_F(FloppyIOTest, NoCreateKeepsExistingDataAndCreatesMissingImageCleared) {
    {
        FloppyIO host(image_.c_str(), 0);
        host.send("keep me");
    }
    {
        FloppyIO reopened(image_.c_str(), F_NOCREATE | F_KEEPDATA);
        ASSERT_TRUE(reopened.ready());
        EXPECT_EQ(bytes().substr(0, 7), "keep me");
    }
    {
        FloppyIO cleared(image_.c_str(), F_NOCREATE);  // existing image, cleared
        EXPECT_EQ(bytes(), std::string(28672, '\0'));
    }
    unlink(image_.c_str());
    FloppyIO created(image_.c_str(), F_NOCREATE | F_KEEPDATA);
    ASSERT_TRUE(created.ready());
    EXPECT_EQ(bytes(), std::string(28672, '\0'));  // new images are always cleared
}

TEST_F(FloppyIOTest, FailedOpenLeavesObjectNotReadyAndErrorsChain) {
    std::string bad = dir_ + "/missing/floppy.img";
    // A later failure puts the earlier message in parentheses behind its own, so the first cause
    // isn't lost when send() returns -4.
    for (int flags : {0, F_NOCREATE}) {
        FloppyIO io(bad.c_str(), flags);
        EXPECT_FALSE(io.ready());
        EXPECT_EQ(io.error_code, -3);
        EXPECT_EQ(io.send("x"), -4);
        std::string first = flags ? "Error while creating floppy I/O file, because it wasn't "
                                    "found even though F_NOCREATE was specified!"
                                  : "Error while creating floppy I/O file!";
        EXPECT_EQ(io.error_message, "Stream is not ready! (" + first + ")");
        std::string got = "untouched";
        EXPECT_EQ(io.receive(&got), -4);
        EXPECT_EQ(got, "untouched");
    }
}

TEST_F(FloppyIOTest, ThrowFlagRaisesFloppyIOException) {
    std::string bad = dir_ + "/missing/floppy.img";
    try {
        FloppyIO io(bad.c_str(), F_THROW);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -3);
        EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    }
    // Nobody sends here, so receive() waits until the timeout and throws. The fake clock lets that
    // time pass without a real wait, and the shared exception object then holds the code -2.
    FloppyIO io(image_.c_str(), F_THROW | F_SYNCWAIT);
    ASSERT_TRUE(io.ready());
    FAKE_CLOCK clock;
    EXPECT_THROW(io.receive(), FloppyIOException);
    EXPECT_EQ(__FloppyIOExceptionSingleton.code, -2);
}

TEST_F(FloppyIOTest, SyncWaitTimesOutWhenPeerNeverConsumes) {
    FAKE_CLOCK clock;
    FloppyIO io(image_.c_str(), F_SYNCWAIT);
    const double start = clock.now();
    // No guest clears the control byte, so send() gives up with -2. The limits of 5 and 7 seconds
    // let the wait overshoot the timeout a little.
    EXPECT_EQ(io.send("ping"), -2);
    EXPECT_EQ(io.error_message, "Timed-out while waiting for sync!");
    EXPECT_GE(clock.now() - start, 5.0);
    EXPECT_LE(clock.now() - start, 7.0);
    EXPECT_EQ(io.send("again"), -4);  // sticky until clear()
    io.clear();
    EXPECT_TRUE(io.ready());
    EXPECT_EQ(io.error_message, "");
}

TEST_F(FloppyIOTest, WaitForSyncWithoutTimeoutReturnsOnValue) {
    FloppyIO io(image_.c_str(), 0);
    // Set before the call, because nothing else in this test would change the byte while the wait
    // runs.
    poke(28671, std::string(1, '\1'));
    EXPECT_EQ(io.waitForSync(28671, 1, 0), 0);
}

TEST_F(FloppyIOTest, SynchronisedHostAndGuestHandshake) {
    // The host has to come first, as its constructor clears the image; the guest then opens that
    // image and keeps its data.
    FloppyIO host(image_.c_str(), F_SYNCWAIT);
    std::string got;
    int received = 0;
    // The guest needs its own thread, since the host's send() doesn't return successfully until
    // the text is consumed. got and received are read only after join(), so they need no lock.
    std::thread guest_side([&] {
        FloppyIO guest(image_.c_str(), F_GUEST | F_NOCREATE | F_KEEPDATA | F_SYNCWAIT);
        received = guest.receive(&got);
    });
    int sent = host.send("task identity");
    guest_side.join();
    EXPECT_EQ(sent, 13);
    EXPECT_EQ(received, 13);
    EXPECT_EQ(got, "task identity");
    EXPECT_EQ(bytes()[28670], 0);
}

}  // namespace
