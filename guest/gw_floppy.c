/* gw-floppy: the guest's side of the floppy channel.
 *
 *   gw-floppy read [--wait SECONDS] [DEVICE]   print the host's text, mark it read
 *   gw-floppy write [DEVICE] < TEXT            answer the host
 *
 * The image is 28672 bytes: the host writes area A (bytes 0..14334) and sets
 * byte 28670 to 1; the guest reads it and sets that byte to 0. The guest
 * writes area B (bytes 14335..28669, zero padded) and sets byte 28671 to 1.
 * Text in an area ends at its first NUL, so at most 14334 bytes fit.
 *
 * DEVICE is GUESTWARDEN_FLOPPY, else /dev/fd0. On a block device every read
 * must see what the host wrote since, not the guest kernel's cached copy, and
 * every write must reach the image: the device is opened with O_DIRECT and
 * read and written in whole 512-byte sectors (where O_DIRECT is refused, the
 * cache is dropped before each read and writes are synced). A regular file
 * (a simulated guest on the host) is read and written byte for byte.
 *
 * Exit status: 0 done; 1 no new data within the wait; 2 usage or I/O error.
 * Build for a guest image with its own compiler: cc -O2 -o gw-floppy gw_floppy.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

enum {
    kImageSize = 28672,
    kAreaA = 0,
    kAreaB = 14335,
    kAreaSize = 14335,
    kSyncA = 28670,
    kSyncB = 28671,
    kSector = 512
};

struct device {
    int fd;
    int block;            /* a block device: whole sectors only */
    int direct;           /* opened with O_DIRECT */
    unsigned char* image; /* kImageSize bytes, sector aligned */
};

static int fail(const char* what, const char* path) {
    fprintf(stderr, "gw-floppy: %s %s: %s\n", what, path, strerror(errno));
    return 2;
}

static int open_device(struct device* d, const char* path) {
    struct stat st;
    void* mem = NULL;
    d->fd = -1;
    d->block = d->direct = 0;
    if (posix_memalign(&mem, kSector, kImageSize) != 0) return fail("no memory for", path);
    d->image = mem;
    if (stat(path, &st) != 0) return fail("cannot find", path);
    d->block = S_ISBLK(st.st_mode);
    if (d->block) {
#ifdef O_DIRECT
        d->fd = open(path, O_RDWR | O_DIRECT | O_CLOEXEC);
        d->direct = d->fd >= 0;
#endif
    }
    if (d->fd < 0) d->fd = open(path, O_RDWR | O_CLOEXEC);
    if (d->fd < 0) return fail("cannot open", path);
    return 0;
}

/* Reads bytes [off, off + len) of the image into d->image at the same offset. */
static int read_range(struct device* d, int off, int len) {
    if (d->block) {
        int first = off / kSector * kSector;
        int end = (off + len + kSector - 1) / kSector * kSector;
#ifdef BLKFLSBUF
        if (!d->direct) ioctl(d->fd, BLKFLSBUF, 0);
#endif
        off = first;
        len = end - first;
    }
    return pread(d->fd, d->image + off, (size_t)len, off) == len ? 0 : -1;
}

/* Writes bytes [off, off + len) of d->image; a block device gets the whole
 * sectors they lie in, which read_range must have filled first. */
static int write_range(struct device* d, int off, int len) {
    if (d->block) {
        int first = off / kSector * kSector;
        int end = (off + len + kSector - 1) / kSector * kSector;
        off = first;
        len = end - first;
    }
    if (pwrite(d->fd, d->image + off, (size_t)len, off) != len) return -1;
    return d->direct ? 0 : fsync(d->fd);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int do_read(struct device* d, double wait, const char* path) {
    double deadline = now() + wait;
    for (;;) {
        if (read_range(d, kSyncA, 1) != 0) return fail("cannot read", path);
        if (d->image[kSyncA] == 1) break;
        if (now() >= deadline) return 1;
        struct timespec pause = {0, 250 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    if (read_range(d, kAreaA, kAreaSize) != 0) return fail("cannot read", path);
    /* The sector of the control bytes is read again just before it is
     * written back, to keep the host's latest byte of it. */
    if (read_range(d, kSyncA, 2) != 0) return fail("cannot read", path);
    d->image[kSyncA] = 0;
    if (write_range(d, kSyncA, 1) != 0) return fail("cannot write", path);
    size_t n = strnlen((const char*)d->image + kAreaA, kAreaSize);
    if (fwrite(d->image + kAreaA, 1, n, stdout) != n || fflush(stdout) != 0) return 2;
    return 0;
}

static int do_write(struct device* d, const char* path) {
    char text[kAreaSize];
    size_t n = fread(text, 1, sizeof text, stdin);
    if (ferror(stdin)) return fail("cannot read standard input for", path);
    if (n > kAreaSize - 1) {
        fprintf(stderr, "gw-floppy: text cut to %d bytes\n", kAreaSize - 1);
        n = kAreaSize - 1;
    }
    if (memchr(text, 0, n)) n = strlen(text);
    /* Area B shares its first and last sectors with area A's end and the
     * control bytes: read them so the host's bytes are written back as they are. */
    if (read_range(d, kAreaB, kAreaSize + 2) != 0) return fail("cannot read", path);
    memset(d->image + kAreaB, 0, kAreaSize);
    memcpy(d->image + kAreaB, text, n);
    if (write_range(d, kAreaB, kAreaSize) != 0) return fail("cannot write", path);
    if (read_range(d, kSyncB, 1) != 0) return fail("cannot read", path);
    d->image[kSyncB] = 1;
    if (write_range(d, kSyncB, 1) != 0) return fail("cannot write", path);
    return 0;
}

static int usage(void) {
    fputs(
        "usage: gw-floppy read [--wait SECONDS] [DEVICE]\n"
        "       gw-floppy write [DEVICE] < TEXT\n",
        stderr);
    return 2;
}

int main(int argc, char** argv) {
    const char* path = getenv("GUESTWARDEN_FLOPPY");
    double wait = 0;
    int i = 2;
    if (argc < 2) return usage();
    int reading = strcmp(argv[1], "read") == 0;
    if (!reading && strcmp(argv[1], "write") != 0) return usage();
    if (reading && i + 1 < argc && strcmp(argv[i], "--wait") == 0) {
        char* end = NULL;
        wait = strtod(argv[i + 1], &end);
        if (end == argv[i + 1] || *end || !(wait >= 0 && wait <= 1e7)) return usage();
        i += 2;
    }
    if (i < argc) path = argv[i++];
    if (i < argc) return usage();
    if (!path || !*path) path = "/dev/fd0";
    struct device d;
    int r = open_device(&d, path);
    if (r == 0) r = reading ? do_read(&d, wait, path) : do_write(&d, path);
    if (d.fd >= 0) close(d.fd);
    free(d.image);
    return r;
}
