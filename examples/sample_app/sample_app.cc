// sample_app: a small application on the runtime with its default options
// (the runtime acts on suspend, resume, quit and abort itself). It works in
// steps of busy CPU time, reports its fraction done, checkpoints its step
// counter into "sample_checkpoint.txt" when the runtime says a checkpoint is
// due, sends one trickle-up, asks for one intermediate upload, and finishes.
//
//   sample_app [--steps N] [--step-ms MS] [--trickle-at K] [--upload-at K]
//              [--temporary-exit-at K] [--exit-status S]
//
// At the end it writes "sample_result.txt" with the steps done and the
// runtime's elapsed time, and finishes with S (default 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/talox_api.h"

namespace {

struct Args {
    int steps = 10;
    int step_ms = 200;
    int trickle_at = -1;
    int upload_at = -1;
    int temporary_exit_at = -1;
    int exit_status = 0;
};

bool parse_args(int argc, char** argv, Args* a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        int v = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--steps")) a->steps = v;
        else if (!strcmp(argv[i], "--step-ms")) a->step_ms = v;
        else if (!strcmp(argv[i], "--trickle-at")) a->trickle_at = v;
        else if (!strcmp(argv[i], "--upload-at")) a->upload_at = v;
        else if (!strcmp(argv[i], "--temporary-exit-at")) a->temporary_exit_at = v;
        else if (!strcmp(argv[i], "--exit-status")) a->exit_status = v;
        else return false;
    }
    return argc % 2 == 1;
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
    if (!parse_args(argc, argv, &a)) {
        fprintf(stderr, "usage: sample_app [--steps N] [--step-ms MS] [--trickle-at K] "
                        "[--upload-at K] [--temporary-exit-at K] [--exit-status S]\n");
        return 2;
    }
    int rc = talox_init();
    if (rc) {
        fprintf(stderr, "talox_init failed: %d\n", rc);
        return 1;
    }
    int step = read_checkpoint();
    fprintf(stderr, "sample_app: starting at step %d of %d\n", step, a.steps);
    for (; step < a.steps; step++) {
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
            talox_temporary_exit(1, "sample temporary exit", false);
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
    FILE* f = fopen("sample_result.txt", "w");
    if (f) {
        fprintf(f, "steps %d\nelapsed %.1f\n", a.steps, talox_elapsed_time());
        fclose(f);
    }
    talox_finish(a.exit_status);
}
