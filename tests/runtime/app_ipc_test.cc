/*
 * Exercises one-slot message channels, then the file-backed and System V shared memory that
 * carries them, and lastly the mapping from a project URL to a directory name. The sharing tests
 * attach the same block twice in one process, send through one address and read through the other,
 * so two address ranges stand in for two processes. File mappings live in a temporary slot
 * directory that is also the working directory, while System V segments are system-wide and must
 * be destroyed by key.
 */
#include "runtime/app_ipc.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/support/rt_test_util.h"

TEST(MsgChannel, FullChannelKeepsWaitingMessageUntilRead) {
    MSG_CHANNEL ch;
    // All zero bytes is the empty state, so the first has_msg is false without any reset call.
    memset(&ch, 0, sizeof ch);
    char buf[MSG_CHANNEL_SIZE];
    EXPECT_FALSE(ch.has_msg());
    EXPECT_TRUE(ch.send_msg("<first/>"));
    EXPECT_FALSE(ch.send_msg("<second/>"));
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_STREQ("<first/>", buf);
    EXPECT_TRUE(ch.send_msg("<second/>"));
    // The channel still holds the second message here. A plain send would be refused, but the
    // overwrite replaces it, and the next read yields the third.
    ch.send_msg_overwrite("<third/>");
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_STREQ("<third/>", buf);
}

TEST(MsgChannel, EmptyChannelLeavesBufferUntouched) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    char buf[MSG_CHANNEL_SIZE] = "untouched";
    EXPECT_FALSE(ch.get_msg(buf));
    EXPECT_STREQ("untouched", buf);
}

TEST(MsgChannel, LongMessagesAreCutTo1022Characters) {
    std::string text(2000, 'x');
    // Index 1021 is the last character that survives a cut to 1022. With a different letter there,
    // a cut one place too early or too late changes the compared text.
    text[1021] = 'y';
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    char buf[MSG_CHANNEL_SIZE];
    // The filler makes a missing terminator visible: the string read back would run on into the z
    // bytes and exceed 1022 characters.
    memset(buf, 'z', sizeof buf);
    ASSERT_TRUE(ch.send_msg(text.c_str()));
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_EQ(text.substr(0, 1022), std::string(buf));
    ch.send_msg_overwrite(text.c_str());
    ASSERT_TRUE(ch.get_msg(buf));
    EXPECT_EQ(1022u, strlen(buf));
}

TEST(AppClientShm, ChannelsSitAtTheClientsOffsetsAndResetEmptiesThem) {
    SHARED_MEM block;
    APP_CLIENT_SHM h;
    h.shm = &block;
    // The block starts as uninitialised stack memory, so it must be reset before its channels mean
    // anything.
    h.reset_msgs();
    const char* base = (const char*)&block;
    EXPECT_EQ(0, (const char*)&block.process_control_request - base);
    EXPECT_EQ(3072, (const char*)&block.graphics_reply - base);
    EXPECT_EQ(4096, (const char*)&block.heartbeat - base);
    EXPECT_EQ(5120, (const char*)&block.app_status - base);
    EXPECT_EQ(6144, (const char*)&block.trickle_up - base);
    EXPECT_EQ(7168, (const char*)&block.trickle_down - base);
    block.trickle_down.send_msg("x");
    h.reset_msgs();
    EXPECT_FALSE(block.trickle_down.has_msg());
}

TEST(ShmemMmap, CreateExtendsShortFileAndAttachSeesTheSameBlock) {
    TempSlot slot;
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem_mmap("blk", 8192, &p));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(8192u, read_file(slot.file("blk")).size());
    void* q = nullptr;
    // The second mapping gets its own address but shares pages with the first, which is why a
    // message sent through p is readable through q. Each mapping needs its own detach.
    ASSERT_EQ(0, attach_shmem_mmap("blk", &q));
    ((SHARED_MEM*)p)->heartbeat.send_msg("<heartbeat/>");
    char buf[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(((SHARED_MEM*)q)->heartbeat.get_msg(buf));
    EXPECT_STREQ("<heartbeat/>", buf);
    EXPECT_EQ(0, detach_shmem_mmap(q, 8192));
    EXPECT_EQ(0, detach_shmem_mmap(p, 8192));
    EXPECT_EQ(0, destroy_shmem_mmap(0));
}

TEST(ShmemMmap, CreatedFileIsClosedToOtherUsers) {
    TempSlot slot;
    void* p = nullptr;
    // A zero mask lets the mode requested by the create call reach the file unchanged. The old
    // mask goes back before the first assertion, since a failed ASSERT leaves the test at once and
    // would leak the zero mask into later tests.
    mode_t old_mask = umask(0);
    int rc = create_shmem_mmap("blk", 8192, &p);
    umask(old_mask);
    ASSERT_EQ(0, rc);
    struct stat sb;
    ASSERT_EQ(0, stat("blk", &sb));
    EXPECT_EQ(0660u, sb.st_mode & 0777u);
    detach_shmem_mmap(p, 8192);
}

