#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "quillon/core/AtomicFile.h"

using namespace quillon;
namespace fs = std::filesystem;

TEST(AtomicFile, FollowsLinkChainsAndRefusesWhatIsNoFile) {
    test::TempEnvironment env;
    const fs::path dir = env.root();
    fs::create_directories(dir / "a/b");
    // A relative chain whose end does not exist yet: the end is made.
    fs::create_symlink("b/end", dir / "a/middle");
    fs::create_symlink("a/middle", dir / "start");
    ASSERT_TRUE(writeFileAtomically(dir / "start", "through"));
    EXPECT_EQ(test::readFile(dir / "a/b/end"), "through");
    EXPECT_TRUE(fs::is_symlink(dir / "start") && fs::is_symlink(dir / "a/middle"));

    // A new file gets the mode asked for, less the umask.
    const mode_t mask = umask(022);
    ASSERT_TRUE(writeFileAtomically(dir / "new", "x", nullptr, 0600));
    ASSERT_TRUE(writeFileAtomically(dir / "plain", "x"));
    umask(mask);
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "plain").permissions() & fs::perms::all, fs::perms(0644));

    // A folder, a link loop and a missing folder fail with a reason and leave nothing behind.
    fs::create_symlink("loop2", dir / "loop1");
    fs::create_symlink("loop1", dir / "loop2");
    for (const fs::path& path : {dir / "a", dir / "loop1", dir / "missing/file"}) {
        std::string failure;
        EXPECT_FALSE(writeFileAtomically(path, "x", &failure)) << path;
        EXPECT_FALSE(failure.empty()) << path;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a"), {}), 2);
}

// A read that fails after the open (a folder; the state file of a process
// reaped meanwhile) gives no text and never throws.
TEST(AtomicFile, AWholeFileThatCannotBeReadIsEmpty) {
    test::TempEnvironment env;
    test::writeFile(env.root() / "text", std::string("a\0b", 3));
    EXPECT_EQ(readWholeFile(env.root() / "text"), std::string("a\0b", 3));
    EXPECT_EQ(readWholeFile(env.root()), "");
    EXPECT_EQ(readWholeFile(env.root() / "missing"), "");
}
