// Base operations that need no VBoxManage command: log copies and tails, the
// guest-log echo, failure tests, version comparison, the process id from the
// VM log, CPU time, the floppy channel, the front-end launcher.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "records/app_init_data.h"
#include "tests/support/controller_fixture.h"

namespace {

// Checks how VBOX_VM turns files in the slot and home directories, process ids and its own fields
// into answers. Tests write VBox.log in the machine's Logs folder; the readers copy it into the
// slot directory and hand back all of it or its tail. The failure tests search only the vm_log
// field, so they can be given text directly, without a file. The guest echo remembers the last
// time stamp it printed, which makes the order and number of calls on one object matter. A vm_pid
// of 0 stands for no process.
class LogsTest : public ControllerTest {
  protected:
    // The base class has to run first, since slot and home are used right after it. The names must
    // match the folder, because the log is looked up under the machine's name.
    void SetUp() override {
        ControllerTest::SetUp();
        vm.vm_master_name = "logvm";
        vm.vm_name = "logvm";
        vm.virtualbox_home_directory = home;
        // mkdir makes one level at a time, so the machine folder has to come before Logs.
        mkdir((slot + "/logvm").c_str(), 0755);
        mkdir((slot + "/logvm/Logs").c_str(), 0755);
    }
    // Rewrites the file in place, so a second call replaces the earlier log instead of adding to
    // it.
    void write_vm_log(const std::string& text) {
        std::ofstream(slot + "/logvm/Logs/VBox.log", std::ios::trunc) << text;
    }
    // Returns what one echo pass prints on stderr. Google Test allows a single stderr capture at a
    // time, so this must not be called while another is open.
    std::string echo_guest_log() {
        testing::internal::CaptureStderr();
        vm.dump_vmguestlog_entries();
        return testing::internal::GetCapturedStderr();
    }
    vboxmanage::VBOX_VM vm;
};

TEST_F(LogsTest, TailDropsThePartialFirstLine) {
    std::string big;
    while (big.size() < 20000) big += "line " + std::to_string(big.size()) + "\n";
    write_vm_log(big);
    std::string log;
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    // The cut falls inside or at the start of a line, and the text up to the first line feed goes
    // either way. Lines here are at most 11 bytes long, so 8181 to 8191 of the 8192 bytes remain.
    std::string tail = big.substr(big.size() - 8192);
    EXPECT_EQ(log, tail.substr(tail.find('\n') + 1));
    // The copy in the slot directory is what was read.
    EXPECT_EQ(read_file(slot + "/VBox.log"), big);

    log.clear();
    // With the tail flag off the size is ignored and all of the more than 20000 bytes come back.
    EXPECT_EQ(vm.get_vm_log(log, false, 8192), 0);
    EXPECT_EQ(log, big);
}

TEST_F(LogsTest, ShortLogIsReturnedWhole) {
    // With its line feed this is 100 bytes and a single line: dropping a first line here, as for a
    // long log, would leave nothing.
    std::string small(99, 'x');
    write_vm_log(small + "\n");
    std::string log;
    vm.get_vm_log(log, true, 8192);
    EXPECT_EQ(log, small + "\n");
}

TEST_F(LogsTest, MissingLogsKeepTheEarlierCopyOrLeaveTheTextAlone) {
    std::string log = "untouched";
    EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    EXPECT_EQ(log, "untouched");
    // A missing trace log is reported as an error, while a missing system or VM log gives 0; for
    // those two the untouched text is the only sign that nothing was read.
    EXPECT_EQ(vm.get_trace_log(log, true, 8192), kVmNotFound);
    EXPECT_EQ(log, "untouched");

    std::ofstream(home + "/VBoxSVC.log") << "service started\n";
    EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
    EXPECT_EQ(log, "service started\n");
    unlink((home + "/VBoxSVC.log").c_str());
    // Emptied first, so that the text can only come from the slot copy made by the read before the
    // unlink.
    log.clear();
    vm.get_system_log(log, true, 8192);
    EXPECT_EQ(log, "service started\n");
}

TEST_F(LogsTest, GuestLogLinesAreEchoedOnceInTimeOrder) {
    // A line is echoed if it is complete, has a stamp, and that stamp is later than the last one
    // echoed. The first line passes; the equal stamp and the older one do not. 01:00:00.000001
    // passes, and the 02:00:00 line has no line feed yet, so it is held back.
    write_vm_log(
        "00:59:59.999999 VMMDev: Guest Log: first %s %n\n"
        "00:59:59.999999 VMMDev: Guest Log: same stamp\n"
        "00:59:59.500000 VMMDev: Guest Log: older\n"
        "00:59:59.999999 other line\n"
        "no stamp Guest Log: unordered\n"
        "01:00:00.000001 VMMDev: Guest Log: second\n"
        "02:00:00.000000 VMMDev: Guest Log: unterminated");
    std::string out = echo_guest_log();
    // The guest's text must come out unchanged: used as a printf format, %s and %n would read or
    // write through arguments that are not there.
    EXPECT_EQ(count_of(out, "): Guest Log: first %s %n\n"), 1);
    EXPECT_EQ(count_of(out, "Guest Log: second\n"), 1);
    EXPECT_EQ(count_of(out, "Guest Log:"), 2) << out;
    // The remembered stamp is 01:00:00.000001, with the fraction counted in millionths. Had the
    // unterminated line moved it to 2 hours, that line would be lost once completed.
    EXPECT_EQ(vm.last_guest_log_time.hours, 1);
    EXPECT_EQ(vm.last_guest_log_time.fraction, 1);
    EXPECT_EQ(echo_guest_log(), "");
}

// The guest writes the text of its log lines: a zero byte in one of them
// must not hide the lines after it from the echo and the failure tests.
TEST_F(LogsTest, ZeroByteInTheVmLogHidesNothingAfterIt) {
    // The length of 39 is given because a string built from the bare literal would end at the zero
    // byte. It must be kept in step with the text.
    write_vm_log(std::string("00:00:01.000000 VMMDev: Guest Log: a\0b\n", 39) +
                 "00:00:02.000000 VMMDev: Guest Log: after\n"
                 "00:00:03.000000 EXIT_OUT_OF_MEMORY\n");
    std::string out = echo_guest_log();
    // The line itself is cut at the zero byte, so b is not echoed, but reading goes on with the
    // next line.
    EXPECT_EQ(count_of(out, "Guest Log: a\n"), 1) << out;
    EXPECT_EQ(count_of(out, "Guest Log: after\n"), 1) << out;
    vm.get_vm_log(vm.vm_log, true, 8192);
    EXPECT_TRUE(vm.is_logged_failure_guest_job_out_of_memory());
    // Without a process the dump has no exit code to report, which leaves only the logs in its
    // output.
    vm.vm_pid = 0;
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(true);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "EXIT_OUT_OF_MEMORY\n"), 1);
}

