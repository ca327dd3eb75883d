// The job directory of the printer application's jobs: made and removed
// through descriptors, so that whoever owns the directory's contents (the
// tools' account) cannot make its removal reach anything outside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "process.h"
#include "job/job_dir.h"

namespace {

size_t files_in(const std::string& dir) {
    size_t n = 0;
    for (int i = 0; i < 2000; ++i) n += access((dir + "/f" + std::to_string(i)).c_str(), F_OK) == 0;
    return n;
}

class JobDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        top_ = qvtest::make_temp_dir("jobdir");
        setenv("TMPDIR", top_.c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }
    std::string top_;
};

TEST_F(JobDirectoryTest, PrivateUntilItsOwnerGoes) {
    std::string path;
    {
        qvjob::JobDirectory dir("base", "qvjob-1-2");
        ASSERT_TRUE(dir.valid());
        path = dir.path();
        EXPECT_EQ(path.rfind(top_ + "/base/qvjob-1-2-", 0), 0u) << path;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(lstat((top_ + "/base").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0711u) << "others pass through, but cannot list or add";

        ASSERT_TRUE(qvtest::write_file(top_ + "/source", "document"));
        ASSERT_TRUE(dir.copy_in(top_ + "/source", "document"));
        EXPECT_EQ(qvtest::read_file(dir.file("document")), "document");
        EXPECT_FALSE(dir.copy_in(top_ + "/source", "document")) << "never over an existing file";
        ASSERT_EQ(symlink((top_ + "/elsewhere").c_str(), dir.file("link").c_str()), 0);
        EXPECT_FALSE(dir.create_file("link").valid()) << "never through a link";
        EXPECT_EQ(access((top_ + "/elsewhere").c_str(), F_OK), -1);
        EXPECT_FALSE(dir.create_file("../escape").valid());
        mkdir(dir.file("sub").c_str(), 0700);
        ASSERT_TRUE(qvtest::write_file(dir.file("sub/deep"), "x"));
    }
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "removed with everything in it";
}

// A base taken by somebody else (here: a link planted in its place) is
// neither used nor followed; the job gets a base of its own, removed with it.
TEST_F(JobDirectoryTest, TakenBaseIsNeverUsed) {
    const std::string elsewhere = top_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (top_ + "/base").c_str()), 0);
    std::string path;
    {
        qvjob::JobDirectory dir("base", "tag");
        ASSERT_TRUE(dir.valid());
        path = dir.path();
        EXPECT_EQ(path.rfind(top_ + "/base-", 0), 0u) << path;
        ASSERT_TRUE(dir.create_file("document").valid());
    }
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_EQ(access(path.substr(0, path.rfind('/')).c_str(), F_OK), -1) << "its own base goes with it";
    DIR* d = opendir(elsewhere.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0) << "nothing went through the link";
}

// The owner of the contents swaps a subdirectory for a link to a victim
// directory while the removal runs, over and over: the victim keeps every
// file.
TEST_F(JobDirectoryTest, SwappedLinkDuringRemovalIsNeverFollowed) {
    const std::string victim = top_ + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(qvtest::write_file(victim + "/f" + std::to_string(i), "keep"));

    for (int round = 0; round < 20; ++round) {
        auto dir = std::make_unique<qvjob::JobDirectory>("base", "race");
        ASSERT_TRUE(dir->valid());
        const std::string sub = dir->file("sub");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(qvtest::write_file(sub + "/g" + std::to_string(i), "x"));
        std::atomic<bool> stop{false};
        const std::string moved = dir->file("moved");
        std::thread swapper([&] {
            while (!stop) {
                if (rename(sub.c_str(), moved.c_str()) == 0) symlink(victim.c_str(), sub.c_str());
                unlink(sub.c_str());
                rename(moved.c_str(), sub.c_str());
            }
        });
        dir.reset();
        stop = true;
        swapper.join();
    }
    EXPECT_EQ(files_in(victim), 2000u);
}

}  // namespace
