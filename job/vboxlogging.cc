/*
 * Formats each message fully in memory, then hands it to the sink held in g_sink or, when that is
 * null, writes it to stderr. vboxlog_msg does not escape its arguments; that is left to callers,
 * through vboxlog_escape.
 */
#include "job/vboxlogging.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "lib/util.h"

namespace {
std::atomic<VBOXLOG_SINK*> g_sink{nullptr};
}  // namespace

VBOXLOG_SINK* vboxlog_set_sink(VBOXLOG_SINK* sink) { return g_sink.exchange(sink); }

int vboxlog_msg(const char* format, ...) {
    if (!format) return 0;
    const time_t now = static_cast<time_t>(dtime());
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This pass only measures, and it uses up its argument list, hence the copy: args must stay
    // fresh for the second pass.
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&message[0], message.size() + 1, format, args);
    va_end(args);
    // Loaded once, so the pointer tested is the one called even if another thread swaps the sink.
    if (VBOXLOG_SINK* sink = g_sink.load()) {
        sink->line(message);
        return n;
    }

    // One fwrite per line, so lines of the two threads don't interleave.
    char prefix[96];
    snprintf(prefix, sizeof(prefix), "%s (%d): ", stamp, static_cast<int>(getpid()));
    const std::string line = prefix + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    return n;
}

std::string vboxlog_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up don't compare as negative and get escaped.
    for (unsigned char c : text) {
        // Doubled so that a literal \x0a in the text stays distinct from an escaped newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
