// Feeds arbitrary bytes to the preferences reader (with and without a host
// venue), writes the record whole and as a masked subset, and reads the
// full form back: it must write exactly as the record it came from, its
// source_project aside, which must come back as held whenever its escaped
// form can carry it (white space around it is stripped, control bytes are
// dropped).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/round_trip.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "records/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool matched = false;
    p.parse(xp, size % 2 ? "home" : "", matched, mask);
    p.compute_times.suspended(1.7e9);
    p.network_times.mode();
    MFILE m;
    MIOFILE out;
    out.init_mfile(&m);
    p.write(out);
    p.write_subset(out, mask);
    const std::string written(m.buffer, m.length);
    MIOFILE back_in;
    back_in.init_buf_read(written.c_str());
    XML_PARSER back_xp(&back_in);
    GLOBAL_PREFS back;
    back.parse(back_xp, "", matched, mask);
    if (text_survives_escaped_write(p.source_project) &&
        strcmp(p.source_project, back.source_project)) {
        fprintf(stderr, "source_project [%s] came back as [%s]\n", p.source_project,
                back.source_project);
        abort();
    }
    p.source_project[0] = back.source_project[0] = 0;
    MFILE m1, m2;
    MIOFILE o1, o2;
    o1.init_mfile(&m1);
    o2.init_mfile(&m2);
    p.write(o1);
    back.write(o2);
    if (std::string(m1.buffer, m1.length) != std::string(m2.buffer, m2.length)) {
        fprintf(stderr, "FIRST:\n%s\nSECOND:\n%s\n", m1.buffer, m2.buffer);
        abort();
    }
    return 0;
}