// The plain reading: the whole file's last `size` bytes, less the partial
// first line when the text is at least size - 115 bytes long.
std::string plain_tail(const std::string& file, size_t size) {
    std::string t = file.size() > size ? file.substr(file.size() - size) : file;
    // For a size of 8192, up to 8076 bytes come back whole, and from 8077 the first line goes,
    // even if the file was not cut and that line is complete. Adding 115 on the left avoids an
    // unsigned subtraction that would wrap for small sizes.
    if (t.size() + 115 < size) return t;
    size_t nl = t.find('\n');
    // One long line without a line feed yields nothing, since its start may be missing.
    return nl == std::string::npos ? "" : t.substr(nl + 1);
}

// What a poll reads, as the VM log grows, is rotated or shrinks: the same
// copy, vm_log and echo as copying the whole log and reading it twice.
TEST_F(LogsTest, PollReadingMatchesThePlainReadingAsTheLogChanges) {
    const std::string log_path = slot + "/logvm/Logs/VBox.log";
    vm.vm_log = "untouched";
    EXPECT_EQ(logged([&] { vm.read_vm_log_tails(); }), "");
    EXPECT_EQ(vm.vm_log, "untouched");

    std::string filler;
    // More than 20000 bytes, so that both sizes read below, 8192 and 16384, have to cut the text.
    while (filler.size() < 20000)
        filler += "00:00:00.100000 filler " + std::to_string(filler.size()) + "\n";
    const std::ios::openmode app = std::ios::app, trunc = std::ios::trunc;
    // The steps build on each other and must stay in order. Half a line, tw, echoes nothing until
    // o and its line feed arrive, then two appears once. The 9000 bytes of filler then push the
    // earlier guest lines out of the 8192-byte tail. The rotated file brings an older stamp, which
    // is skipped, and four. The last step shrinks the log in place from 81 to 40 bytes, so a
    // position remembered from before would lie past its end.
    struct STEP {
        std::string text;
        std::ios::openmode mode;
        bool rotate;         // written as a new file renamed over the log
        const char* echoed;  // the only guest line echoed, or null
    } steps[] = {
        {filler + "00:00:01.000000 VMMDev: Guest Log: one\n", trunc, false, "Guest Log: one\n"},
        {"00:00:02.000000 VMMDev: Guest Log: tw", app, false, nullptr},
        {"o\n", app, false, "Guest Log: two\n"},
        {std::string("00:00:03.000000 VMMDev: Guest Log: th\0ree\n", 42), app, false,
         "Guest Log: th\n"},
        {filler.substr(0, 9000), app, false, nullptr},
        {"00:00:00.500000 VMMDev: Guest Log: older\n00:00:04.000000 VMMDev: Guest Log: four\n",
         trunc, true, "Guest Log: four\n"},
        {"00:00:05.000000 VMMDev: Guest Log: five\n", trunc, false, "Guest Log: five\n"},
    };
    for (const STEP& st : steps) {
        if (st.rotate) {
            std::ofstream(log_path + ".new", std::ios::binary) << st.text;
            // The rename puts a different file under the same name, unlike the truncation in the
            // last step, which keeps the file and changes its length.
            ASSERT_EQ(rename((log_path + ".new").c_str(), log_path.c_str()), 0);
        } else {
            std::ofstream(log_path, std::ios::binary | st.mode) << st.text;
        }
        std::string out = logged([&] { vm.read_vm_log_tails(); });
        const std::string file = read_file(log_path);
        EXPECT_EQ(read_file(slot + "/VBox.log"), file);
        EXPECT_EQ(vm.vm_log, plain_tail(file, 8192));
        EXPECT_EQ(count_of(out, "Guest Log:"), st.echoed ? 1 : 0) << out;
        if (st.echoed) {
            EXPECT_EQ(count_of(out, st.echoed), 1) << out;
        }
        std::string log;
        // A second size, read after the poll, must agree with the plain reading as well, so
        // nothing the poll remembers may leak into a direct read.
        vm.get_vm_log(log, true, 16384);
        EXPECT_EQ(log, plain_tail(file, 16384));
        EXPECT_EQ(echo_guest_log(), "");  // nothing new on a second reading
    }
}

