// The queue readers' spin policy (src/3_shm/QueueSpinPolicy.h), alone: how
// long a reader polls its queue before it sleeps, as the posts that ended
// its recent waits teach it; how a wait is judged by the queue's post stamp
// when the reader reads; and the poll itself on a semaphore.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <zulta/Utils.h>
#include "QueueSpinPolicy.h"

using namespace tevaku;

namespace {

using Policy = QueueSpinPolicy;

// A wait that ended without a message, among the posting times of a
// sequence.
const uint64_t TIMEOUT = UINT64_MAX;

void Feed(Policy& p, uint64_t event) {
    if (event == TIMEOUT)
        p.timedOut();
    else
        p.came(event);
}

std::vector<uint64_t> Repeat(uint64_t event, size_t n) { return std::vector<uint64_t>(n, event); }

std::vector<uint64_t> Join(std::initializer_list<std::vector<uint64_t>> parts) {
    std::vector<uint64_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A trial started from the full poll by a post at 40 us, then four more
// such posts: the trial ends without a message that paid.
const std::vector<uint64_t> FAILED_TRIAL = Repeat(40, 5);

// This thread's policy for queue q, started afresh: the queue four ids on
// shares its place and takes it first.
Policy& Fresh(uint16_t q) {
    Policy::of(static_cast<uint16_t>(q + 4));
    return Policy::of(q);
}

// ---------------------------------------------------------------------------
// What the posts that end the waits teach a reader
// ---------------------------------------------------------------------------

struct Lesson {
    const char* what;
    std::vector<uint64_t> before;  // fed first, the polls after them unchecked
    std::vector<uint64_t> events;  // microseconds into the wait, or TIMEOUT
    std::vector<uint32_t> polls;   // the poll after each event
};

TEST(QueueSpinPolicy, PostTimesSetTheNextPoll) {
    const std::vector<Lesson> lessons = {
        {"a post within PAYS keeps the full poll", {}, {3, 8, 0}, {20, 20, 20}},
        {"a post caught late halves the poll", {}, {15, 9}, {10, 5}},
        {"waits that time out halve the poll down to none", {}, Repeat(TIMEOUT, 4), {10, 5, 2, 0}},
        {"a post beyond REACH halves the poll and starts no trial", {}, {151, 1000}, {10, 5}},
        {"a post within REACH that passed the poll starts a trial that covers it", {}, {40}, {62}},
        {"the trial poll follows the latest post, up to REACH", {}, {40, 100, 140}, {62, 150, 150}},
        {"a post within PAYS during a trial gives back the full poll", {}, {40, 3}, {62, 20}},
        {"a trial whose posts never pay leaves the reader without a poll", {}, FAILED_TRIAL,
         {62, 62, 62, 62, 0}},
        {"a post beyond REACH ends a trial", {}, {40, 200}, {62, 0}},
        {"a wait that times out ends a trial", {}, {40, TIMEOUT}, {62, 0}},
        {"after a failed trial the next comes only with the eighth post within REACH",
         FAILED_TRIAL, Repeat(40, 8), {0, 0, 0, 0, 0, 0, 0, 62}},
        {"a reader without a poll answers two paying posts with a short poll, a third with the "
         "full one",
         FAILED_TRIAL, {3, 3, 3}, {0, 8, 20}},
        {"a late post drops the short poll", FAILED_TRIAL, {3, 3, 40}, {0, 8, 0}},
        {"paying posts that are not in a row earn no poll", FAILED_TRIAL, {3, 40, 3, 40}, {0, 0, 0, 0}},
        {"a wait that times out drops the short poll", FAILED_TRIAL, {3, 3, TIMEOUT}, {0, 8, 0}},
        {"eight paying posts in a row: a passed poll starts a trial at once again",
         FAILED_TRIAL, Join({Repeat(3, 8), {40}}), {0, 8, 20, 20, 20, 20, 20, 20, 62}},
        {"seven are not enough: the passed poll only halves", FAILED_TRIAL, Join({Repeat(3, 7), {40}}),
         {0, 8, 20, 20, 20, 20, 20, 10}},
    };
    for (const Lesson& l : lessons) {
        SCOPED_TRACE(l.what);
        ASSERT_EQ(l.events.size(), l.polls.size());
        Policy p;
        EXPECT_EQ(p.next(), Policy::FULL) << "a new reader polls in full";
        for (uint64_t e : l.before)
            Feed(p, e);
        for (size_t i = 0; i < l.events.size(); i++) {
            Feed(p, l.events[i]);
            EXPECT_EQ(p.next(), l.polls[i]) << "after event " << i;
        }
    }
}

// Each failed trial puts the next twice as many posts off, up to RETRYMAX.
TEST(QueueSpinPolicy, FailedTrialsSpaceTheNextOnesOut) {
    Policy p;
    for (uint64_t e : FAILED_TRIAL)
        Feed(p, e);
    ASSERT_EQ(p.next(), 0u);
    for (uint32_t expected : {8u, 16u, 32u, 64u, 128u, 256u, 256u, 256u}) {
        uint32_t posts = 0;
        do {
            p.came(40);
            posts++;
        } while (p.next() == 0 && posts < 1000);
        EXPECT_EQ(posts, expected) << "posts until the next trial";
        for (int i = 0; i < 4; i++)
            p.came(40);
        EXPECT_EQ(p.next(), 0u) << "the trial failed again";
    }
}

// A thread keeps one policy per queue in four places (queue id modulo 4);
// another thread has policies of its own.
TEST(QueueSpinPolicy, EachThreadKeepsAPolicyPerQueue) {
    Policy& one = Fresh(1);
    one.timedOut();
    EXPECT_EQ(&Policy::of(1), &one);
    EXPECT_EQ(Policy::of(1).next(), 10u) << "the same queue finds what it learnt";
    EXPECT_EQ(Fresh(2).next(), Policy::FULL);
    EXPECT_EQ(Policy::of(1).next(), 10u) << "a queue in another place leaves it alone";

    uint32_t elsewhere = 0;
    std::thread([&] { elsewhere = Policy::of(1).next(); }).join();
    EXPECT_EQ(elsewhere, Policy::FULL) << "another thread's policy for the queue is its own";

    EXPECT_EQ(Policy::of(5).next(), Policy::FULL) << "queue 5 takes queue 1's place afresh";
    EXPECT_EQ(Policy::of(1).next(), Policy::FULL) << "and queue 1 starts afresh when it comes back";
}

// ---------------------------------------------------------------------------
// Judging a wait by the post stamp the reader finds
// ---------------------------------------------------------------------------

TEST(QueueSpinPolicy, StampsAreNeverTheMarksOfNoneOrWaiting) {
    const struct {
        uint64_t micros;
        uint32_t stamp;
    } cases[] = {
        {0, 2}, {1, 2}, {2, 2}, {5, 5}, {0xFFFFFFFFull, 0xFFFFFFFFu},
        {(1ull << 32) + 0, 2}, {(1ull << 32) + 1, 2}, {(1ull << 32) + 7, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StampOf(c.micros), c.stamp) << c.micros;
    EXPECT_EQ(STAMP_WAITING, 1u);
}

// A wait that a post ended is judged, when the thread reads the queue, by
// the post stamp it finds there: a stamp from within the wait (or up to
// SLACK before its start) says when the message came; any other leaves the
// time the wait took up to the read, here over a second (it began a second
// ago), which is beyond REACH and halves the poll.
TEST(QueueSpinPolicy, AWaitIsJudgedByThePostStampOfItsMessage) {
    const uint64_t secondAgo = MonoMicros() - 1000000;
    // Just below a wrap of the stamp's 32 bits: stamps after it are small.
    const uint64_t belowWrap = (7ull << 32) + 0xFFFFFFF0ull;
    // Over a second ago, and 2 us below such a wrap: the marks 0 and 1, were
    // they post times, would lie within the wait.
    const uint64_t twoBelowWrap = secondAgo - static_cast<uint32_t>(secondAgo) - 2;
    const struct {
        const char* what;
        uint64_t start;
        int64_t stampAfter;  // the post stamp, in microseconds after start
        bool stamped;        // false: the stamp is `raw` as it stands
        uint32_t raw;
        uint32_t poll;
    } cases[] = {
        {"posted 3 us into the wait: it paid", secondAgo, 3, true, 0, 20},
        {"posted 40 us in: a trial covers it", secondAgo, 40, true, 0, 62},
        {"posted 100 us in: the trial poll is capped at REACH", secondAgo, 100, true, 0, 150},
        {"posted 5 us before the start (SLACK): counted as at the start", secondAgo, -5, true, 0, 20},
        {"posted 6 us before: another wait's, the wait's own length judges", secondAgo, -6, true, 0, 10},
        {"no stamp: the wait's length judges", twoBelowWrap, 0, false, 0, 10},
        {"only the mark of a waiting reader: the wait's length judges", twoBelowWrap, 0, false,
         STAMP_WAITING, 10},
        {"a post across a wrap of the stamp's 32 bits, 40 us in", belowWrap, 40, true, 0, 62},
        {"a post across a wrap, 3 us in", belowWrap, 3, true, 0, 20},
    };
    Policy::forget();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Policy& p = Fresh(3);
        Policy::woke(3, &p, c.start);
        uint32_t stamp = c.stamped ? StampOf(c.start + c.stampAfter) : c.raw;
        EXPECT_TRUE(Policy::read(3, stamp)) << "the wait ended with a post";
        EXPECT_EQ(p.next(), c.poll);
        EXPECT_FALSE(Policy::read(3, stamp)) << "a wait is judged once";
        EXPECT_EQ(p.next(), c.poll);
    }
}

// What read tells the reader: whether a wait of its own on that queue ended
// with a post since its last read (else it was a read without a wait).
TEST(QueueSpinPolicy, AReadKnowsWhetherItsThreadWaited) {
    const uint64_t secondAgo = MonoMicros() - 1000000;
    Policy::forget();
    EXPECT_FALSE(Policy::read(3, 0)) << "no wait";

    // A thread kept from polling by another learns nothing, but it waited.
    Policy& p = Fresh(3);
    Policy::woke(3, nullptr, secondAgo);
    EXPECT_TRUE(Policy::read(3, 0));
    EXPECT_EQ(p.next(), Policy::FULL);
    EXPECT_FALSE(Policy::read(3, 0));

    // A read of another queue drops the wait unjudged.
    Policy::woke(3, &p, secondAgo);
    EXPECT_FALSE(Policy::read(2, 0));
    EXPECT_FALSE(Policy::read(3, 0));
    EXPECT_EQ(p.next(), Policy::FULL);

    // So does a new wait.
    Policy::woke(3, &p, secondAgo);
    Policy::forget();
    EXPECT_FALSE(Policy::read(3, 0));
    EXPECT_EQ(p.next(), Policy::FULL);

    // A policy whose place another queue took since is not judged.
    Policy::woke(3, &p, secondAgo);
    Policy::of(7);
    EXPECT_TRUE(Policy::read(3, 0));
    EXPECT_EQ(Policy::of(7).next(), Policy::FULL);
}

// ---------------------------------------------------------------------------
// The poll
// ---------------------------------------------------------------------------

TEST(QueueSpinPolicy, ThePollTakesAPostOrGivesUpWhenItsTimeIsOver) {
    utils::Semaphore sem(1);
    ASSERT_NE(sem.semaphore, nullptr);

    ASSERT_TRUE(sem.signal());
    EXPECT_TRUE(SpinForPost(&sem, 20, MonoMicros())) << "a post that is there";
    EXPECT_NE(sem_trywait(sem.semaphore), 0) << "was taken";

    uint64_t now = MonoMicros();
    EXPECT_FALSE(SpinForPost(&sem, 200, now)) << "no post";
    EXPECT_GE(MonoMicros(), now + 200) << "polled for the whole time";

    ASSERT_TRUE(sem.signal());
    EXPECT_FALSE(SpinForPost(&sem, 0, MonoMicros())) << "no poll";
    EXPECT_EQ(sem_trywait(sem.semaphore), 0) << "leaves the post to the sleep";

    // A post that comes while the poll runs ends it (the poll is long
    // enough for any machine to post within it).
    std::atomic<bool> polling{false};
    std::thread poster([&] {
        while (!polling.load())
            std::this_thread::yield();
        sem.signal();
    });
    polling = true;
    EXPECT_TRUE(SpinForPost(&sem, 30000000, MonoMicros()));
    poster.join();
}

}  // namespace
