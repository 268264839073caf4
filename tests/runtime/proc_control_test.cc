#include "runtime/proc_control.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "lib/clock.h"
#include "lib/error_numbers.h"
#include "lib/platform/procinfo_linux.h"
#include "lib/util.h"
#include "tests/support/temp_dir.h"

namespace {

// --- the process table text ---

TEST(ProcStatParse, Fields) {
    // The command reaches to the last closing parenthesis, so "a (b) c" keeps its inner pair. A
    // line that ends too early, has no parentheses or gives process id 0 is refused.
    struct Case {
        const char* text;
        bool ok;
        int id, parent;
        const char* command;
    } cases[] = {
        {"42 (sleep) S 7 42 42 0 -1 4194560 100 0 3 0 150 50 0 0 20 0 1 0 99 1048576 10 x", true,
         42, 7, "sleep"},
        {"43 (a (b) c) R 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0 x", true, 43, 1, "a (b) c"},
        {"44 (short) S 1 1 1", false, 0, 0, ""},
        {"garbage", false, 0, 0, ""},
        {"0 (zero) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0 x", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        PLATFORM_PROC_ENTRY e;
        ASSERT_EQ(platform_parse_proc_stat(c.text, 4096, 100, e), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.parent_id, c.parent);
        EXPECT_STREQ(e.command, c.command);
    }
    // The two numbers passed along are the page size and the ticks per second, so the expected
    // values don't depend on the machine.
    PLATFORM_PROC_ENTRY e;
    ASSERT_TRUE(platform_parse_proc_stat(cases[0].text, 4096, 100, e));
    EXPECT_EQ(e.page_ins, 3u);             // major faults
    EXPECT_DOUBLE_EQ(e.cpu_time, 2.0);     // (150 + 50) ticks at 100 per second
    EXPECT_DOUBLE_EQ(e.virtual_kb, 1024);  // bytes / 1024
    EXPECT_DOUBLE_EQ(e.resident_kb, 40);   // 10 pages of 4096 bytes
}

// The surplus 45 letters are dropped, but the parser must still find the closing parenthesis and
// the fields behind it.
TEST(ProcStatParse, LongCommandIsCutTo255) {
    std::string text =
        "45 (" + std::string(300, 'c') + ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0 x";
    PLATFORM_PROC_ENTRY e;
    ASSERT_TRUE(platform_parse_proc_stat(text.c_str(), 4096, 100, e));
    EXPECT_EQ(strlen(e.command), 255u);
}

TEST(ProcTable, HoldsThisProcessAsClient) {
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    auto self = pm.find(getpid());
    ASSERT_NE(self, pm.end());
    EXPECT_EQ(self->second.parent_id, getppid());
    EXPECT_TRUE(self->second.is_client_process);
    EXPECT_GT(self->second.resident_size, 0);
    EXPECT_GT(self->second.virtual_size, self->second.resident_size);
    // The parent must have an entry in the same table; a parent id of 0, as seen from inside some
    // containers, would fail here.
    auto parent = pm.find(getppid());
    ASSERT_NE(parent, pm.end());
    const auto& kids = parent->second.children;
    EXPECT_NE(std::find(kids.begin(), kids.end(), getpid()), kids.end());
    EXPECT_TRUE(std::is_sorted(kids.begin(), kids.end()));
}

// --- a process file system laid out by the test ---

class FakeProcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl_text = temp_template("gw_proc");
        char* tmpl = &tmpl_text[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const long tick = sysconf(_SC_CLK_TCK);
        // pid, command, parent, CPU seconds
        add(100, "talox_client", 1, 0, tick);
        add(101, "VBoxHeadless", 100, 3, tick);
        add(102, "ScreenSaverEngine", 1, 1, tick);
        add(103, "worker", 100, 4, tick);
        add(104, "helper", 101, 0, tick);
        // Two entries that must be skipped: 105 has a line without a closing parenthesis, and
        // "self" has a well-formed line in a directory whose name is not a number.
        write_stat("105", "105 (broken");
        write_stat("self", "1 (not a pid) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0 x");
        platform_set_proc_root(root_.c_str());
    }
    void TearDown() override {
        // The root is a setting of the whole process, so it is taken back before the directory
        // disappears; later tests read the real table.
        platform_set_proc_root(nullptr);
        std::string cmd = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The CPU seconds go into the user time field as ticks: 3 seconds at 100 ticks per second are
    // written as 300. System time and the times of ended children are 0.
    void add(int pid, const char* command, int parent, double cpu, long tick) {
        char text[512];
        long ticks = static_cast<long>(cpu * static_cast<double>(tick));
        snprintf(text, sizeof(text),
                 "%d (%s) S %d 1 1 0 -1 0 10 0 2 0 %ld 0 0 0 20 0 1 0 50 409600 25 x", pid, command,
                 parent, ticks);
        write_stat(std::to_string(pid), text);
    }
    // mkdir may fail because the directory exists already, which is fine: the same call then
    // rewrites the stat file of a known process.
    void write_stat(const std::string& dir, const std::string& text) {
        std::string d = root_ + "/" + dir;
        mkdir(d.c_str(), 0700);
        FILE* f = fopen((d + "/stat").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string root_;
};

TEST_F(FakeProcTest, TableFieldsAndClientMarks) {
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    std::vector<int> ids;
    for (auto& kv : pm) ids.push_back(kv.first);
    // This comes before the lookups with pm[...], which would silently add an entry for an id that
    // is absent.
    EXPECT_EQ(ids, (std::vector<int>{100, 101, 102, 103, 104}));  // broken entries skipped
    EXPECT_TRUE(pm[100].is_client_process);                       // "talox" in the name
    EXPECT_TRUE(pm[102].is_client_process);                       // screen saver
    // Its parent 100 is a client, but setup does not pass that mark on to children.
    EXPECT_FALSE(pm[101].is_client_process);
    EXPECT_EQ(pm[100].children, (std::vector<int>{101, 103}));
    EXPECT_DOUBLE_EQ(pm[101].virtual_size, 409600);
    EXPECT_DOUBLE_EQ(pm[101].resident_size, 25.0 * static_cast<double>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(pm[101].page_ins, 2u);
    EXPECT_EQ(pm[101].kernel_time, 0);
}

TEST_F(FakeProcTest, TreeCpuTimeOfTwoChildren) {
    // 0 + 3 + 4 + 0 seconds for 100, 101, 103 and 104; the 1 second of 102 lies outside the tree.
    // A child's own descendants come before its next sibling, hence 104 before 103 below.
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(100), 7);
    EXPECT_DOUBLE_EQ(process_tree_cpu_time(101), 3);
    std::vector<int> d;
    get_descendants(100, d);
    EXPECT_EQ(d, (std::vector<int>{101, 104, 103}));
}

TEST_F(FakeProcTest, UnreadableTableGivesNothing) {
    platform_set_proc_root((root_ + "/absent").c_str());
    PROC_MAP pm;
    EXPECT_EQ(procinfo_setup(pm), ERR_FOPEN);
    EXPECT_TRUE(pm.empty());
    EXPECT_EQ(process_tree_cpu_time(100), 0);
    // Starts with an entry so that the check shows the list being emptied and not merely left
    // alone.
    std::vector<int> d = {7};
    get_descendants(100, d);
    EXPECT_TRUE(d.empty());
}

// --- the tree reader against the whole table, on a laid-out /proc ---

// 100 -> {101 -> {104}, 103}; 102 unrelated. In the children-files layout,
// 100's children are listed by two of its threads.
class FakeTreeTest : public FakeProcTest {
  protected:
    // Own ticks go to the user time field and reaped ticks to the field for children that were
    // waited for. The resident size of 10 + pid % 7 pages differs among the processes used here,
    // for example 12 for 100 and 16 for 104, so a mix-up shows.
    void set(int pid, int parent, long ticks = 0, long reaped_ticks = 0) {
        char text[512];
        snprintf(text, sizeof(text),
                 "%d (p%d) S %d 1 1 0 -1 0 10 0 2 0 %ld 0 %ld 0 20 0 1 0 50 409600 %d x", pid, pid,
                 parent, ticks, reaped_ticks, 10 + pid % 7);
        write_stat(std::to_string(pid), text);
        parents_[pid] = parent;
    }
    // A process of the same id, but a new /proc entry (another inode).
    void replace(int pid, int parent) {
        // The new directory is made while the old one still exists, so the two can't have the same
        // inode number. Removing first and creating afterwards might get the old number back.
        const std::string dir = root_ + "/" + std::to_string(pid);
        write_stat(std::to_string(pid) + ".new", "");
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        ASSERT_EQ(rename((dir + ".new").c_str(), dir.c_str()), 0);
        set(pid, parent);
    }
    void write_file(const std::string& rel, const std::string& text) {
        std::string path = root_ + "/" + rel;
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Writes every process's children files from the parent ids.
    void write_children_files() {
        const int me = getpid();
        write_file(std::to_string(me) + "/task/" + std::to_string(me) + "/children", "");
        // With the starting tree, 100's own file gets "101 " and the file of thread 555 gets "103
        // ". Both files are rewritten even when empty, so a child that moved away drops out of its
        // old parent's list.
        for (const auto& [pid, parent] : parents_) {
            std::string first, second;
            for (const auto& [kid, kid_parent] : parents_) {
                if (kid_parent != pid) continue;
                // 100's later children appear in another thread's file.
                (pid == 100 && kid > 101 ? second : first) += std::to_string(kid) + " ";
            }
            const std::string task = std::to_string(pid) + "/task/";
            write_file(task + std::to_string(pid) + "/children", first);
            write_file(task + "555/children", second);
        }
    }
    // Parent of each process laid out by set(). The map is ordered, so children are listed by
    // rising id.
    std::map<int, int> parents_;
};

std::vector<int> ids_of(const std::vector<PLATFORM_PROC_ENTRY>& v) {
    std::vector<int> ids;
    for (const PLATFORM_PROC_ENTRY& e : v) ids.push_back(e.id);
    return ids;
}

// Sizes are compared only when asked: a live process's mappings may change
// between two readings (a sanitizer's runtime maps memory of its own).
void expect_same_entries(const std::vector<PLATFORM_PROC_ENTRY>& got,
                         const std::vector<PLATFORM_PROC_ENTRY>& want, const char* what,
                         bool sizes = true) {
    // Has to stop on a difference: the loop below pairs entries by index and relies on equal
    // length and order.
    ASSERT_EQ(ids_of(got), ids_of(want)) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].parent_id, want[i].parent_id) << what << " " << got[i].id;
        EXPECT_EQ(got[i].cpu_time, want[i].cpu_time) << what << " " << got[i].id;
        EXPECT_EQ(got[i].reaped_cpu_time, want[i].reaped_cpu_time) << what << " " << got[i].id;
        if (sizes) {
            EXPECT_EQ(got[i].resident_kb, want[i].resident_kb) << what << " " << got[i].id;
            EXPECT_EQ(got[i].virtual_kb, want[i].virtual_kb) << what << " " << got[i].id;
        }
        EXPECT_STREQ(got[i].command, want[i].command) << what;
    }
}

TEST_F(FakeTreeTest, ReaderFollowsTheTreeAsTheTableDoes) {
    for (bool children_files : {false, true}) {
        const long tick = sysconf(_SC_CLK_TCK);
        set(100, 1, 0, 0);
        set(101, 100, 3 * tick);
        set(102, 1, tick);
        set(103, 100, 4 * tick);
        set(104, 101);
        struct STEP {
            const char* what;
            std::function<void()> change;
            std::vector<int> tree;
        } steps[] = {
            {"first read", [] {}, {100, 101, 104, 103}},
            {"again, unchanged", [] {}, {100, 101, 104, 103}},
            {"new grandchild", [&] { set(106, 104, tick); }, {100, 101, 104, 106, 103}},
            {"child adopted elsewhere", [&] { set(103, 1, 4 * tick); }, {100, 101, 104, 106}},
            {"unrelated id reused inside the tree",
             [&] { replace(102, 101); },
             {100, 101, 102, 104, 106}},
            {"child's helper ended and was waited for",
             [&] { set(101, 100, 3 * tick, 5 * tick); },
             {100, 101, 102, 104, 106}},
            {"grandchild gone",
             [&] {
                 ASSERT_EQ(system(("rm -rf '" + root_ + "/106'").c_str()), 0);
                 parents_.erase(106);
             },
             {100, 101, 102, 104}},
        };
        PLATFORM_TREE_READER reader;
        platform_set_proc_root(root_.c_str());
        for (const STEP& step : steps) {
            step.change();
            if (children_files) write_children_files();
            std::vector<PLATFORM_PROC_ENTRY> got, want;
            ASSERT_EQ(reader.read(100, got), 0) << step.what;
            EXPECT_EQ(reader.used_children_files(), children_files);
            ASSERT_EQ(platform_read_process_tree_from_table(100, want), 0);
            EXPECT_EQ(ids_of(got), step.tree) << step.what << " children files " << children_files;
            expect_same_entries(got, want, step.what);
        }
        PROCINFO total;
        ASSERT_EQ(process_tree_totals(100, total), 0);
        EXPECT_DOUBLE_EQ(total.user_time, 3 + 5);  // 101's own and its ended helper's
        const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
        EXPECT_DOUBLE_EQ(total.resident_size, (12 + 16) * page);  // 100 + largest (104: 10 + 6)
        std::vector<PLATFORM_PROC_ENTRY> none = {PLATFORM_PROC_ENTRY()};
        EXPECT_EQ(reader.read(999, none), -1);
        EXPECT_TRUE(none.empty());
        std::vector<int> d = {1};
        get_descendants(999, d);
        EXPECT_TRUE(d.empty());
        EXPECT_EQ(process_tree_totals(999, total), ERR_NOT_FOUND);
    }
}

// --- sums over a map built by hand ---

PROCINFO proc(int id, int parent, double rss, double cpu, const char* command = "worker") {
    PROCINFO p;
    p.id = id;
    p.parent_id = parent;
    p.resident_size = rss;
    p.virtual_size = rss * 10;
    p.user_time = cpu;
    strcpy(p.command, command);
    return p;
}

PROC_MAP sample_tree() {
    // 10 -> {20 -> {40}, 30}; 50 unrelated
    PROC_MAP pm;
    for (PROCINFO p : {proc(10, 1, 100, 0.5), proc(20, 10, 50, 3), proc(30, 10, 70, 4),
                       proc(40, 20, 20, 1), proc(50, 1, 999, 9, "VBoxSVC")}) {
        pm[p.id] = p;
    }
    // Fills the children lists from the parent ids, so it has to run once the map is complete; the
    // sums walk those lists.
    find_children(pm);
    return pm;
}

TEST(ProcTree, SumsCpuAndTakesLargestDescendantSize) {
    PROC_MAP pm = sample_tree();
    EXPECT_EQ(pm[10].children, (std::vector<int>{20, 30}));
    PROCINFO total;
    // The id selects the root of the tree; the sums are returned in the same object. Here the CPU
    // time is 0.5 + 3 + 4 + 1 = 8.5.
    total.id = 10;
    procinfo_app(total, nullptr, pm, nullptr);
    EXPECT_DOUBLE_EQ(total.user_time, 8.5);
    EXPECT_DOUBLE_EQ(total.resident_size, 100 + 70);  // root + largest, not the sum
    EXPECT_DOUBLE_EQ(total.virtual_size, 1000 + 700);
    for (int id : {10, 20, 30, 40}) EXPECT_TRUE(pm[id].is_client_process) << id;
    EXPECT_FALSE(pm[50].is_client_process);
}

TEST(ProcTree, ListedIdsAreSummedOnceAndNameMarksClients) {
    PROC_MAP pm = sample_tree();
    PROCINFO total;
    total.id = 10;
    // Process 50 is outside the tree and adds its 9 seconds, giving 17.5. Counting 40 a second
    // time would make it 18.5.
    std::vector<int> ids = {40, 50};  // 40 is already part of 10's tree
    char name[] = "VBoxSVC";
    procinfo_app(total, &ids, pm, name);
    EXPECT_DOUBLE_EQ(total.user_time, 8.5 + 9);
    EXPECT_TRUE(pm[50].is_client_process);
}

// A child whose id is below its parent's (ids wrap) is met, and counted, as
// a listed process before its parent's children are walked: the parent's
// later children must still be added.
TEST(ProcTree, CountedChildDoesNotHideItsSiblings) {
    PROC_MAP pm;
    for (PROCINFO p : {proc(5, 10, 10, 2), proc(10, 1, 100, 1), proc(30, 10, 70, 4)}) pm[p.id] = p;
    find_children(pm);
    ASSERT_EQ(pm[10].children, (std::vector<int>{5, 30}));
    PROCINFO total;
    total.id = 10;
    std::vector<int> ids = {5};
    procinfo_app(total, &ids, pm, nullptr);
    // A walk that gave up on meeting the counted child 5 would miss process 30 and return 3
    // instead of 7.
    EXPECT_DOUBLE_EQ(total.user_time, 2 + 1 + 4);
    EXPECT_TRUE(pm[30].counted);
}

TEST(ProcTree, NonClientTotalSkipsClientLowPriorityAndVirtualBoxServices) {
    PROC_MAP pm = sample_tree();
    pm[20].is_client_process = true;
    pm[30].is_low_priority = true;
    // Starts with an id, a size and a time of its own, which must all be cleared before the sum.
    PROCINFO total = proc(99, 0, 5, 5);
    procinfo_non_talox(total, pm);
    EXPECT_DOUBLE_EQ(total.user_time, 0.5 + 1);  // 10 and 40 only
    // Here the sizes are added up, 100 + 20, unlike in the tree sum, which takes the largest
    // descendant. Process 40 counts although its parent 20 is a client.
    EXPECT_DOUBLE_EQ(total.resident_size, 120);
    EXPECT_EQ(total.id, 0);
}

// The process table gives no kernel time of its own, but every sum adds it:
// each process gets a distinct power of two, so the total names the
// processes that were counted.
TEST(ProcTree, SumsAddKernelTime) {
    const struct {
        const char* sum;
        void (*run)(PROCINFO& total, PROC_MAP& pm);
        double kernel;
    } cases[] = {
        {"tree", [](PROCINFO& t, PROC_MAP& pm) { procinfo_app(t, nullptr, pm, nullptr); },
         1 + 2 + 4 + 8},
        {"tree and listed ids",
         [](PROCINFO& t, PROC_MAP& pm) {
             std::vector<int> ids = {40, 50};
             procinfo_app(t, &ids, pm, nullptr);
         },
         1 + 2 + 4 + 8 + 16},
        {"non-client",
         [](PROCINFO& t, PROC_MAP& pm) {
             pm[20].is_client_process = true;
             pm[30].is_low_priority = true;
             procinfo_non_talox(t, pm);
         },
         1 + 8},
    };
    for (const auto& c : cases) {
        // A fresh map for each case, since a run leaves marks on the entries. Ids are visited in
        // rising order, so 10, 20, 30, 40 and 50 get 1, 2, 4, 8 and 16.
        PROC_MAP pm = sample_tree();
        double k = 1;
        for (auto& [id, p] : pm) {
            p.kernel_time = k;
            k *= 2;
        }
        PROCINFO total;
        total.id = 10;
        c.run(total, pm);
        EXPECT_DOUBLE_EQ(total.kernel_time, c.kernel) << c.sum;
    }
}

TEST(ProcTree, PriorityValues) {
    // Indexed by priority class. Only 1 to 5 are real classes; 0, 6 and negative numbers fall back
    // to 0, which is also the value of class 3.
    const int expected[] = {0, 19, 10, 0, -10, -16, 0};
    for (int cls = 0; cls <= 6; ++cls) EXPECT_EQ(process_priority_value(cls), expected[cls]);
    EXPECT_EQ(process_priority_value(-3), 0);
}

TEST(ProcTree, UnknownProcessHasNoTimeAndNoDescendants) {
    const int absent = 0x7ffffff0;  // above any pid_max
    EXPECT_EQ(process_tree_cpu_time(absent), 0);
    std::vector<int> d = {1, 2};
    get_descendants(absent, d);
    EXPECT_TRUE(d.empty());
}

TEST(ProcTree, NonPositivePidsAreNeverSignalled) {
    // For kill(), 0 means the caller's process group and -1 every process it may signal, so both
    // must be refused before any signal is sent. errno is zeroed so that EINVAL must come from
    // this call.
    for (int pid : {0, -1}) {
        errno = 0;
        EXPECT_EQ(suspend_or_resume_process(pid, true), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    std::vector<int> none = {0, -1};
    EXPECT_FALSE(any_process_exists(none));  // waitpid(0 / -1) would reap any child
}

// --- a real tree of child processes ---

double own_cpu_seconds() {
    // Counts processor time of this process alone, so the burn times hold on a busy machine and
    // exclude children.
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

volatile sig_atomic_t helper_wanted = 0;
void want_helper(int) { helper_wanted = 1; }

// The argument is the total the process should have used, not an extra amount. A forked child
// starts at zero, so burn(0.2) in a helper takes the full 0.2 seconds.
void burn(double cpu) {
    volatile unsigned long spin = 0;
    while (own_cpu_seconds() < cpu) ++spin;
}

// In a forked child: burns `cpu` seconds, reports on `ready`, waits for a
// signal. On SIGUSR1 it runs a helper that burns 0.2 s and ends, waits for
// it, and reports again.
[[noreturn]] void burn_and_wait(double cpu, int ready) {
    // The handler must be in place before the first byte is sent: by default SIGUSR1 would end the
    // process, and the test may signal as soon as it has the byte.
    signal(SIGUSR1, want_helper);
    burn(cpu);
    char c = 'r';
    if (write(ready, &c, 1) != 1) _exit(2);
    for (;;) {
        pause();
        if (!helper_wanted) continue;
        helper_wanted = 0;
        pid_t helper = fork();
        if (helper == 0) {
            burn(0.2);
            _exit(0);
        }
        int status;
        // Only when the helper is waited for does its time move to this process, so the second
        // byte is sent after that.
        waitpid(helper, &status, 0);
        if (write(ready, &c, 1) != 1) _exit(2);
    }
}

// root R -> {A (burns 0.3 s) -> {C (burns 0.1 s)}, B (burns 0.4 s)}. The test
// process is made a subreaper, so orphans come back to it and are reaped.
class ProcessTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        int ids[2], ready[2];
        ASSERT_EQ(pipe(ids), 0);
        ASSERT_EQ(pipe(ready), 0);
        root_ = fork();
        ASSERT_GE(root_, 0);
        if (root_ == 0) run_root(ids[1], ready[1]);
        // With the write ends closed here, a tree that dies early leads to end of file and a short
        // count instead of a test that hangs.
        close(ids[1]);
        close(ready[1]);
        int got[3];
        ASSERT_EQ(read_all(ids[0], got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
        a_ = got[0], c_ = got[1], b_ = got[2];
        char buf[3];
        // One byte each from A, B and C, sent when their burning is done; the root uses almost no
        // time and sends none.
        ASSERT_EQ(read_all(ready[0], buf, 3), 3);
        close(ids[0]);
        ready_ = ready[0];
    }
    void TearDown() override {
        // Ids not yet set, or already dealt with, are -1, and kill(-1) would reach far beyond the
        // tree. The killing must precede reap_all, which waits until no child is left and would
        // otherwise block on the idle ones.
        for (int pid : {root_, a_, b_, c_}) {
            if (pid > 0) kill(pid, SIGKILL);
        }
        reap_all();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (ready_ >= 0) close(ready_);
    }
    // A pipe may deliver less than was asked for, above all when three processes write one byte
    // each at different times. End of file or an error gives the shorter count.
    static ssize_t read_all(int fd, void* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd, static_cast<char*>(p) + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(got);
    }
    // C is a child of A, so the root can't learn its id from its own fork: A sends it through a
    // second pipe, and the root passes all three on in the order A, C, B.
    [[noreturn]] static void run_root(int ids, int ready) {
        int child_ids[2];
        if (pipe(child_ids)) _exit(2);
        pid_t a = fork();
        if (a == 0) {
            pid_t c = fork();
            if (c == 0) burn_and_wait(0.1, ready);
            if (write(child_ids[1], &c, sizeof(c)) != sizeof(c)) _exit(2);
            burn_and_wait(0.3, ready);
        }
        pid_t c = 0;
        if (read(child_ids[0], &c, sizeof(c)) != sizeof(c)) _exit(2);
        pid_t b = fork();
        if (b == 0) burn_and_wait(0.4, ready);
        int out[3] = {a, c, b};
        if (write(ids, out, sizeof(out)) != sizeof(out)) _exit(2);
        for (;;) pause();
    }
    // Reaps every child (the tree's orphans included); returns how many
    // ended by SIGTERM.
    int reap_all() {
        int by_term = 0, status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, 0)) > 0) {
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ++by_term;
        }
        return by_term;
    }
    pid_t root_ = -1, a_ = -1, b_ = -1, c_ = -1;
    int ready_ = -1;
};

TEST_F(ProcessTreeTest, CpuTimeOfTreeSumsDescendants) {
    double t = process_tree_cpu_time(root_);
    EXPECT_GE(t, 0.8 - 0.05);  // each process is cut to whole ticks
    EXPECT_LE(t, 0.8 + 0.3);   // the burn loops overshoot a little
    // A's tree includes C: 0.3 + 0.1 seconds.
    double a_only = process_tree_cpu_time(a_);
    EXPECT_GE(a_only, 0.4 - 0.03);
    EXPECT_LT(a_only, t);
}

// The tree's members are idle, so both readings see the same figures.
TEST_F(ProcessTreeTest, ReaderMatchesTheTableAndKeepsAnEndedHelpersTime) {
    PLATFORM_TREE_READER reader;
    std::vector<PLATFORM_PROC_ENTRY> got, want;
    ASSERT_EQ(reader.read(root_, got), 0);
    ASSERT_EQ(platform_read_process_tree_from_table(root_, want), 0);
    expect_same_entries(got, want, "first read", false);
    EXPECT_EQ(got.size(), 4u);
    const double before = process_tree_cpu_time(root_);

    kill(a_, SIGUSR1);  // A runs a helper of 0.2 s and waits for it
    // The byte arrives after the helper has been reaped. Reading earlier could find it as a fifth
    // process, or miss its time.
    char c;
    ASSERT_EQ(read_all(ready_, &c, 1), 1);
    ASSERT_EQ(reader.read(root_, got), 0);
    ASSERT_EQ(platform_read_process_tree_from_table(root_, want), 0);
    expect_same_entries(got, want, "after the helper", false);
    EXPECT_EQ(got.size(), 4u);
    EXPECT_GE(process_tree_cpu_time(root_), before + 0.2 - 0.03);  // cut to whole ticks
}

TEST_F(ProcessTreeTest, DescendantsAreListedDepthFirst) {
    std::vector<int> d;
    // Siblings come in order of id, and C directly after its parent A. Ids can wrap around, so B
    // may have a lower id than A.
    get_descendants(root_, d);
    std::vector<int> expected =
        a_ < b_ ? std::vector<int>{a_, c_, b_} : std::vector<int>{b_, a_, c_};
    EXPECT_EQ(d, expected);
}

TEST_F(ProcessTreeTest, KillDescendantsWithoutChildSignalsEachOnceAndReturns) {
    FAKE_CLOCK clock;
    // With 0 there is no child to wait for, so the call signals this process's descendants and
    // returns without sleeping.
    kill_descendants(0);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(reap_all(), 4);  // R, A, B and C all ended by SIGTERM
    // These ids have been reaped and could be given to other processes, so TearDown must not
    // signal them.
    root_ = a_ = b_ = c_ = -1;
}

TEST_F(ProcessTreeTest, SuspendAndResumeDescendants) {
    // false stops the processes and true continues them. The waits block until the root has really
    // changed state, so no delay is needed.
    suspend_or_resume_descendants(false);
    int status;
    ASSERT_EQ(waitpid(root_, &status, WUNTRACED), root_);
    EXPECT_TRUE(WIFSTOPPED(status));
    suspend_or_resume_descendants(true);
    ASSERT_EQ(waitpid(root_, &status, WCONTINUED), root_);
    EXPECT_TRUE(WIFCONTINUED(status));
}

// A forked child that waits for a signal.
pid_t idle_child() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

bool ended_by_sigterm(pid_t pid) {
    int status;
    // The status is looked at only if waitpid returned this child; otherwise it would have no
    // value.
    return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

TEST(KillAll, TerminatesTheListedProcessesOnly) {
    const pid_t a = idle_child(), b = idle_child(), c = idle_child();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    std::vector<int> pids = {a, c};
    kill_all(pids);
    EXPECT_TRUE(ended_by_sigterm(a));
    EXPECT_TRUE(ended_by_sigterm(c));
    int status;
    // The result 0 means that b is a child which has not ended. By now a and c are known to be
    // gone, so kill_all has done its work.
    EXPECT_EQ(waitpid(b, &status, WNOHANG), 0);
    kill(b, SIGKILL);
    EXPECT_EQ(waitpid(b, &status, 0), b);
}

// Id 0 would mean the caller's whole process group: tried in a child that
// leads a group of its own, so a fault ends only that child.
TEST(KillAll, IdZeroIsSkipped) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The idle child inherits this new group, so a signal to group 0 would hit just these two
        // processes. Exit code 2 stands for a failed setup and 3 for a listed process that did not
        // end by SIGTERM.
        if (setpgid(0, 0)) _exit(2);
        const pid_t g = idle_child();
        if (g <= 0) _exit(2);
        std::vector<int> pids = {0, g};
        kill_all(pids);
        _exit(ended_by_sigterm(g) ? 0 : 3);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Real time: the child needs a moment to die, which a fake clock never gives.
TEST(KillDescendants, ChildThatExitsEndsTheWait) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) pause();
    }
    double start = dtime();
    kill_descendants(child);
    EXPECT_LT(dtime() - start, 5.0);  // well before the 10 s limit
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), -1);  // already reaped by the wait
}

TEST(KillDescendants, StubbornChildIsWaitedForTenSeconds) {
    FAKE_CLOCK clock;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignored before the byte is sent; otherwise SIGTERM could arrive first and end the child
        // at once.
        signal(SIGTERM, SIG_IGN);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    kill_descendants(child);
    // Ten sleeps of one second, recorded by the fake clock without real waiting. The call then
    // gives up and leaves the child running, so the test ends it with SIGKILL, which can't be
    // ignored.
    EXPECT_EQ(clock.sleeps(), std::vector<double>(10, 1.0));
    kill(child, SIGKILL);
    int status;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

}  // namespace
