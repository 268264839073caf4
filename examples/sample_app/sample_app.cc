// sample_app: a small application on the runtime with its default options
// (the runtime acts on suspend, resume, quit and abort itself). It works in
// steps of busy CPU time, reports its fraction done, checkpoints its step
// counter into "sample_checkpoint.txt" when the runtime says a checkpoint is
// due, sends one trickle-up, asks for one intermediate upload, takes the
// trickle-downs the client drops, and finishes.
//
//   sample_app [--steps N] [--step-ms MS] [--trickle-at K] [--upload-at K]
//              [--temporary-exit-at K] [--temporary-exit-delay S]
//              [--exit-status S] [--input NAME]... [--graphics-url URL]
//              [--remote-desktop ADDR]
//
// It logs what it learnt from the client on standard error: the init data it
// was given, the first line of each --input file (followed through the
// client's link files), each trickle-down, and at the end the heartbeat's
// working-set values and whether the client asked to re-read the init data. It writes
// "sample_result.txt" with the steps done, the runtime's elapsed time and the trickle-downs taken,
// and finishes with S (default 0).
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/resolve.h"
#include "lib/util.h"
#include "records/app_init_data.h"
#include "runtime/talox_api.h"

namespace {

struct Args {
    int steps = 10;
    int step_ms = 200;
    int trickle_at = -1;
    int upload_at = -1;
    int temporary_exit_at = -1;
    int temporary_exit_delay = 1;
    int exit_status = 0;
    std::vector<std::string> inputs;
    std::string graphics_url, remote_desktop;
};

bool parse_args(int argc, char** argv, Args* a) {
    struct {
        const char* name;
        int* value;
    } ints[] = {{"--steps", &a->steps},
                {"--step-ms", &a->step_ms},
                {"--trickle-at", &a->trickle_at},
                {"--upload-at", &a->upload_at},
                {"--temporary-exit-at", &a->temporary_exit_at},
                {"--temporary-exit-delay", &a->temporary_exit_delay},
                {"--exit-status", &a->exit_status}};
    if (argc % 2 != 1) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--input")) {
            a->inputs.push_back(argv[i + 1]);
            continue;
        }
        if (!strcmp(argv[i], "--graphics-url") || !strcmp(argv[i], "--remote-desktop")) {
            (argv[i][2] == 'g' ? a->graphics_url : a->remote_desktop) = argv[i + 1];
            continue;
        }
        int* target = nullptr;
        for (auto& o : ints) {
            if (!strcmp(argv[i], o.name)) target = o.value;
        }
        char* end = nullptr;
        long v = strtol(argv[i + 1], &end, 10);
        if (!target || *end != 0 || end == argv[i + 1] || v < -1000000000L || v > 1000000000L)
            return false;
        *target = static_cast<int>(v);
    }
    return true;
}

