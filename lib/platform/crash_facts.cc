/*
 * Collects what a crash report says about the running process: its path and command name, the
 * machine, a backtrace, register values and the loaded code segments. Results go into storage the
 * caller passes, apart from the heap array of backtrace symbols and the constant word-size text.
 * Registers come from the signal context when there is one, otherwise from the current thread. The
 * image list is built by a callback that dl_iterate_phdr runs for the loaded objects.
 */
#include "lib/platform/crash_facts.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Copies at most size - 1 bytes and terminates the result: a 9-character src in a buffer of 8
// keeps its first 7. A size of 0 writes nothing.
void copy_cut(char* dst, size_t size, const char* src) {
    if (!size) return;
    size_t n = strlen(src);
    if (n > size - 1) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Carries the caller's array through the void pointer of dl_iterate_phdr; count is both the number
// filled and the next free index.
struct IMAGE_WALK {
    CRASH_IMAGE* images;
    int max;
    int count;
};

// The executable load segment of each object stands for its code section.
int add_image(struct dl_phdr_info* info, size_t, void* data) {
    IMAGE_WALK* w = static_cast<IMAGE_WALK*>(data);
    // A nonzero result ends the walk, so a full array is not overrun.
    if (w->count >= w->max) return 1;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || !ph.p_memsz) continue;
        CRASH_IMAGE& img = w->images[w->count++];
        img.start = static_cast<unsigned long long>(info->dlpi_addr + ph.p_vaddr);
        // The end is inclusive: a segment at 0x1000 of 0x200 bytes ends at 0x11ff. Empty segments
        // were skipped above, so end is not below start.
        img.end = img.start + ph.p_memsz - 1;
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        // The main program is reported first and with an empty name, so its path is taken from
        // /proc; a later nameless object gets an empty path.
        if (!*name && w->count == 1) {
            if (!crash_exe_path(img.path, sizeof(img.path))) img.path[0] = 0;
        } else {
            copy_cut(img.path, sizeof(img.path), name);
        }
        break;
    }
    return 0;
}

#if defined(__x86_64__)
void fill_x86_64(const ucontext_t* uc, CRASH_THREAD_STATE& s) {
    static const struct {
        const char* name;
        int reg;
    } kRegs[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI},
        {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
        {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"rip", REG_RIP}, {"rfl", REG_EFL},
    };
    const greg_t* g = uc->uc_mcontext.gregs;
    // The table's 18 registers and the 3 segments below make 21, which must stay within
    // kCrashMaxRegisters (24).
    s.count = 0;
    for (const auto& r : kRegs) {
        s.regs[s.count++] = {r.name, static_cast<unsigned long long>(g[r.reg])};
    }
    // cs, gs and fs share one word, 16 bits each.
    const unsigned long long seg = static_cast<unsigned long long>(g[REG_CSGSFS]);
    s.regs[s.count++] = {"cs", seg & 0xffff};
    s.regs[s.count++] = {"fs", (seg >> 32) & 0xffff};
    s.regs[s.count++] = {"gs", (seg >> 16) & 0xffff};
    s.flavor = "X86 Thread State (64-bit)";
    s.width = 16;
    s.valid = true;
}
#endif

}  // namespace

bool crash_exe_path(char* path, size_t size) {
    if (!size) return false;
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", path, size - 1);
    if (n <= 0) {
        path[0] = 0;
        return false;
    }
    path[n] = 0;
    return true;
}

bool crash_exe_name(char* name, size_t size) {
    if (!size) return false;
    name[0] = 0;
    int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = read(fd, name, size - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        name[0] = 0;
        return false;
    }
    name[n] = 0;
    char* nl = strchr(name, '\n');
    if (nl) *nl = 0;
    return name[0] != 0;
}

bool crash_machine_type(char* buf, size_t size) {
    struct utsname u;
    if (uname(&u) != 0) return false;
    copy_cut(buf, size, u.machine);
    return true;
}

const char* crash_word_size_text() {
    return sizeof(void*) == 8 ? " (64-bit executable)" : " (32-bit executable)";
}

int crash_backtrace(void** frames, int max) { return backtrace(frames, max); }

char** crash_backtrace_symbols(void* const* frames, int n) { return backtrace_symbols(frames, n); }

void crash_thread_state(const void* ucontext, CRASH_THREAD_STATE& state) {
    // These defaults stand when no registers can be had, so a reader finds an empty list and not
    // unset fields.
    state.valid = false;
    state.count = 0;
    state.flavor = "";
    state.width = 8;
#if defined(__x86_64__)
    if (ucontext) {
        fill_x86_64(static_cast<const ucontext_t*>(ucontext), state);
        return;
    }
    // getcontext saves only some registers (not rax, r10, r11, the flags or
    // the segments); the rest read as 0 rather than as stale stack bytes.
    ucontext_t own;
    memset(&own, 0, sizeof(own));
    if (getcontext(&own) == 0) fill_x86_64(&own, state);
#endif
}

int crash_loaded_images(CRASH_IMAGE* images, int max) {
    IMAGE_WALK w = {images, max, 0};
    dl_iterate_phdr(add_image, &w);
    return w.count;
}
