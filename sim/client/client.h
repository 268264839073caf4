// The client's run of one slot: start the application, talk to it once a
// tick, answer its requests, restart it after temporary exits, and report.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <vector>

#include "sim/client/options.h"
#include "sim/client/report.h"
#include "sim/client/shm.h"
#include "sim/client/vm_cleanup.h"

namespace client {

class Client {
  public:
    explicit Client(const Options& o) : o_(o) {}
    ~Client();

    // Prepares the slot, runs the application to its end and writes the
    // summary. Returns talox-client's exit status.
    int run();

    // Asks the run to stop (signal handlers call this through a flag).
    static void request_stop();

  private:
    struct Upload {
        std::string name;
        double answer_at;
        bool answered;
        int status;
    };

    bool setup(std::string* err);
    bool put_simulator_on_path(std::string* err);
    void write_report();
    bool start_app(std::string* err);
    void tick(double now);
    void count_app_elapsed(double now);
    void run_action(double now, const std::string& action);
    void queue_control(double now, const std::string& msg);
    void flush_queues(double now);
    void read_app_channels(double now);
    void handle_trickle_up_notice(double now, const std::string& text);
    void scan_upload_requests(double now);
    void answer_uploads(double now);
    void start_interactive();
    void stop_interactive();
    void read_stdin(double now);
    void run_command(double now, std::string word);
    void heartbeat(double now);
    int wait_app(double now, bool* exited);
    void read_markers(double now);
    void kill_app();
    void stop_run(double now, const char* event, const std::string& why);
    void clean_up_vms(double now);
    void note_in_app_log(const std::string& line);
    void cleanup();
    const char* outcome() const;
    void report_end(double now);
    int write_summary(double now, int status);
    double since_start() const;
    bool past_timeout() const;
    std::string state() const;

    Options o_;
    Reporter rep_;
    SharedBlock shm_;
    VmCleanup vms_;
    bool watch_vms_ = false;
    pid_t app_ = -1;
    pid_t placeholder_ = -1;
    double t0_ = 0;
    int runs_ = 0;
    size_t next_action_ = 0;
    std::vector<ScheduledAction> actions_;
    std::vector<std::string> control_queue_, trickle_down_queue_;
    bool heartbeat_on_ = true;
    bool suspended_ = false;
    double last_heartbeat_ = -1;
    int trickle_downs_ = 0;
    // Last values of the status channel.
    double cpu_ = 0, checkpoint_cpu_ = 0, fraction_ = -1, bytes_sent_ = 0, bytes_received_ = 0;
    int status_messages_ = 0;
    std::string web_url_, rdp_addr_;
    std::vector<std::string> trickles_;
    std::vector<Upload> uploads_;
    std::string finish_marker_, temp_exit_marker_;
    bool have_finish_ = false, have_temp_exit_ = false;
    int exit_status_ = -1, exit_signal_ = 0;
    bool timed_out_ = false, stopped_ = false;
    int restarts_ = 0;
    bool abort_sent_ = false;  // the client sent <abort/> to the current run
    // Seconds the application ran unsuspended, and when that was last counted.
    double app_elapsed_ = 0, last_count_ = -1;
    // Interactive input: the terminal's settings before the client changed
    // them, and the command typed so far.
    struct termios saved_tty_ = {};
    bool tty_raw_ = false;
    std::string input_;
};

}  // namespace client