TEST_F(LogsTest, FailureTextsInTheVmLog) {
    using TEST_FN = bool (VBOX_BASE::*)();
    struct {
        const char* text;
        // The one test that must recognise the text; the other five must reject it.
        TEST_FN test;
    } cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_SVM_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_VMX_MSR_VMXON_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"VERR_VMX_IN_VMX_ROOT_MODE", &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"VERR_SVM_IN_USE", &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"VERR_VMX_NO_VMX", &VBOX_BASE::is_logged_failure_vm_extensions_not_supported},
        {"VERR_SVM_NO_SVM", &VBOX_BASE::is_logged_failure_vm_extensions_not_supported},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
         &VBOX_BASE::is_logged_failure_vm_powerup},
        {"VERR_EM_NO_MEMORY", &VBOX_BASE::is_logged_failure_host_out_of_memory},
        {"VERR_NO_MEMORY", &VBOX_BASE::is_logged_failure_host_out_of_memory},
        {"EXIT_OUT_OF_MEMORY", &VBOX_BASE::is_logged_failure_guest_job_out_of_memory},
        // The forms current Linux and macOS hosts write.
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", &VBOX_BASE::is_logged_failure_vm_extensions_disabled},
        {"Power up failed (vrc=VERR_INTERNAL_ERROR, rc=NS_ERROR_FAILURE (0X80004005))",
         &VBOX_BASE::is_logged_failure_vm_powerup},
        {"VERR_NO_LOW_MEMORY", &VBOX_BASE::is_logged_failure_host_out_of_memory},
        {"VM: Raising runtime error 'HostMemoryLow' (fFlags=0x2)",
         &VBOX_BASE::is_logged_failure_host_out_of_memory},
        {"Host Memory Low", &VBOX_BASE::is_logged_failure_host_out_of_memory},
        // Another hypervisor: KVM under 7.2 (AMD), Hyper-V on Windows.
        {"VMSetError: Host API has not enabled SVME bit in EFER MSR. "
         "(VERR_SVM_HOST_SVME_NOT_ENABLED)",
         &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"VERR_NEM_VM_CREATE_FAILED", &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT",
         &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        {"HM: HMR3Init: Attempting fall back to NEM: AMD-V is not available",
         &VBOX_BASE::is_logged_failure_vm_extensions_in_use},
        // The power-up line of 7.0.18 and later, and the Windows form.
        {"Power up failed (vrc=VERR_INTERNAL_ERROR, hrc=NS_ERROR_FAILURE (0X80004005))",
         &VBOX_BASE::is_logged_failure_vm_powerup},
        {"Power up failed (vrc=VERR_INTERNAL_ERROR, rc=E_FAIL (0X80004005))",
         &VBOX_BASE::is_logged_failure_vm_powerup},
    };
    // Kept by hand: a test used in the rows above but absent here would never be called, and its
    // rows would pass without checking that it recognises its text.
    TEST_FN all[] = {&VBOX_BASE::is_logged_failure_vm_extensions_disabled,
                     &VBOX_BASE::is_logged_failure_vm_extensions_in_use,
                     &VBOX_BASE::is_logged_failure_vm_extensions_not_supported,
                     &VBOX_BASE::is_logged_failure_vm_powerup,
                     &VBOX_BASE::is_logged_failure_host_out_of_memory,
                     &VBOX_BASE::is_logged_failure_guest_job_out_of_memory};
    const TEST_FN guest_job = &VBOX_BASE::is_logged_failure_guest_job_out_of_memory;
    for (const auto& c : cases) {
        // The text on the last line, without its line feed, counts as well.
        vm.vm_log = std::string("00:00:00.500 start\n00:00:01.000 blah ") + c.text + " blah";
        for (TEST_FN t : all) EXPECT_EQ((vm.*t)(), t == c.test) << c.text;
        // The same text printed by the guest makes no host diagnosis; only the
        // guest job's own report is read from the guest's lines.
        vm.vm_log = std::string("00:00:01.000 VMMDev: Guest Log: ") + c.text + "\n";
        // Only EXIT_OUT_OF_MEMORY together with the guest job test may be true here. A guest could
        // otherwise print VERR_NO_MEMORY and have the host blamed for it.
        for (TEST_FN t : all) {
            EXPECT_EQ((vm.*t)(), t == guest_job && c.test == guest_job) << "guest: " << c.text;
        }
    }
    // The 7.2 power-up line names the code too, and its VMSetError line
    // comes first: both tests see it.
    vm.vm_log =
        "00:00:00.9 VMSetError: Host API has not enabled SVME bit in EFER MSR.\n"
        "00:00:01.0 Power up failed (vrc=VERR_SVM_HOST_SVME_NOT_ENABLED, hrc=NS_ERROR_FAILURE "
        "(0X80004005))\n";
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_in_use());
    EXPECT_TRUE(vm.is_logged_failure_vm_powerup());
    // Hyper-V holding AMD-V: VirtualBox logs AMD-V as missing before its
    // fallback; that is no processor without the extensions.
    vm.vm_log =
        "00:00:00.5 HM: HMR3Init: Attempting fall back to NEM: AMD-V is not available\n"
        "00:00:00.6 NEM: VERR_NEM_VM_CREATE_FAILED (VERR_SVM_NO_SVM)\n";
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_in_use());
    // VERR_SVM_NO_SVM alone means an unsupported processor, as in its row above; here the fallback
    // line before it overrides that reading.
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_not_supported());
    // Both halves of the Linux power-up line must be on one line.
    vm.vm_log = "Power up failed (vrc=VERR_X, rc=E_FAIL\n rc=NS_ERROR_FAILURE (0X80004005))\n";
    EXPECT_FALSE(vm.is_logged_failure_vm_powerup());
    vm.vm_log.clear();
    for (TEST_FN t : all) EXPECT_FALSE((vm.*t)());
}

