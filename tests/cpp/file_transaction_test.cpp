/*
 * Checks that FileTransaction replaces a file as a whole or not at all. Text goes through the
 * descriptor into a temporary file beside the target, and commit puts it in the target's place;
 * without a commit, rollback or the destructor removes it. Further tests cover temporary names,
 * symbolic links, the interplay with SignalHold, and cancelled copies. The last test shows that
 * AudioDigest depends on the samples and not on how they are cut into blocks.
 */
#include "phonalis/file_transaction.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "phonalis/audio_digest.hpp"

#include "support/scratch_folder.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

class FileTransactionTest : public test::ScratchFolderTest {};

// The ASSERT returns from this helper only; the calling test goes on. It also demands that one
// write call takes the whole text.
void put(const FileTransaction& t, const std::string& text) {
    ASSERT_EQ(::write(t.descriptor(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST_F(FileTransactionTest, ReplacesKeepingPermissionsAndTimes) {
    const std::string target = file("take.wav", "old");
    // chmod is not subject to the umask, so the file has exactly 0640, which the replacement has
    // to carry over.
    chmod(target.c_str(), 0640);
    // The first entry is the access time, the second the modification time. The odd nanoseconds
    // show up a copy that keeps whole seconds only.
    const timespec times[2] = {{1000, 5}, {1500000000, 123456789}};
    utimensat(AT_FDCWD, target.c_str(), times, 0);
    {
        FileTransaction t(target);
        // Being in the target's folder puts both files on one filesystem, as an atomic rename
        // requires.
        EXPECT_EQ(fs::path(t.temporaryPath()).parent_path(), folder_);
        put(t, "new");
        EXPECT_EQ(contents(target), "old");  // untouched until the commit
        t.commit();
        EXPECT_EQ(t.folderFlushError(), "");
    }
    EXPECT_EQ(contents(target), "new");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // 07777 strips the file type from st_mode and leaves the permission bits with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(entries(), 1u);

    FileTransaction touched(target);
    put(touched, "newer");
    ReplaceOptions now;
    now.keepTimes = false;
    touched.commit(now);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The kept time was 1500000000; a larger bound that the present has long passed proves the
    // file got a new one.
    EXPECT_GT(st.st_mtim.tv_sec, 1600000000);
}

TEST_F(FileTransactionTest, AnUncommittedWriteLeavesNothing) {
    const std::string target = file("take.wav", "old");
    {
        FileTransaction t(target);
        put(t, "half of it");
        // The target and the temporary file; leaving the scope without a commit has to bring this
        // back to one.
        EXPECT_EQ(entries(), 2u);
    }
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), 1u);
    {
        // Here the target does not exist yet, so a rollback must not leave an empty file under its
        // name either.
        FileTransaction t((folder_ / "new.svg").string());
        put(t, "x");
        t.rollback();
        EXPECT_EQ(t.descriptor(), -1);
    }
    EXPECT_EQ(entries(), 1u);
    EXPECT_THROW(FileTransaction((folder_ / "missing" / "x").string()), std::system_error);
}

TEST_F(FileTransactionTest, TemporaryNamesFitBesideAnyLegalName) {
    const std::string longest(255, 'n');
    FileTransaction t((folder_ / longest).string());
    const std::string name = fs::path(t.temporaryPath()).filename().string();
    // A dot, 32 bytes of the name, the 10 of ".phonalis-" and the 4 of ".tmp" make 47, leaving at
    // most 6 for the part that differs between temporaries.
    EXPECT_LE(name.size(), 53u);
    EXPECT_EQ(name.rfind("." + std::string(32, 'n') + ".phonalis-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    put(t, "x");
    t.commit();
    EXPECT_EQ(contents((folder_ / longest).string()), "x");
    // A name cut inside a character keeps it whole: ten three-byte characters are 30 bytes, eleven 33.
    FileTransaction wide((folder_ / "日本語の録音日本語の録音.wav").string());
    EXPECT_EQ(fs::path(wide.temporaryPath()).filename().string().rfind(".日本語の録音日本語の.phonalis-", 0), 0u);
}

TEST_F(FileTransactionTest, FollowsSymbolicLinks) {
    const std::string real = file("real.flac", "old");
    const fs::path link = folder_ / "link.flac";
    fs::create_symlink(real, link);
    FileTransaction t(link.string());
    // The transaction works on the file behind the link. Replacing the link's own path would turn
    // it into a regular file and leave the real one old.
    EXPECT_EQ(t.target(), fs::canonical(real).string());
    put(t, "new");
    t.commit();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(real), "new");
}

TEST_F(FileTransactionTest, TemporariesAreRemovedForASignalUnlessAHoldIsOn) {
    FileTransaction t((folder_ / "a.wav").string());
    {
        const SignalHold hold;
        EXPECT_TRUE(SignalHold::active());
        // While a hold is on, the call refuses and touches nothing, so a write under way keeps its
        // temporary file.
        EXPECT_FALSE(FileTransaction::removeTemporaries());
        EXPECT_TRUE(fs::exists(t.temporaryPath()));
        // Signals wait: SIGUSR1 raised now would end the test process, so only the mask is looked at.
        sigset_t mask;
        // With a null set, pthread_sigmask changes nothing and only reports the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGINT), 1);
        EXPECT_EQ(sigismember(&mask, SIGTERM), 1);
    }
    EXPECT_FALSE(SignalHold::active());
    EXPECT_TRUE(FileTransaction::removeTemporaries());
    EXPECT_FALSE(fs::exists(t.temporaryPath()));
}

TEST_F(FileTransactionTest, CopiesInChunksAndStopsWhenCancelled) {
    std::string big(9 << 20, 'a');
    // The marks lie 4099 bytes apart and cycle through seven letters. Their pattern repeats every
    // 28693 bytes, an odd number, so swapped or repeated chunks of a power-of-two size would show.
    for (std::size_t i = 0; i < big.size(); i += 4099) {
        big[i] = static_cast<char>('b' + i % 7);
    }
    const std::string from = file("big.wav", big);
    {
        // Source and target are the same path, which works because the copy goes to the temporary
        // file until the commit.
        FileTransaction t(from);
        copyFileContents(from, t.descriptor());
        t.commit();
    }
    EXPECT_EQ(contents(from), big);
    FileTransaction t(from);
    const std::atomic<bool> cancel{true};
    EXPECT_THROW(copyFileContents(from, t.descriptor(), &cancel), WriteCancelled);
}

TEST(AudioDigest, SameSamplesInAnyBlocksGiveTheSameDigest) {
    SampleBlock whole;
    whole.samples = std::vector<short>(1000 * 2);
    auto& v = std::get<std::vector<short>>(whole.samples);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The product leaves the range of short from i = 886 on: 32782 wraps to -32754, so
        // negative samples occur too.
        v[i] = static_cast<short>(i * 37);
    }
    whole.frames = 1000;
    AudioDigest one;
    one.add(whole, 2);
    AudioDigest pieces;
    for (std::size_t first = 0; first < 1000;) {
        // The pieces have 1, 2, 4, 8, 3, 6 and so on frames, so block borders fall irregularly;
        // min trims the last one to what is left.
        const std::size_t n = std::min<std::size_t>(1000 - first, 1 + first % 13);
        SampleBlock part;
        part.samples = std::vector<short>(v.begin() + static_cast<std::ptrdiff_t>(2 * first),
                                          v.begin() + static_cast<std::ptrdiff_t>(2 * (first + n)));
        part.frames = n;
        pieces.add(part, 2);
        first += n;
    }
    EXPECT_TRUE(one == pieces);
    EXPECT_EQ(pieces.frames(), 1000u);

    // `v` refers to the samples inside `whole`, so this changes what the next digest reads.
    v[500] ^= 1;  // one bit of one sample
    AudioDigest changed;
    changed.add(whole, 2);
    EXPECT_FALSE(changed == one);
}

}  // namespace
}  // namespace phonalis
