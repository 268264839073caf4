// create_vm against the simulator: the command sequence for the job variants,
// values reaching VBoxManage verbatim, and the failures that end creation.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/network.h"
#include "tests/support/controller_fixture.h"

namespace {

// Runs create_vm on one VM and keeps what it left behind, so that each test can check the result,
// the stderr text and the commands the simulator received. A test usually passes create() a small
// function that changes the fixture's default job, then compares `calls` with whole command lines
// or with prefixes. Tests that need several VMs, or a creation in another process, make their own
// objects and refill `calls` and `log` by hand, so that called() and called_prefix() still work on
// them.
class CreateTest : public ControllerTest {
  protected:
    // Creates the VM with the given job set up by `job`; returns create_vm's
    // result and leaves the VBoxManage calls of create_vm in `calls`.
    int create(const std::function<void(vboxmanage::VBOX_VM&)>& job = {}) {
        // make_vm fills in the defaults first, so that `job` can override them. The recorded calls
        // are cleared last, which keeps commands issued during the setup out of `calls`.
        make_vm(vm);
        if (job) job(vm);
        clear_sim_calls();
        testing::internal::CaptureStderr();
        int r = vm.create_vm();
        log = testing::internal::GetCapturedStderr();
        calls = sim_call_lines();
        return r;
    }
    // Matches a whole line. The arguments are joined by spaces without quotes, as in
    // "--description test VM", so word boundaries can't be checked here; sim_calls() gives the
    // separate arguments for that.
    bool called(const std::string& line) const {
        return std::find(calls.begin(), calls.end(), line) != calls.end();
    }
    // rfind with start position 0 can match only at the beginning of the string, which makes this
    // a starts-with test.
    bool called_prefix(const std::string& prefix) const {
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    vboxmanage::VBOX_VM vm;
    std::string log;
    std::vector<std::string> calls;
};

// The whole list is compared, so a missing, added, repeated or reordered command fails the test.
// The cable is switched off twice: once together with the NIC type and once by the separate step
// that other jobs turn into "on".
TEST_F(CreateTest, DefaultJobSequence) {
    ASSERT_EQ(create(), 0) << log;
    std::string additions = std::string(GW_BINARY_DIR) + "/sim/bin/VBoxGuestAdditions.iso";
    std::vector<std::string> expected = {
        "createvm --name gwtest_vm --basefolder " + slot + " --ostype Linux26 --register",
        "modifyvm gwtest_vm --description test VM",
        "modifyvm gwtest_vm --memory 256",
        "modifyvm gwtest_vm --cpus 2",
        "modifyvm gwtest_vm --acpi on --ioapic on",
        "modifyvm gwtest_vm --boot1 disk --boot2 dvd --boot3 none --boot4 none",
        "modifyvm gwtest_vm --nic1 nat --natdnsproxy1 on --cableconnected1 off",
        "modifyvm gwtest_vm --cableconnected1 off",
        "modifyvm gwtest_vm --usb off",
        "modifyvm gwtest_vm --uart1 off --uart2 off",
        "modifyvm gwtest_vm --lpt1 off --lpt2 off",
        "modifyvm gwtest_vm --audio none",
        "modifyvm gwtest_vm --clipboard disabled",
        "modifyvm gwtest_vm --draganddrop disabled",
        "storagectl gwtest_vm --name Hard Disk Controller --add ide --controller PIIX4",
        "storageattach gwtest_vm --storagectl Hard Disk Controller --port 0 --device 0 --type hdd "
        "--setuuid  --medium " +
            slot + "/vm_image.vdi",
        "storageattach gwtest_vm --storagectl Hard Disk Controller --port 1 --device 0 --type "
        "dvddrive --medium " +
            additions,
        "bandwidthctl gwtest_vm add gwtest_vm_net --type network --limit 1024G",
        "modifyvm gwtest_vm --nicbandwidthgroup1 gwtest_vm_net",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(vm.vm_name, "gwtest_vm");
    EXPECT_EQ(count_of(log, "Create VM. (gwtest_vm, slot#3)"), 1);
    EXPECT_EQ(count_of(log, "Setting Memory Size for VM. (256MB)"), 1);
    // createvm gets the slot as its base folder, so the settings file lands in a directory named
    // after the VM inside the slot.
    EXPECT_TRUE(file_exists(slot + "/gwtest_vm/gwtest_vm.vbox"));
    // The trace holds the full command lines with their quoting.
    EXPECT_NE(
        read_file("vbox_replay.txt").find("VBoxManage -q modifyvm \"gwtest_vm\" --memory 256 \n"),
        std::string::npos);
}

TEST_F(CreateTest, ValuesReachVBoxManageVerbatim) {
    // A shell that saw this unquoted or badly quoted would split it at the space, expand $HOME,
    // run id and end the command at the semicolon. It holds no slash, so it also works as a single
    // directory or file name.
    const std::string odd = "q\"u o\\te $HOME `id`;x";
    std::string dir = slot + "/" + odd;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The slot directory is the current directory, so changing into the odd name puts it into
    // every path that create_vm builds.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // write_disk takes a path relative to the fixture's slot, hence the directory name in front of
    // the file name.
    write_disk(odd + "/" + odd + ".vdi", "idle 600\n");
    write_init_data("vmx");
    int r = create([&](vboxmanage::VBOX_VM& v) {
        v.vm_master_name = odd + "vm";
        v.vm_master_description = odd + " description";
        v.image_filename = odd + ".vdi";
        // The CPU count is a string and can carry any text. If a shell ran the second half,
        // "pwned" would appear in the current directory, which is checked below.
        v.vm_cpu_count = "2; touch pwned";
        v.enable_shared_directory = true;
    });
    // VBoxManage refuses that CPU count with a syntax error: a failure.
    EXPECT_EQ(r, kVboxCommandFailed) << log;
    EXPECT_FALSE(file_exists(dir + "/pwned"));
    // sim_calls() keeps each argument separate, so these comparisons prove that a value with
    // spaces arrived as one argument. The size check protects the fixed indexes up to 3.
    auto argv = sim_calls();
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv[0], (std::vector<std::string>{"createvm", "--name", odd + "vm", "--basefolder",
                                                 dir, "--ostype", "Linux26", "--register"}));
    EXPECT_EQ(argv[1], (std::vector<std::string>{"modifyvm", odd + "vm", "--description",
                                                 odd + " description"}));
    EXPECT_EQ(argv[3],
              (std::vector<std::string>{"modifyvm", odd + "vm", "--cpus", "2; touch pwned"}));

    // The same names through the rest of the sequence.
    vboxmanage::VBOX_VM other;
    // The first creation ended at the CPU count, so a second VM with the default count is needed
    // to reach the disk and shared folder commands. It has its own name because createvm has
    // already registered the first.
    make_vm(other, odd + "vm2");
    other.image_filename = odd + ".vdi";
    other.enable_shared_directory = true;
    clear_sim_calls();
    testing::internal::CaptureStderr();
    EXPECT_EQ(other.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    argv = sim_calls();
    EXPECT_EQ(argv.back(), (std::vector<std::string>{"sharedfolder", "add", odd + "vm2", "--name",
                                                     "shared", "--hostpath", dir + "/shared"}));
    // The hard disk is the first medium attached, and --medium is the last option of that command,
    // so the final argument is the disk path.
    auto attach = std::find_if(argv.begin(), argv.end(), [](const std::vector<std::string>& a) {
        return a[0] == "storageattach";
    });
    ASSERT_NE(attach, argv.end());
    EXPECT_EQ(attach->back(), dir + "/" + odd + ".vdi");
    other.deregister_vm(true);
    vm.deregister_vm(true);
}

// Here the ISO takes the port that the hard disk has in the default job: ISO on port 0, cache disk
// on 1, guest additions on 2. That makes three ports, in line with "--portcount 3".
TEST_F(CreateTest, IsoContextualizationSwitchesToSata) {
    write_disk("vm_isocontext.iso", "idle 60\n");
    write_disk("vm_cache.vdi", "cache\n");
    ASSERT_EQ(create([](vboxmanage::VBOX_VM& v) {
                  v.enable_isocontextualization = true;
                  v.enable_cache_disk = true;
              }),
              0)
        << log;
    // create_vm changes the VM's own fields, not just the command, so the later storage steps see
    // the same controller. The default job has ide and PIIX4 here.
    EXPECT_EQ(vm.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(count_of(log, "Updating drive controller type and model for desired configuration."),
              1);
    EXPECT_TRUE(
        called("storagectl gwtest_vm --name Hard Disk Controller --add sata --controller "
               "IntelAHCI --hostiocache off --portcount 3"));
    std::string a = "storageattach gwtest_vm --storagectl Hard Disk Controller ";
    EXPECT_TRUE(
        called(a + "--port 0 --device 0 --type dvddrive --medium " + slot + "/vm_isocontext.iso"));
    EXPECT_TRUE(called(a + "--port 2 --device 0 --type dvddrive --medium " +
                       std::string(GW_BINARY_DIR) + "/sim/bin/VBoxGuestAdditions.iso"));
    EXPECT_TRUE(
        called(a + "--port 1 --device 0 --type hdd --setuuid  --medium " + slot + "/vm_cache.vdi"));
    // With the ISO on port 0, no hard disk may be attached there as well.
    EXPECT_FALSE(called_prefix(a + "--port 0 --device 0 --type hdd"));
}

// An ide controller gets no extra options, while scsi and sata switch the host I/O cache off. Only
// sata sets a port count, and the option's name depends on the version: 4.3.0 takes
// --sataportcount, 4.3.1 takes --portcount. The upper-case "SATA" row shows that the type is
// recognised in either case but passed on as written.
TEST_F(CreateTest, ControllerOptionsByTypeAndVersion) {
    struct {
        const char* type;
        const char* model;
        const char* version;  // VBoxManage --version answer
        const char* tail;     // after "--controller <model>"
    } cases[] = {
        {"ide", "PIIX4", "6.1.38r153438", ""},
        {"scsi", "LsiLogic", "6.1.38r153438", " --hostiocache off"},
        {"sata", "IntelAHCI", "4.3.1r1", " --hostiocache off --portcount 3"},
        {"SATA", "IntelAHCI", "4.3.0r1", " --hostiocache off --sataportcount 3"},
    };
    for (const auto& c : cases) {
        set_fault_rules(std::string("1 --version version ") + c.version + "\n");
        vboxmanage::VBOX_VM v;
        make_vm(v, std::string("ctl_") + c.type);
        v.vm_disk_controller_type = c.type;
        v.vm_disk_controller_model = c.model;
        clear_sim_calls();
        testing::internal::CaptureStderr();
        // The result is left unchecked on purpose of this test: only the storagectl command
        // matters, whatever becomes of the later steps.
        v.create_vm();
        testing::internal::GetCapturedStderr();
        calls = sim_call_lines();
        EXPECT_TRUE(called("storagectl " + v.vm_name + " --name Hard Disk Controller --add " +
                           c.type + " --controller " + c.model + c.tail))
            << c.type << " " << c.version;
        v.deregister_vm(true);
    }
}

TEST_F(CreateTest, FloppyChannel) {
    ASSERT_EQ(create([](vboxmanage::VBOX_VM& v) { v.enable_floppyio = true; }), 0) << log;
    EXPECT_TRUE(called("storagectl gwtest_vm --name Floppy Controller --add floppy"));
    EXPECT_TRUE(
        called("storageattach gwtest_vm --storagectl Floppy Controller --port 0 --device 0 "
               "--medium " +
               slot + "/vm_floppy.img"));
    ASSERT_NE(vm.floppy_io, nullptr);
    // A new image is 28672 zero bytes, so a guest reading it before the first write finds no stale
    // data.
    EXPECT_EQ(read_file(slot + "/vm_floppy.img"), std::string(28672, '\0'));
    std::string data = "hello guest";
    EXPECT_EQ(vm.write_floppy(data), 0);
    // The text has 11 characters and the twelfth byte must be zero. The explicit length 12 is
    // needed because a std::string built from the bare literal would stop at the NUL.
    EXPECT_EQ(read_file(slot + "/vm_floppy.img").substr(0, 12), std::string("hello guest\0", 12));
}

// The directory in the file name doesn't exist, so the image can't be made. By then the floppy
// controller has been added, but the attach command must not follow. The log carries the floppy
// object's own code -3, while create_vm returns kVmFloppyImageFailed.
TEST_F(CreateTest, FloppyImageThatCannotBeCreated) {
    int r = create([](vboxmanage::VBOX_VM& v) {
        v.enable_floppyio = true;
        v.floppy_image_filename = "no_such_dir/vm_floppy.img";
    });
    EXPECT_EQ(r, kVmFloppyImageFailed);
    EXPECT_EQ(count_of(log, "Creating virtual floppy image failed."), 1);
    EXPECT_EQ(
        count_of(log, "Error Code '-3' Error Message 'Error while creating floppy I/O file!'"), 1);
    EXPECT_TRUE(called("storagectl gwtest_vm --name Floppy Controller --add floppy"));
    EXPECT_FALSE(called_prefix("storageattach gwtest_vm --storagectl Floppy Controller"));
}

// The job lists one forward itself and also sets pf_guest_port, for which create_vm picks a free
// host port and appends a second entry to port_forwards.
TEST_F(CreateTest, BridgedNetworkWithPortForwards) {
    VBOX_PORT_FORWARD remote;
    remote.host_port = 8080;
    remote.guest_port = 8000;
    remote.is_remote = true;
    ASSERT_EQ(create([&](vboxmanage::VBOX_VM& v) {
                  v.network_bridged_mode = true;
                  v.enable_network = true;
                  v.pf_guest_port = 80;
                  v.port_forwards.push_back(remote);
              }),
              0)
        << log;
    EXPECT_TRUE(called("modifyvm gwtest_vm --nic1 bridged --cableconnected1 off"));
    EXPECT_TRUE(called("modifyvm gwtest_vm --bridgeadapter1 eth0"));
    EXPECT_TRUE(called("modifyvm gwtest_vm --cableconnected1 on"));
    EXPECT_GT(vm.pf_host_port, 0);
    ASSERT_EQ(vm.port_forwards.size(), 2u);
    EXPECT_EQ(vm.port_forwards[1].host_port, vm.pf_host_port);
    // The fields are name, protocol, host address, host port, guest address and guest port. A
    // remote forward leaves the host address empty and so listens on all interfaces, while the
    // other one is bound to 127.0.0.1.
    EXPECT_TRUE(called("modifyvm gwtest_vm --natpf1 ,tcp,,8080,,8000"));
    EXPECT_TRUE(called("modifyvm gwtest_vm --natpf1 ,tcp,127.0.0.1," +
                       std::to_string(vm.pf_host_port) + ",,80"));
    EXPECT_EQ(count_of(log, "forwarding host port 8080 to guest port 8000"), 1);
}

// Makes every later IPv4 socket() of the calling process and its children
// fail with EACCES (a seccomp filter), so no free local port can be had;
// other sockets still work. False where the filter can't be installed.
bool deny_ipv4_sockets() {
#if defined(__x86_64__)
    const unsigned int arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const unsigned int arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // Jump counts are relative to the next instruction. The architecture is checked first because
    // system call numbers differ between ABIs; a foreign one is allowed through. A call other than
    // socket() skips 3 instructions to the final ALLOW, and a family other than AF_INET skips 1 to
    // the same place. Inserting an instruction means recounting these. The load of args[0] reads
    // its low 32 bits on little-endian machines, enough for the family.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // An unprivileged process may install a filter only after setting no_new_privs, so the order
    // matters. Neither setting can be undone, which is why the caller does this in a forked child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

// A free-port choice that fails ends creation with its error before the
// command that would have used the port.
TEST_F(CreateTest, FailedPortChoiceEndsCreation) {
    struct Case {
        const char* name;
        std::function<void(vboxmanage::VBOX_VM&)> job;
        const char* unused_command;  // prefix of the command never issued
        // A pointer to member lets one loop check a different port field for each case.
        int vboxmanage::VBOX_VM::*port;
    } cases[] = {
        {"port forward",
         [](vboxmanage::VBOX_VM& v) {
             v.enable_network = true;
             v.pf_guest_port = 80;
         },
         "modifyvm gwtest_vm --natpf1", &vboxmanage::VBOX_VM::pf_host_port},
        {"remote desktop", [](vboxmanage::VBOX_VM& v) { v.enable_remotedesktop = true; },
         "modifyvm gwtest_vm --vrde", &vboxmanage::VBOX_VM::rd_host_port},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The filter would stay on the test process for good, so each case runs in its own child.
        // The child's changes to `vm` are lost to the parent, and the values to check come back
        // through the pipe.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            int out[3] = {1, 0, 0};  // filter installed, result, port field
            int probe = 0;
            // The first value stays 1 unless the filter is in place and a trial port request
            // really fails. Otherwise creation isn't tried and the parent skips the test.
            if (deny_ipv4_sockets() && talox_get_port(false, probe) != 0) {
                out[0] = 0;
                out[1] = create(c.job);
                out[2] = vm.*c.port;
            }
            ssize_t n = write(fds[1], out, sizeof out);
            // _exit leaves without running destructors, exit handlers or the rest of the test
            // framework, which belong to the parent.
            _exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 1);
        }
        // With the parent's write end closed, read() returns 0 if the child dies before writing.
        // Left open, it would block forever.
        close(fds[1]);
        int in[3] = {1, 0, 0};
        ssize_t n = read(fds[0], in, sizeof in);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof in)) << c.name;
        if (in[0] != 0) GTEST_SKIP() << "no seccomp filter here";
        // The simulator's record of calls outlives the child, so the parent can read the commands
        // the child issued.
        calls = sim_call_lines();
        EXPECT_EQ(in[1], ERR_SOCKET) << c.name;
        EXPECT_EQ(in[2], 0) << c.name;
        EXPECT_FALSE(called_prefix(c.unused_command)) << c.name;
        // Shows that creation had really begun and didn't fail before its first command.
        EXPECT_TRUE(called_prefix("createvm --name gwtest_vm")) << c.name;
        clear_sim_calls();
        // Both cases create gwtest_vm, and only the child's copy of `vm` was set up for it, so the
        // parent removes the leftovers itself. The asterisk stands outside the quotes so that the
        // shell expands it.
        std::string rm = "rm -rf '" + home + "'/* '" + slot + "/gwtest_vm'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
}

// Both kinds of forward are requested, but enable_network is left unset. Then no rule is issued,
// no host port is chosen and the cable stays disconnected.
TEST_F(CreateTest, NoNetworkMeansNoPortForwards) {
    VBOX_PORT_FORWARD pf;
    pf.host_port = 8080;
    pf.guest_port = 80;
    ASSERT_EQ(create([&](vboxmanage::VBOX_VM& v) {
                  v.pf_guest_port = 80;
                  v.port_forwards.push_back(pf);
              }),
              0);
    EXPECT_FALSE(called_prefix("modifyvm gwtest_vm --natpf1"));
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_TRUE(called("modifyvm gwtest_vm --cableconnected1 off"));
}

TEST_F(CreateTest, RemoteDesktopListensOnLoopbackOnly) {
    ASSERT_EQ(create([](vboxmanage::VBOX_VM& v) { v.enable_remotedesktop = true; }), 0) << log;
    ASSERT_GT(vm.rd_host_port, 0);
    EXPECT_TRUE(
        called("modifyvm gwtest_vm --vrde on --vrdeextpack default --vrdeauthlibrary default "
               "--vrdeauthtype null --vrdeport " +
               std::to_string(vm.rd_host_port) + " --vrdeaddress 127.0.0.1"));
    // The tool must have taken the command, not just been sent it.
    std::string cmd = "VBoxManage -q showvminfo gwtest_vm --machinereadable", info;
    ASSERT_EQ(vm.vbm_popen_raw(cmd, info, 10), 0);
    EXPECT_NE(info.find("vrde=\"on\"\n"), std::string::npos) << info;
    EXPECT_NE(info.find("vrdeaddress=\"127.0.0.1\"\n"), std::string::npos) << info;
}

// Remote desktop needs the extension pack up to 7.2.5 (named "Oracle VM
// VirtualBox Extension Pack" up to 7.0, "Oracle VirtualBox Extension Pack"
// from 7.1); from 7.2.6 VirtualBox serves it itself.
TEST_F(CreateTest, RemoteDesktopWhereTheHostCanServeIt) {
    struct {
        const char* profile;
        bool pack;
        bool enabled;
    } cases[] = {
        {"6.1", true, true},   {"7.1", true, true},    {"7.2", true, true},
        {"7.2", false, false}, {"7.2.6", false, true}, {"5.2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + (c.pack ? " with the pack" : " without the pack"));
        set_profile(c.profile);
        // An empty rule set also removes the rule of the previous case, so the pack is present
        // again.
        set_fault_rules(c.pack ? "" : "* \"list extpacks\" no-extpack\n");
        vboxmanage::VBOX_VM v;
        make_vm(v, std::string("rd") + (c.pack ? "p" : "n") + c.profile);
        v.enable_remotedesktop = true;
        // 1234 is a marker: it must be replaced by a chosen port where remote desktop is enabled
        // and stay untouched where it isn't. Creation succeeds either way; a host that can't serve
        // it causes only the log message.
        v.rd_host_port = 1234;
        clear_sim_calls();
        testing::internal::CaptureStderr();
        EXPECT_EQ(v.create_vm(), 0);
        log = testing::internal::GetCapturedStderr();
        calls = sim_call_lines();
        EXPECT_EQ(v.rd_host_port != 1234, c.enabled);
        EXPECT_EQ(called_prefix("modifyvm " + v.vm_name + " --vrde on"), c.enabled) << log;
        EXPECT_EQ(
            count_of(log, "Required extension pack not installed, remote desktop not enabled."),
            c.enabled ? 0 : 1);
        v.deregister_vm(true);
    }
}

// The shared folder is the last command of the sequence. `calls` shows the path without quotes, so
// the trace file is read to check that it was quoted on the command line.
TEST_F(CreateTest, SharedFolder) {
    ASSERT_EQ(create([](vboxmanage::VBOX_VM& v) { v.enable_shared_directory = true; }), 0) << log;
    EXPECT_EQ(calls.back(),
              "sharedfolder add gwtest_vm --name shared --hostpath " + slot + "/shared");
    EXPECT_NE(read_file("vbox_replay.txt").find("--hostpath \"" + slot + "/shared\"\n"),
              std::string::npos);
}

// Up to 6.0 VirtualBox can run a one-CPU guest without VT-x/AMD-V; it forces
// hardware mode for more CPUs. From 6.1 there is no software mode at all:
// the setting is left alone and a 64-bit guest is no reason to refuse.
TEST_F(CreateTest, HardwareAccelerationDecision) {
    const int kNoHw = kVboxHostLacksHardwareVirtualisation;
    struct {
        const char* vbox;  // VirtualBox version
        const char* features;
        // The first three rows mark the limit of the legacy fallback: client 7.2.16 with one CPU
        // switches hardware mode off, while two CPUs or client 7.2.17 leave it alone.
        int major, minor, release;  // the client's
        bool extensions_disabled;
        const char* cpus;
        const char* os;
        // 0 means the host denies having VT-x/AMD-V, which overrules a vmx flag in the features,
        // as in the one-CPU Ubuntu_64 row. In the rows with -1 the other columns decide.
        int host_hw;  // what "list hostinfo" said
        int result;
        bool hwvirtex_off;
    } cases[] = {
        {"6.0.24r139119", "fpu vmx", 7, 2, 16, false, "1", "Linux26", -1, 0,
         true},  // legacy fallback
        {"6.0.24r139119", "fpu vmx", 7, 2, 16, false, "2", "Linux26", -1, 0, false},
        {"6.0.24r139119", "fpu vmx", 7, 2, 17, false, "1", "Linux26", -1, 0, false},
        {"6.0.24r139119", "fpu svm", 7, 2, 17, true, "2", "Linux26", -1, 0, true},  // failed before
        {"6.0.24r139119", "fpu sse2", 7, 4, 0, false, "2", "Linux26", -1, 0,
         true},  // no extensions
        {"5.2.44r139111", "vmx hypervisor", 7, 4, 0, false, "2", "Linux26", 1, 0, true},
        {"6.0.24r139119", "fpu sse2", 7, 4, 0, false, "2", "Ubuntu_64", -1, kVmNeedsAcceleration,
         false},
        {"6.0.24r139119", "vmx", 7, 4, 0, false, "2", "Ubuntu_64", -1, 0, false},
        // The host's VirtualBox reports no VT-x/AMD-V: one CPU runs in
        // software, two never start.
        {"5.2.44r139111", "fpu sse2", 7, 4, 0, false, "1", "Linux26", 0, 0, true},
        {"6.0.24r139119", "fpu sse2", 7, 4, 0, false, "2", "Linux26", 0, kNoHw, false},
        {"5.2.44r139111", "fpu vmx", 7, 4, 0, false, "1", "Ubuntu_64", 0, kNoHw, false},
        // No software mode from 6.1.
        {"6.1.38r153438", "fpu sse2", 7, 4, 0, false, "2", "Linux26", -1, 0, false},
        {"7.2.4r170995", "fpu vmx", 7, 2, 16, false, "1", "Linux26", 1, 0, false},
        {"7.0.20r163906", "fpu sse2", 7, 4, 0, false, "2", "Ubuntu_64", -1, 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vbox) + " " + c.features + " " + c.cpus + " " + c.os);
        write_init_data(c.features, c.major, c.minor, c.release, c.extensions_disabled);
        // A counter makes the names, accel0, accel1 and so on, because several rows differ only in
        // one setting.
        vboxmanage::VBOX_VM v;
        make_vm(v, "accel" + std::to_string(n++));
        // The version is set as the full banner, from which create_vm has to take the number. This
        // and the host's answer are set after make_vm so that the row's values are the ones in
        // force.
        v.virtualbox_version =
            std::string("VirtualBox VboxManage Interface (Version: ") + c.vbox + ")";
        v.host_hw_virtualization = c.host_hw;
        v.vm_cpu_count = c.cpus;
        v.os_name = c.os;
        clear_sim_calls();
        testing::internal::CaptureStderr();
        EXPECT_EQ(v.create_vm(), c.result);
        log = testing::internal::GetCapturedStderr();
        calls = sim_call_lines();
        EXPECT_EQ(called("modifyvm " + v.vm_name + " --hwvirtex off"), c.hwvirtex_off) << log;
        if (c.result != 0) {
            // A refusal comes after the general settings and before the first storage command, so
            // this is the last call. The VM is registered by then and still has to be deregistered
            // below.
            EXPECT_EQ(calls.back(), "modifyvm " + v.vm_name + " --draganddrop disabled");
        }
        EXPECT_EQ(count_of(log,
                           "ERROR: Invalid configuration.  VM type requires acceleration "
                           "but the current configuration cannot support it."),
                  c.result == kVmNeedsAcceleration ? 1 : 0);
        EXPECT_EQ(count_of(log, "offers no hardware virtualisation"), c.result == kNoHw ? 1 : 0);
        v.deregister_vm(true);
    }
}

TEST_F(CreateTest, FailingEssentialStepEndsCreation) {
    FAKE_CLOCK clock;
    set_fault_rules("* \"modifyvm * --memory *\" code 80004005 Simulated memory failure\n");
    // The COM error code doesn't fit a positive int: 0x80004005 is 2147500037, and less 2^32 that
    // gives the -2147467259 expected in the log.
    EXPECT_EQ(create(), static_cast<int>(0x80004005u));
    EXPECT_EQ(calls.back(), "modifyvm gwtest_vm --memory 256");
    // An essential step is issued six times before creation gives up. The fake clock is in force
    // during these repeats.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), calls.back()), 6);
    EXPECT_EQ(count_of(log, "Error in modifymem for VM: -2147467259"), 1);
}

// Converting a double beyond the range of int is undefined in C++, so 1e12 has to be limited to
// 2147483647 first. Both the command and the log must show the limited value.
TEST_F(CreateTest, MemorySizeBeyondAnIntIsClamped) {
    create([](vboxmanage::VBOX_VM& v) { v.memory_size_mb = 1e12; });  // VirtualBox refuses it
    EXPECT_TRUE(called("modifyvm gwtest_vm --memory 2147483647"));
    EXPECT_EQ(count_of(log, "Setting Memory Size for VM. (2147483647MB)"), 1);
}

// Unlike the memory step, an optional one is issued once, without repeats, and its failure leaves
// neither a message nor an error result.
TEST_F(CreateTest, FailingOptionalStepIsIgnored) {
    set_fault_rules("* \"modifyvm * --usb off\" code 80004005\n");
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "modifyvm gwtest_vm --usb off"), 1);
    EXPECT_EQ(count_of(log, "Error in modifyusb"), 0);
}