TEST_F(LogsTest, ProcessIdFromTheVmLog) {
    // Spaces and a carriage return around the number are accepted. Zero, a negative number and
    // trailing letters are refused, so 12abc is not taken as 12.
    struct {
        const char* log;
        int result;
        int pid;
    } cases[] = {
        {"header\nProcess ID: 4711\nmore\n", 0, 4711},
        {"Process ID:   815  \r\n", 0, 815},
        {"no id here\n", kVmNotFound, 99},
        {"Process ID: \n", kVmNotFound, 99},
        {"Process ID: 0\n", kVmNotFound, 99},
        {"Process ID: -1\n", kVmNotFound, 99},
        {"Process ID: 12abc\n", kVmNotFound, 99},
    };
    for (const auto& c : cases) {
        write_vm_log(c.log);
        // A marker value: a refused line must leave the old id in place. A stored 0 or -1 would be
        // harmful, as calls such as kill and waitpid take them to mean groups of processes.
        vm.vm_pid = 99;
        EXPECT_EQ(vm.get_vm_process_id(), c.result) << c.log;
        EXPECT_EQ(vm.vm_pid, c.pid) << c.log;
    }
}

TEST_F(LogsTest, VersionComparisons) {
    // Newer is strict, so 4.2.0 is not newer than itself, and the parts are compared from the
    // left: 4.2.99 stays below 4.3.0. A text without three numbers is never newer, which is why
    // 5.1 fails even against 4.0.0.
    struct {
        const char* version;
        int major, minor, release;
        bool newer;
    } cases[] = {
        {"5.0.20r106931", 4, 2, 0, true}, {"4.2.0", 4, 2, 0, false},  {"4.3.0", 4, 3, 0, false},
        {"4.3.1", 4, 3, 0, true},         {"4.2.99", 4, 3, 0, false}, {"garbage", 0, 0, 0, false},
        {"5.1", 4, 0, 0, false},
    };
    for (const auto& c : cases) {
        vm.virtualbox_version =
            std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")";
        EXPECT_EQ(vm.is_virtualbox_version_newer(c.major, c.minor, c.release), c.newer)
            << c.version;
    }
    vm.virtualbox_version.clear();
    EXPECT_FALSE(vm.is_virtualbox_version_newer(0, 0, 0));

    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 2;
    aid.release = 16;
    EXPECT_FALSE(is_talox_client_version_newer(aid, 7, 2, 16));
    EXPECT_TRUE(is_talox_client_version_newer(aid, 7, 2, 15));
    // The major number decides alone: 7.2.16 beats 6.9.99 although both of its other parts are
    // smaller.
    EXPECT_TRUE(is_talox_client_version_newer(aid, 6, 9, 99));
    EXPECT_FALSE(is_talox_client_version_newer(aid, 7, 3, 0));
}