std::string first_line(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "(can't open)";
    char buf[256] = "";
    if (!fgets(buf, sizeof(buf), f)) buf[0] = 0;
    fclose(f);
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

void log_init_data() {
    APP_INIT_DATA aid;
    talox_get_init_data(aid);
    fprintf(
        stderr,
        "sample_app: init data wu_name=%s user_name=%s ncpus=%g checkpoint_period=%g p_ncpus=%d\n",
        aid.wu_name, aid.user_name, aid.ncpus, aid.checkpoint_period, aid.host_info.p_ncpus);
}

void log_inputs(const Args& a) {
    for (const std::string& name : a.inputs) {
        std::string path;
        talox_resolve_filename_s(name.c_str(), path);
        fprintf(stderr, "sample_app: input %s: %s\n", name.c_str(), first_line(path).c_str());
    }
}

// Takes one trickle-down file if the client has dropped one; true if it did.
bool take_trickle_down() {
    char name[256];
    if (!talox_receive_trickle_down(name, sizeof(name))) return false;
    fprintf(stderr, "sample_app: trickle-down %s: %s\n", name, first_line(name).c_str());
    unlink(name);
    return true;
}

double now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Burns CPU for about ms milliseconds of wall time.
volatile double g_sink;
void work(int ms) {
    double end = now() + ms / 1000.0;
    double x = 1;
    while (now() < end) {
        for (int i = 0; i < 10000; i++) x = x * 1.0000001 + 1e-9;
    }
    g_sink = x;
}

int read_checkpoint() {
    FILE* f = fopen("sample_checkpoint.txt", "r");
    if (!f) return 0;
    int step = 0;
    if (fscanf(f, "%d", &step) != 1) step = 0;
    fclose(f);
    return step;
}

void write_checkpoint(int step) {
    FILE* f = fopen("sample_checkpoint.txt.tmp", "w");
    if (!f) return;
    fprintf(f, "%d\n", step);
    fclose(f);
    rename("sample_checkpoint.txt.tmp", "sample_checkpoint.txt");
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    static const char kUsage[] =
        "usage: sample_app [--steps N] [--step-ms MS] [--trickle-at K] "
        "[--upload-at K] [--temporary-exit-at K] [--temporary-exit-delay S] "
        "[--exit-status S] [--input NAME]... [--graphics-url URL] [--remote-desktop ADDR]\n";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    if (!parse_args(argc, argv, &a)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // The client should hand over nothing but the standard streams.
    for (int fd = 3; fd < 256; fd++) {
        if (fcntl(fd, F_GETFD) != -1) fprintf(stderr, "sample_app: inherited descriptor %d\n", fd);
    }
    int rc = talox_init();
    if (rc) {
        fprintf(stderr, "talox_init failed: %d\n", rc);
        return 1;
    }
    int step = read_checkpoint();
    fprintf(stderr, "sample_app: starting at step %d of %d\n", step, a.steps);
    log_init_data();
    log_inputs(a);
    if (!a.graphics_url.empty()) talox_web_graphics_url(&a.graphics_url[0]);
    if (!a.remote_desktop.empty()) talox_remote_desktop_addr(&a.remote_desktop[0]);
    int trickle_downs = 0;
    for (; step < a.steps; step++) {
        while (take_trickle_down()) trickle_downs++;
        if (step == a.trickle_at) {
            char variety[] = "sample";
            char text[64];
            snprintf(text, sizeof(text), "<step>%d</step>\n", step);
            talox_send_trickle_up(variety, text);
        }
        if (step == a.upload_at) {
            FILE* f = fopen("sample_output.txt", "w");
            if (f) {
                fprintf(f, "partial result at step %d\n", step);
                fclose(f);
            }
            std::string name = "sample_output.txt";
            talox_upload_file(name);
        }
        if (step == a.temporary_exit_at && read_checkpoint() <= step) {
            write_checkpoint(step + 1);
            talox_temporary_exit(a.temporary_exit_delay, "sample temporary exit", false);
        }
        work(a.step_ms);
        talox_fraction_done(static_cast<double>(step + 1) / a.steps);
        if (talox_time_to_checkpoint()) {
            write_checkpoint(step + 1);
            talox_checkpoint_completed();
        }
    }
    if (a.upload_at >= 0) {
        // Give the client a moment to answer the upload request.
        std::string name = "sample_output.txt";
        for (int i = 0; i < 50 && talox_upload_status(name) != 0; i++) usleep(100000);
        fprintf(stderr, "sample_app: upload status %d\n", talox_upload_status(name));
    }
    fprintf(stderr,
            "sample_app: heartbeat wss %.0f max_wss %.0f network_suspended %d reread_app_info %d\n",
            talox_status.wss.load(), talox_status.max_wss.load(),
            talox_status.network_suspended.load(), talox_status.reread_app_info.load());
    FILE* f = fopen("sample_result.txt", "w");
    if (f) {
        fprintf(f, "steps %d\nelapsed %.1f\ntrickle_downs %d\n", a.steps, talox_elapsed_time(),
                trickle_downs);
        fclose(f);
    }
    talox_finish(a.exit_status);
}
