/*
 * Exercises UniqueFd ownership: moving clears the source to -1, reset closes the old descriptor,
 * release hands it out without closing it, and destruction closes what is still owned.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool is_open(int fd) {
    // F_GETFD returns -1 for a descriptor that is not open.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsItOverOnRelease) {
    int first = -1;
    int second = -1;
    {
        UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        first = a.get();
        ASSERT_TRUE(is_open(first));
        UniqueFd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), first);

        // The new descriptor is opened before reset runs, so it cannot reuse the closing one's
        // number.
        b.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        second = b.get();
        EXPECT_FALSE(is_open(first));
        EXPECT_TRUE(is_open(second));

        const int taken = b.release();
        EXPECT_EQ(taken, second);
        EXPECT_EQ(b.get(), -1);
    }
    // Released, so still open after its owner went.
    EXPECT_TRUE(is_open(second));
    ::close(second);

    {
        UniqueFd owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        first = owner.get();
        UniqueFd other;
        other = std::move(owner);
        EXPECT_EQ(other.get(), first);
    }
    EXPECT_FALSE(is_open(first));
}

}  // namespace