TEST_F(LogsTest, SlotDirectoryAndMachineDefinition) {
    std::string dir;
    EXPECT_TRUE(vm.get_slot_directory(dir));
    EXPECT_EQ(dir, slot);
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    // A bare element is enough for a positive answer, so it does not prove that the machine's
    // settings are complete.
    std::ofstream(slot + "/logvm/logvm.vbox") << "<x/>";
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
}

TEST_F(LogsTest, CpuTimeNeverDecreases) {
    vm.vm_pid = getpid();
    // Volatile keeps the compiler from dropping the loop, which has to burn a tenth of a second of
    // processor time so that the reading below is above zero.
    volatile double spin = 0;
    for (clock_t end = clock() + CLOCKS_PER_SEC / 10; clock() < end;) spin = spin + 1;
    // Far more than this process has used: the lower real reading must not replace the stored
    // value.
    vm.current_cpu_time = 1e6;
    EXPECT_EQ(vm.get_vm_cpu_time(), 1e6);
    vm.current_cpu_time = 0;
    double t = vm.get_vm_cpu_time();
    EXPECT_GT(t, 0);
    EXPECT_GE(vm.get_vm_cpu_time(), t);
    vm.vm_pid = 0;
    // With no process to measure, the last stored time is returned instead of zero.
    EXPECT_EQ(vm.get_vm_cpu_time(), vm.current_cpu_time);
}

