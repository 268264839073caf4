#include "runtime/graphics.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/error_numbers.h"
#include "runtime/talox_api.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs each test in its own working directory and puts talox_status back.
class GraphicsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl_text = temp_template("gw_gfx");
        char* tmpl = &tmpl_text[0];
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    // The order matters: the relative names are unlinked while the test directory is still
    // current, then the old directory is restored, and only then can the empty one be removed.
    // rmdir fails on a directory with files in it, so a test that leaves a new file must add its
    // name to the list. Names that don't exist are passed over.
    void TearDown() override {
        talox_status = TALOX_STATUS();
        for (const char* f :
             {"graphics_status.xml", "init_data.xml", "talox_viewer_0", "talox_viewer_3"}) {
            unlink(f);
        }
        EXPECT_EQ(chdir(old_cwd_), 0);
        rmdir(dir_.c_str());
    }
    static std::string slurp(const char* path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
    char old_cwd_[1024];
};

TEST_F(GraphicsTest, WritesExactFormAndReadsItBack) {
    talox_status.suspended = 1;
    talox_status.network_suspended = 1;
    EXPECT_EQ(talox_write_graphics_status(12.5, 20, 0.25), 0);
    std::string text = slurp("graphics_status.xml");
    // The time of writing can't be known in advance, so the text is compared in two pieces, up to
    // the opening updated_time tag and from its closing tag on.
    const std::string tail =
        "</updated_time>\n"
        "    <cpu_time>12.500000</cpu_time>\n"
        "    <elapsed_time>20.000000</elapsed_time>\n"
        "    <fraction_done>0.250000</fraction_done>\n"
        "    <talox_status>\n"
        "        <no_heartbeat>0</no_heartbeat>\n"
        "        <suspended>1</suspended>\n"
        "        <quit_request>0</quit_request>\n"
        "        <abort_request>0</abort_request>\n"
        "        <network_suspended>1</network_suspended>\n"
        "    </talox_status>\n"
        "</graphics_status>\n";
    ASSERT_EQ(text.rfind("<graphics_status>\n    <updated_time>", 0), 0u) << text;
    // Must stop the test here: with a shorter text the unsigned subtraction below would wrap to a
    // huge position and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // Clears the global, so the flags found in st below can only have come from the file.
    talox_status = TALOX_STATUS();
    double updated = -1, cpu = -1, elapsed = -1, fraction = -1;
    TALOX_STATUS st;
    st.quit_request = 7;
    EXPECT_EQ(talox_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &st), 0);
    EXPECT_NEAR(updated, static_cast<double>(time(nullptr)), 5);
    EXPECT_DOUBLE_EQ(cpu, 12.5);
    EXPECT_DOUBLE_EQ(elapsed, 20);
    EXPECT_DOUBLE_EQ(fraction, 0.25);
    EXPECT_EQ(st.suspended, 1);
    EXPECT_EQ(st.network_suspended, 1);
    EXPECT_EQ(st.quit_request, 0);  // cleared before reading
}

// A missing file and an unfinished one differ in what they leave behind. Without a file the
// outputs keep their values of -1 and 1; once a file is open they are zeroed first, and then hold
// whatever was read before the error.
TEST_F(GraphicsTest, ReadFailures) {
    double updated = -1, cpu = -1, elapsed = -1, fraction = -1;
    TALOX_STATUS st;
    st.abort_request = 1;
    EXPECT_EQ(talox_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &st), ERR_FOPEN);
    EXPECT_EQ(cpu, -1);  // untouched
    EXPECT_EQ(st.abort_request, 1);

    // The second text has the wrong outer tag, so its cpu_time of 3 is not taken and cpu stays 0.
    struct Case {
        const char* text;
        double cpu;
        int suspended;
    } cases[] = {
        {"<graphics_status>\n", 0, 0},
        {"<other_status>\n<cpu_time>3</cpu_time>\n</other_status>\n", 0, 0},
        // Cut while rewritten: values read so far stay.
        {"<graphics_status>\n<cpu_time>3.5</cpu_time>\n<talox_status>\n<suspended>1</suspended>\n",
         3.5, 1},
    };
    for (const Case& c : cases) {
        std::ofstream("graphics_status.xml") << c.text;
        // Set anew for each text, since the previous read has cleared it.
        st.abort_request = 1;
        EXPECT_EQ(talox_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &st),
                  ERR_XML_PARSE)
            << c.text;
        EXPECT_EQ(cpu, c.cpu);
        EXPECT_EQ(updated, 0);
        EXPECT_EQ(st.suspended, c.suspended);
        EXPECT_EQ(st.abort_request, 0);
    }
}

// An unknown tag is tried at both levels, and the known tag after it must still be read. The
// record also lacks the three time values, which is no error.
TEST_F(GraphicsTest, UnknownTagsArePassedOver) {
    std::ofstream("graphics_status.xml")
        << "<graphics_status>\n<extra>9</extra>\n<fraction_done>0.5</fraction_done>\n"
           "<talox_status>\n<odd>1</odd>\n<quit_request>1</quit_request>\n</talox_status>\n"
           "</graphics_status>\n";
    double updated, cpu, elapsed, fraction;
    TALOX_STATUS st;
    EXPECT_EQ(talox_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &st), 0);
    EXPECT_EQ(fraction, 0.5);
    EXPECT_EQ(st.quit_request, 1);
}

TEST_F(GraphicsTest, SharedMemoryNamedAfterProgramAndSlot) {
    std::ofstream("init_data.xml") << "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n";
    // The slot has to be read first, because the name is built from it: "viewer" in slot 3 gives
    // talox_viewer_3.
    ASSERT_EQ(talox_parse_init_data_file(), 0);
    char name[256];
    get_shmem_name("viewer", name);
    EXPECT_STREQ(name, "talox_viewer_3");

    EXPECT_EQ(talox_graphics_get_shmem("viewer"), nullptr);  // not made yet
    char* made = static_cast<char*>(talox_graphics_make_shmem("viewer", 4096));
    ASSERT_NE(made, nullptr);
    struct stat st;
    ASSERT_EQ(stat("talox_viewer_3", &st), 0);
    // The mode has to be exactly 0660. Creating the file under a umask of 022 would by itself
    // leave 0640.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_size, 4096);
    strcpy(made, "frame 1");
    // A second mapping of the same file: it sees the text written through the first, which a
    // private copy would not show.
    char* seen = static_cast<char*>(talox_graphics_get_shmem("viewer"));
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "frame 1");
    EXPECT_EQ(talox_graphics_make_shmem("viewer", 0), nullptr);
    munmap(made, 4096);
    munmap(seen, 4096);
}

}  // namespace
