#include "runtime/graphics.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/util.h"
#include "records/app_init_data.h"
#include "runtime/app_ipc.h"
#include "runtime/talox_api.h"

namespace {

const char kStatusFile[] = "graphics_status.xml";

// Reads the <talox_status> block up to its end tag; false if the input ends.
bool parse_status_block(XML_PARSER& xp, TALOX_STATUS& s) {
    int v;
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/talox_status")) return true;
        if (xp.parse_int("no_heartbeat", v))
            s.no_heartbeat = v;
        else if (xp.parse_int("suspended", v))
            s.suspended = v;
        else if (xp.parse_int("quit_request", v))
            s.quit_request = v;
        else if (xp.parse_int("abort_request", v))
            s.abort_request = v;
        else if (xp.parse_int("network_suspended", v))
            s.network_suspended = v;
    }
    return false;
}

int parse_status_document(XML_PARSER& xp, double* update_time, double* cpu_time,
                          double* elapsed_time, double* fraction_done, TALOX_STATUS* status) {
    if (!xp.parse_start("graphics_status")) return ERR_XML_PARSE;
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/graphics_status")) return 0;
        if (xp.match_tag("talox_status")) {
            if (!parse_status_block(xp, *status)) return ERR_XML_PARSE;
            continue;
        }
        if (xp.parse_double("updated_time", *update_time)) continue;
        if (xp.parse_double("cpu_time", *cpu_time)) continue;
        if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
        if (xp.parse_double("fraction_done", *fraction_done)) continue;
    }
    return ERR_XML_PARSE;
}

// The text of the status file, put together piece by piece: the numbers
// written by std::to_chars, which gives %f's and %d's digits exactly (C
// locale) without the cost of a printf per pass. Bounded by `size`; the
// length, or -1 when it would not fit.
class STATUS_TEXT {
  public:
    STATUS_TEXT(char* buf, size_t size) : p_(buf), start_(buf), end_(buf + size) {}

    STATUS_TEXT& text(const char* s) {
        for (; *s && p_ && p_ < end_; ++s) *p_++ = *s;
        if (*s) p_ = nullptr;
        return *this;
    }
    // As printf's "%f".
    STATUS_TEXT& fixed(double v) {
        return put(std::to_chars(at(), end_, v, std::chars_format::fixed, 6));
    }
    STATUS_TEXT& number(int v) { return put(std::to_chars(at(), end_, v)); }
    int length() const { return p_ ? static_cast<int>(p_ - start_) : -1; }

  private:
    char* at() const { return p_ ? p_ : end_; }
    STATUS_TEXT& put(std::to_chars_result r) {
        p_ = p_ && r.ec == std::errc() ? r.ptr : nullptr;
        return *this;
    }
    char* p_;
    char* start_;
    char* end_;
};

// The same text by snprintf, cut to the buffer: numbers too long for the
// pieces' buffer (a value near the double's limit) are written as before.
int printed_status(char* text, size_t size, double now, double cpu_time, double elapsed_time,
                   double fraction_done) {
    int n = snprintf(text, size,
                     "<graphics_status>\n"
                     "    <updated_time>%f</updated_time>\n"
                     "    <cpu_time>%f</cpu_time>\n"
                     "    <elapsed_time>%f</elapsed_time>\n"
                     "    <fraction_done>%f</fraction_done>\n"
                     "    <talox_status>\n"
                     "        <no_heartbeat>%d</no_heartbeat>\n"
                     "        <suspended>%d</suspended>\n"
                     "        <quit_request>%d</quit_request>\n"
                     "        <abort_request>%d</abort_request>\n"
                     "        <network_suspended>%d</network_suspended>\n"
                     "    </talox_status>\n"
                     "</graphics_status>\n",
                     now, cpu_time, elapsed_time, fraction_done, talox_status.no_heartbeat.load(),
                     talox_status.suspended.load(), talox_status.quit_request.load(),
                     talox_status.abort_request.load(), talox_status.network_suspended.load());
    return n < 0 ? n : std::min(n, static_cast<int>(size) - 1);
}

}  // namespace

// Written over in place each pass: the text keeps its length from one pass to
// the next, so the file is neither truncated nor reallocated.
int talox_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    char text[1024];
    const double now = dtime();
    STATUS_TEXT t(text, sizeof text - 1);
    t.text("<graphics_status>\n    <updated_time>").fixed(now);
    t.text("</updated_time>\n    <cpu_time>").fixed(cpu_time);
    t.text("</cpu_time>\n    <elapsed_time>").fixed(elapsed_time);
    t.text("</elapsed_time>\n    <fraction_done>").fixed(fraction_done);
    t.text("</fraction_done>\n    <talox_status>\n        <no_heartbeat>");
    t.number(talox_status.no_heartbeat.load()).text("</no_heartbeat>\n        <suspended>");
    t.number(talox_status.suspended.load()).text("</suspended>\n        <quit_request>");
    t.number(talox_status.quit_request.load()).text("</quit_request>\n        <abort_request>");
    t.number(talox_status.abort_request.load());
    t.text("</abort_request>\n        <network_suspended>");
    t.number(talox_status.network_suspended.load());
    t.text("</network_suspended>\n    </talox_status>\n</graphics_status>\n");
    int n = t.length();
    if (n < 0) n = printed_status(text, sizeof text, now, cpu_time, elapsed_time, fraction_done);
    if (n > 0) talox_overwrite_file(kStatusFile, text, static_cast<size_t>(n));
    return 0;
}

int talox_parse_graphics_status(double* update_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, TALOX_STATUS* status) {
    FILE* f = talox_fopen(kStatusFile, "r");
    if (!f) return ERR_FOPEN;
    *update_time = *cpu_time = *elapsed_time = *fraction_done = 0;
    *status = TALOX_STATUS();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int rc = parse_status_document(xp, update_time, cpu_time, elapsed_time, fraction_done, status);
    fclose(f);
    return rc;
}

void get_shmem_name(const char* prog_name, char* shmem_name) {
    APP_INIT_DATA aid;
    int slot = talox_get_init_data(aid) == 0 ? aid.slot : 0;
    snprintf(shmem_name, 256, "talox_%s_%d", prog_name, slot);
}

void* talox_graphics_make_shmem(const char* prog_name, int size) {
    char name[256];
    get_shmem_name(prog_name, name);
    void* p = nullptr;
    if (size <= 0 || create_shmem_mmap(name, static_cast<unsigned long>(size), &p)) return nullptr;
    chmod(name, 0660);
    return p;
}

void* talox_graphics_get_shmem(const char* prog_name) {
    char name[256];
    get_shmem_name(prog_name, name);
    void* p = nullptr;
    if (attach_shmem_mmap(name, &p)) return nullptr;
    return p;
}
