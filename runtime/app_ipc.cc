/*
 * Passes short text messages between two processes through a shared block, and creates, attaches
 * and removes that block either as a mapped file or as a System V segment. A message moves by the
 * flag byte of its channel: the sender writes the text and then raises the flag, the receiver
 * copies the text and then lowers it. Both kinds of block hand back a plain address, which must be
 * released by the detach function of the same kind.
 */
#include "runtime/app_ipc.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/url.h"

// Both processes address the block by these offsets, so a changed size would make them read
// different channels. Eight channels of 1024 bytes give the 8192 below.
static_assert(sizeof(MSG_CHANNEL) == 1024, "channel layout");
static_assert(sizeof(SHARED_MEM) == 8192, "block layout");

// The other end is another process (or, in tests, another thread): the flag
// byte orders the text with acquire/release.
static char load_flag(const char* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void store_flag(char* p, char v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

static void put_text(char* buf, const char* msg) {
    // strncpy fills the rest of the 1022 bytes with zeros, so nothing of a longer earlier message
    // remains. A text of 1022 characters or more leaves no terminator, hence the explicit one in
    // the last byte, index 1023.
    strncpy(buf + 1, msg, MSG_CHANNEL_TEXT_MAX);
    buf[1 + MSG_CHANNEL_TEXT_MAX] = 0;
}

bool MSG_CHANNEL::has_msg() const { return load_flag(buf) != 0; }

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!load_flag(buf)) return false;
    strncpy(msg, buf + 1, MSG_CHANNEL_TEXT_MAX);
    msg[MSG_CHANNEL_TEXT_MAX] = 0;
    // Lowering the flag hands the buffer back to the sender, so it has to follow the copy. Done
    // earlier, a new message could overwrite the text while it is being read.
    store_flag(buf, 0);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    // Seeing the flag at 0 with acquire also means the receiver has finished its copy, so the text
    // may be replaced.
    if (load_flag(buf)) return false;
    put_text(buf, msg);
    store_flag(buf, 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    put_text(buf, msg);
    store_flag(buf, 1);
}

void APP_CLIENT_SHM::reset_msgs() { memset(shm, 0, sizeof(SHARED_MEM)); }

// ---- memory-mapped files ----

static int map_fd(int fd, size_t size, void** pp) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A mapping keeps its own hold on the file, so the descriptor can go whether or not mmap
    // succeeded.
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int create_shmem_mmap(const char* path, unsigned long size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    // The block carries control messages: owner and group only.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd, &sb)) {
        close(fd);
        return ERR_SHMGET;
    }
    // Writing the last byte is enough to lengthen the file: for 8192 bytes it goes to offset 8191,
    // and any gap before it reads as zeros. Without this, touching pages beyond the end of the
    // file would raise SIGBUS. A file already long enough keeps its contents.
    if ((unsigned long)sb.st_size < size) {
        char zero = 0;
        if (pwrite(fd, &zero, 1, (off_t)size - 1) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    return map_fd(fd, size, pp);
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    // The file's own length decides how much is mapped, and mmap refuses a length of 0.
    if (fstat(fd, &sb) || sb.st_size == 0) {
        close(fd);
        return ERR_SHMGET;
    }
    return map_fd(fd, (size_t)sb.st_size, pp);
}

int detach_shmem_mmap(void* p, unsigned long size) { return munmap(p, size); }

int destroy_shmem_mmap(int) { return 0; }

// ---- System V segments ----

int create_shmem(int key, int size, gid_t gid, void** pp) {
    // Owner and group only: a block open to every user would let any of them
    // send the application control messages.
    int id = shmget(key, size, IPC_CREAT | 0660);
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf)) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        // IPC_SET takes owner, group and mode together, so the current values are fetched first
        // and only the group is changed.
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf)) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int attach_shmem(int key, void** pp) {
    // Size 0 without IPC_CREAT finds an existing segment of whatever size and never makes a new
    // one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, so a null test would miss it.
    if (p == (void*)-1) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) { return shmdt(p); }

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf)) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // The system only marks the segment here; its memory goes once the last process has detached.
    if (shmctl(id, IPC_RMID, nullptr)) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf)) return ERR_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", (unsigned)key, id,
            (int)buf.shm_segsz, (int)buf.shm_nattch);
    return 0;
}

void url_to_project_dir(char* url, char* dir) {
    std::string buf(strlen(url) + 1, '\0');
    escape_project_url(url, &buf[0]);
    // The bound is 9 characters for "projects/", the escaped URL and the terminator. A
    // 20-character URL gives 30, which is 9 + 20 + 1.
    snprintf(dir, strlen(url) + 10, "%s/%s", "projects", buf.c_str());
}