// A slot path longer than 255 characters is used as it is.
TEST_F(CreateTest, SlotPathOfAnyLength) {
    std::string dir = slot;
    // mkdir makes one level at a time, and each adds 44 characters with its slash. The loop ends
    // between 301 and 344 characters, or at once if the slot is already longer, while each single
    // name stays within the file system's limit.
    while (dir.size() <= 300) {
        dir += "/a_rather_long_directory_name_of_forty_chars";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
    write_disk(dir.substr(slot.size() + 1) + "/vm_image.vdi", "idle 600\n");
    write_init_data("vmx");
    ASSERT_EQ(create(), 0) << log;
    // The space after the path makes sure that it is complete and not cut off at some length.
    EXPECT_TRUE(called_prefix("createvm --name gwtest_vm --basefolder " + dir + " "));
    EXPECT_TRUE(
        called_prefix("storageattach gwtest_vm --storagectl Hard Disk Controller --port 0 "));
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.find("--medium " + dir + "/vm_image.vdi") != std::string::npos;
    }));
    EXPECT_TRUE(file_exists(dir + "/gwtest_vm/gwtest_vm.vbox"));
    // These two look the VM and its disk up again, so the long path must also survive the way back
    // from VirtualBox's answers.
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
    EXPECT_TRUE(vm.is_disk_image_registered());
    clear_sim_calls();
    logged([&] { EXPECT_EQ(vm.deregister_vm(true), 0); });
    // Deregistering with true also deletes the disk: closing the medium with --delete is the last
    // command, and the file must be gone.
    EXPECT_EQ(sim_call_lines().back(), "closemedium disk " + dir + "/vm_image.vdi --delete");
    EXPECT_FALSE(file_exists(dir + "/vm_image.vdi"));
}