TEST(ShmemMmap, LongerFileKeepsItsLength) {
    TempSlot slot;
    write_file("blk", std::string(10000, 'a'));
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem_mmap("blk", 8192, &p));
    // Index 8191 is the last mapped byte. Finding the old content there shows that the 10000-byte
    // file was neither cleared nor cut to 8192.
    EXPECT_EQ('a', ((char*)p)[8191]);
    detach_shmem_mmap(p, 8192);
    EXPECT_EQ(10000u, read_file("blk").size());
}

TEST(ShmemMmap, FailuresReturnShmgetWithNullAddress) {
    TempSlot slot;
    write_file("empty", "");
    // A non-null start value, set again before each call, proves that the failing function itself
    // stores the null.
    void* p = (void*)1;
    EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap("empty", &p));
    EXPECT_EQ(nullptr, p);
    p = (void*)1;
    EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap("missing", &p));
    EXPECT_EQ(nullptr, p);
    p = (void*)1;
    EXPECT_EQ(ERR_SHMGET, create_shmem_mmap("blk", 0, &p));
    EXPECT_EQ(nullptr, p);
    p = (void*)1;
    EXPECT_EQ(ERR_SHMGET, create_shmem_mmap("nodir/blk", 8192, &p));
    EXPECT_EQ(nullptr, p);
}

// A key unlikely to collide with other processes' segments.
static int test_key() { return 0x47570000 | (getpid() & 0xffff); }

TEST(ShmemSysV, CreateAttachInfoDestroy) {
    int key = test_key();
    // Clears any leftover segment under this key. Success is also expected when there is none.
    ASSERT_EQ(0, destroy_shmem(key));
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem(key, 8192, 0, &p));
    void* q = nullptr;
    ASSERT_EQ(0, attach_shmem(key, &q));
    ((SHARED_MEM*)p)->app_status.send_msg("<status/>");
    EXPECT_TRUE(((SHARED_MEM*)q)->app_status.has_msg());
    testing::internal::CaptureStderr();
    // Both attachments belong to this process and count separately, hence nattach 2.
    EXPECT_EQ(0, print_shmem_info(key));
    std::string info = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, info.find("size: 8192, nattach: 2")) << info;
    EXPECT_EQ(0, detach_shmem(q));
    EXPECT_EQ(0, detach_shmem(p));
    EXPECT_EQ(0, destroy_shmem(key));
    // With no create flag, shmget only looks up the key, so -1 confirms that the segment is gone.
    // Both detaches come first because a removed segment survives until its last attachment ends.
    EXPECT_EQ(-1, shmget(key, 0, 0));
}

// The block carries the client's control messages: the owner and the given
// group may use it, other users may not.
TEST(ShmemSysV, CreateSetsTheGivenGroupAndKeepsOthersOut) {
    // Flipping one bit keeps this key apart from those of the other System V tests in the same
    // process.
    int key = test_key() ^ 0x200;
    destroy_shmem(key);
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem(key, 8192, 4242, &p));
    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(shmget(key, 0, 0), IPC_STAT, &ds));
    EXPECT_EQ(4242u, ds.shm_perm.gid);
    EXPECT_EQ(0660u, ds.shm_perm.mode & 0777u);
    EXPECT_EQ(0, detach_shmem(p));
    EXPECT_EQ(0, destroy_shmem(key));
}

TEST(ShmemSysV, MissingSegment) {
    int key = test_key() ^ 0x100;
    destroy_shmem(key);
    void* p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SHMGET, attach_shmem(key, &p));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("shmget in attach_shmem"));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(ERR_SHMGET, print_shmem_info(key));
    EXPECT_EQ(0, destroy_shmem(key));
}

TEST(UrlToProjectDir, EscapesTheMasterUrl) {
    char url[] = "http://example.org/proj/";
    // The scheme and the trailing slash are dropped and the inner slash becomes an underscore:
    // example.org/proj turns into example.org_proj.
    char dir[256];
    url_to_project_dir(url, dir);
    EXPECT_STREQ("projects/example.org_proj", dir);
}

// dir is sized to exactly strlen(url) + 10 and followed by guard bytes: a
// URL without a scheme whose escaping keeps every character fills it to the
// last byte.
TEST(UrlToProjectDir, ExactTextWithinTheImpliedBound) {
    const std::string long_url(3000, 'x');
    const struct {
        std::string url, dir;
    } cases[] = {
        {"https://a.example/p?q=1&r=~x/", "projects/a.example_p_q_1_r__x"},
        {"ftp://host:8080/a b", "projects/host_8080_a_b"},
        {long_url, "projects/" + long_url},
        {"http://" + long_url + "/", "projects/" + long_url},
    };
    for (const auto& c : cases) {
        std::vector<char> url(c.url.begin(), c.url.end());
        url.push_back('\0');
        // The 10 covers the nine characters of "projects/" plus the terminator. For the bare
        // 3000-character URL, the result is 3009 characters and the bound 3010.
        const size_t bound = c.url.size() + 10;
        std::vector<char> dir(bound + 16, '\x5a');
        url_to_project_dir(url.data(), dir.data());
        EXPECT_STREQ(c.dir.c_str(), dir.data()) << c.url;
        // The 16 bytes from the bound onward must keep their fill value; a change there means the
        // function wrote past the space its caller owes it.
        for (size_t i = bound; i < dir.size(); i++)
            ASSERT_EQ('\x5a', dir[i]) << c.url << " at " << i;
    }
}
