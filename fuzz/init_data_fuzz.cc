// Feeds arbitrary bytes to the init data reader, then writes the record
// back out, so every value the reader accepts also passes the writer. The
// record's numbers and flags, written and read back, must then be written
// the same way again: the client writes this file with the same writer that
// the runtime reads it with.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/quiet_stderr.h"
#include "records/app_init_data.h"

namespace {

// The writer's text, or "" when a memory stream can't be had.
std::string written(APP_INIT_DATA& a) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return "";
    write_init_data_file(f, a);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Texts are written as held (two of them escaped once, unescaped twice), so
// only the numbers are expected to survive a second pass unchanged.
void drop_texts(APP_INIT_DATA& a) {
    a.app_name[0] = a.symstore[0] = a.acct_mgr_url[0] = 0;
    a.user_name[0] = a.team_name[0] = a.project_dir[0] = a.talox_dir[0] = 0;
    a.wu_name[0] = a.result_name[0] = a.authenticator[0] = a.gpu_type[0] = 0;
    free(a.project_preferences);
    a.project_preferences = nullptr;
    a.host_info.clear_host_info();
    a.proxy_info.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    QUIET_STDERR quiet;
    APP_INIT_DATA a;
    const int r = parse_init_data_file(f, a);
    fclose(f);
    if (!r) {
        APP_INIT_DATA copy(a);
        write_init_data_file(QUIET_STDERR::sink(), copy);
        drop_texts(copy);
        const std::string first = written(copy);
        FILE* in = fmemopen(const_cast<char*>(first.data()), first.size(), "r");
        if (!in) abort();
        APP_INIT_DATA back;
        if (parse_init_data_file(in, back)) abort();
        fclose(in);
        if (written(back) != first) abort();
    }
    return 0;
}
