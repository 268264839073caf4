// A private directory for fuzz targets that read files, below TMPDIR (or
// /tmp), removed with its contents when the process exits. The fuzzer reads
// its corpus by relative paths, so targets enter it only for one input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string& scratch_dir() {
    // Never destroyed: the exit handler that removes the directory runs after
    // the destructors of static objects made before it was registered.
    static const std::string& dir = *new std::string([] {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/guestwarden_fuzz_XXXXXX";
        if (!mkdtemp(&tmpl[0])) abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return tmpl;
    }());
    return dir;
}