// Where the slot directory can't be had, nothing is done at the file-system
// root in its place.
TEST_F(CreateTest, NoSlotDirectoryRefusesTheOperations) {
    make_vm(vm);
    std::string gone = slot + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    // Removing the current directory leaves the process without a path for it, so getcwd() fails.
    // make_vm ran earlier, while the slot could still be found.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    clear_sim_calls();
    // The old value shows that a failed lookup empties its output, so a caller can't go on with a
    // stale path. The log readers below, in contrast, must leave their text as it was.
    std::string dir = "x";
    EXPECT_FALSE(vm.get_slot_directory(dir));
    EXPECT_EQ(dir, "");
    std::string text = "unchanged";
    std::string log = logged([&] {
        EXPECT_EQ(vm.create_vm(), ERR_FILE_MISSING);
        EXPECT_EQ(vm.register_vm(), ERR_FILE_MISSING);
        EXPECT_EQ(vm.deregister_vm(true), ERR_FILE_MISSING);
        EXPECT_EQ(vm.deregister_stale_vm(), ERR_FILE_MISSING);
        EXPECT_FALSE(vm.is_disk_image_registered());
        EXPECT_FALSE(vm.is_vm_machine_configuration_available());
        EXPECT_EQ(vm.get_vm_log(text, true, 8192), ERR_FILE_MISSING);
        EXPECT_EQ(vm.get_system_log(text, true, 8192), ERR_FILE_MISSING);
        EXPECT_EQ(vm.get_trace_log(text, true, 8192), ERR_FILE_MISSING);
    });
    EXPECT_EQ(text, "unchanged");
    // Nine operations run inside logged(), and five of these messages are expected from them; the
    // others fail without this line.
    EXPECT_EQ(count_of(log, "The slot directory (the current directory) can't be determined: "), 5)
        << log;
    EXPECT_EQ(count_of(log, "creating the VM refused."), 1);
    EXPECT_TRUE(sim_calls().empty());
    // The current directory belongs to the whole process, so it has to be a valid one again before
    // the fixture is torn down.
    ASSERT_EQ(chdir(slot.c_str()), 0);
}

}  // namespace