TEST_F(LogsTest, FloppyWithoutChannel) {
    std::string data = "keep";
    // Without a channel both directions return 1, and the failed read leaves the caller's data
    // alone, as the last check shows.
    EXPECT_EQ(vm.read_floppy(data), 1);
    EXPECT_EQ(vm.write_floppy(data), 1);
    vm.enable_floppyio = true;  // enabled but never created
    EXPECT_EQ(vm.read_floppy(data), 1);
    EXPECT_EQ(data, "keep");
}

TEST_F(LogsTest, LaunchedFrontEndIsTracedAndItsExitStatusReported) {
    EXPECT_EQ(vm.launch_vboxsvc(), kVmStateUnknown);
    // Returns 0 although the program does not exist: starting the child succeeds, and only the
    // exec inside it fails. A caller learns of that later, from the exit status.
    EXPECT_EQ(vm.launch_vboxvm(), 0);
    ASSERT_GT(vm.vm_pid, 0);
    EXPECT_NE(read_file("vbox_replay.txt").find("VboxHeadless.exe --startvm logvm --vrde config\n"),
              std::string::npos);
    // The program isn't there: the child exits with the exec error number.
    unsigned long status = 0;
    // The child ends in its own time, so its status is polled; 0 is read as not finished yet.
    wait_until(
        [&] {
            vm.get_vm_exit_code(status);
            return status != 0;
        },
        2);
    EXPECT_TRUE(WIFEXITED(status));
    // ENOENT is 2 on Linux, so the raw status is 2 * 256 = 512, and the macro brings it back to 2.
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);

    vm.headless = false;
    EXPECT_EQ(vm.launch_vboxvm(), 0);
    EXPECT_NE(read_file("vbox_replay.txt")
                  .find("VirtualBox.exe --startvm logvm --no-startvm-errormsgbox\n"),
              std::string::npos);
    int pid = vm.vm_pid;
    // Collects the second child so that it does not stay behind as a zombie; a wait broken off by
    // a signal is repeated.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

TEST_F(LogsTest, HypervisorLogDump) {
    vm.vm_pid = 0;
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::ofstream(home + "/VBoxSVC.log") << "svc\n";
    write_vm_log("vmlog\n");
    std::ofstream(slot + "/vbox_trace.txt") << "trace\n";
    testing::internal::CaptureStderr();
    // The flag asks for the logs. The call with false further down finds the same files in place
    // and prints the exit code alone.
    vm.dump_hypervisor_logs(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvmlog\n\n"
              "    VM Trace Log:\n\ntrace\n");

    pid_t child = fork();
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or be written twice.
    if (child == 0) _exit(3);
    siginfo_t info;
    // Waits until the child has ended but, through WNOWAIT, leaves its status to be collected. A
    // plain wait would use it up and the dump would find no exit code.
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    vm.vm_pid = child;
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(false);
    // The number is the raw wait status, not the exit code itself: 3 * 256 = 768, or 0x300.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n    VM Exit Code: 768 (0x300)\n\n");
}

}  // namespace
