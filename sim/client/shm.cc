/*
 * Creates a zeroed block of message channels as a mapped file or a System V segment, and passes
 * texts through it, one waiting text per channel. Either way of creating ends in the same base_
 * pointer, so sending and taking work alike for both. Only destroy() tells them apart, by shmid_,
 * which is negative for a mapped file. A block has to be created before a text can be sent or
 * taken.
 */
#include "sim/client/shm.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace client {

SharedBlock::~SharedBlock() { destroy(); }

bool SharedBlock::create_mmap(const std::string& path, std::string* err) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = "can't create " + path + ": " + strerror(errno);
        return false;
    }
    if (ftruncate(fd, kBlockSize) != 0) {
        *err = "can't size " + path + ": " + strerror(errno);
        ::close(fd);
        return false;
    }
    // The mapping outlives the descriptor, which can therefore be closed whether or not mmap
    // succeeded.
    void* p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *err = "can't map " + path + ": " + strerror(errno);
        return false;
    }
    base_ = static_cast<unsigned char*>(p);
    path_ = path;
    reset();
    return true;
}

bool SharedBlock::create_sysv(int key, std::string* err) {
    int id = shmget(key, kBlockSize, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
        *err = "can't create System V segment with key " + std::to_string(key) + ": " +
               strerror(errno);
        return false;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        *err = std::string("can't attach System V segment: ") + strerror(errno);
        // A segment outlives its process unless removed, and IPC_EXCL would then refuse the same
        // key next time.
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    base_ = static_cast<unsigned char*>(p);
    shmid_ = id;
    reset();
    return true;
}

void SharedBlock::destroy() {
    if (!base_) return;
    if (shmid_ >= 0) {
        shmdt(base_);
        shmctl(shmid_, IPC_RMID, nullptr);
        shmid_ = -1;
    } else {
        munmap(base_, kBlockSize);
        ::unlink(path_.c_str());
    }
    base_ = nullptr;
}

void SharedBlock::reset() {
    if (base_) memset(base_, 0, kBlockSize);
}

// The flag is the handshake between two processes: the text is complete
// before the flag is set, and copied out before it is cleared.

bool SharedBlock::full(int channel) const {
    return __atomic_load_n(chan(channel), __ATOMIC_ACQUIRE) != 0;
}

bool SharedBlock::send(int channel, const std::string& text) {
    if (!base_ || full(channel)) return false;
    unsigned char* c = chan(channel);
    // The flag and the closing zero take two bytes, so 1022 bytes of text fit and a longer text is
    // cut there.
    size_t n = std::min(text.size(), static_cast<size_t>(kChannelSize - 2));
    memcpy(c + 1, text.data(), n);
    c[1 + n] = 0;
    __atomic_store_n(c, 1, __ATOMIC_RELEASE);
    return true;
}

bool SharedBlock::take(int channel, std::string* text) {
    if (!base_ || !full(channel)) return false;
    unsigned char* c = chan(channel);
    // The bound of 1023 bytes keeps the read inside this channel even when no closing zero was
    // written.
    size_t n = strnlen(reinterpret_cast<char*>(c + 1), kChannelSize - 1);
    text->assign(reinterpret_cast<char*>(c + 1), n);
    __atomic_store_n(c, 0, __ATOMIC_RELEASE);
    return true;
}

}  // namespace client
