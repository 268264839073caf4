#include "runtime/runtime_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/rt_test_util.h"

using namespace talox_rt;

namespace {

// A value-initialised object of type T in a buffer that held other bytes,
// to compare a reset object with byte by byte.
template <class T>
struct FRESH {
    alignas(T) unsigned char bytes[sizeof(T)];
    FRESH() {
        memset(bytes, 0x5a, sizeof bytes);
        new (bytes) T();
    }
};

template <class T>
bool same_bytes(const T& obj, const FRESH<T>& fresh) {
    return memcmp(static_cast<const void*>(&obj), fresh.bytes, sizeof(T)) == 0;
}

// Every byte of the shared words and of the client's status, padding
// included, is dirtied; the reset must give back a freshly constructed
// record byte for byte. A member added to either record is covered without
// naming it here.
TEST(RuntimeStateReset, EveryByteOfTheSharedWordsIsReset) {
    reset_state();
    const FRESH<RUNTIME_STATE> fresh_state;
    const FRESH<TALOX_STATUS> fresh_status;
    for (int fill : {0xa5, 0xff, 0x01}) {
        memset(static_cast<void*>(&state), fill, sizeof state);
        memset(static_cast<void*>(&talox_status), fill, sizeof talox_status);
        reset_state();
        EXPECT_TRUE(same_bytes(state, fresh_state)) << fill;
        EXPECT_TRUE(same_bytes(talox_status, fresh_status)) << fill;
    }
    // The fresh record holds the initial values of the runtime, not zeros.
    EXPECT_EQ(-1, state.fraction_done.load());
    EXPECT_EQ(1, state.fraction_done_end.load());
    EXPECT_TRUE(state.have_trickle_down.load());
    EXPECT_EQ(nullptr, state.app_client_shm);
}

std::string written(APP_INIT_DATA& a) {
    return printed_text([&](FILE* f) { write_init_data_file(f, a); });
}

// The records that own something: the slot lock's descriptor is closed (a
// lock left held by one test must not reach the next), the preferences text
// is released, the options and the upload results are emptied.
TEST(RuntimeStateReset, OwnedRecordsAreResetAndReleased) {
    TempSlot slot;
    reset_state();
    memset(&records.options, 1, sizeof records.options);
    records.aid.slot = 7;
    records.aid.checkpoint_period = 60;
    records.aid.project_preferences = strdup("<p/>\n");
    records.upload_file_status.push_back({"out.dat", 0});
    ASSERT_EQ(0, records.file_lock.lock("talox_lockfile"));
    const int fd = records.file_lock.fd;
    ASSERT_GE(fd, 0);

    reset_state();
    const TALOX_OPTIONS none{};
    EXPECT_EQ(0, memcmp(&records.options, &none, sizeof none));
    APP_INIT_DATA fresh;
    EXPECT_EQ(written(fresh), written(records.aid));
    EXPECT_EQ(nullptr, records.aid.project_preferences);
    EXPECT_TRUE(records.upload_file_status.empty());
    EXPECT_EQ(-1, records.file_lock.fd);
    EXPECT_FALSE(records.file_lock.locked);
    errno = 0;
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(0, records.file_lock.lock("talox_lockfile"));  // takes it afresh
    reset_state();
}

// The whole-record reset on a record with an owning member and a member
// without an initializer: each comes back as in a fresh object.
TEST(RuntimeStateReset, ResetWholeValueInitialisesEveryMember) {
    struct SAMPLE {
        int plain;
        double with_initializer = 2.5;
        std::vector<int> owned;
        std::string text = "start";
    };
    SAMPLE s;
    s.plain = 9;
    s.with_initializer = 0;
    s.owned.assign(100, 1);
    s.text = std::string(100, 'x');
    reset_whole(s);
    EXPECT_EQ(0, s.plain);
    EXPECT_EQ(2.5, s.with_initializer);
    EXPECT_TRUE(s.owned.empty());
    EXPECT_EQ("start", s.text);
}

}  // namespace
