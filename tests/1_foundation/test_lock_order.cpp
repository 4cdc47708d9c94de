// The scoped lock hold, the lock's knowledge of its holder, and the lock
// order checked while the program runs (in the builds the tests run).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <zulta/Utils.h>

using namespace tevaku;
using utils::Mutex;
using utils::MutexHold;

namespace {

// Holds m on a thread of its own until told to let go.
struct HeldElsewhere {
    explicit HeldElsewhere(Mutex& m) {
        t = std::thread([this, &m] {
            m.enter();
            taken = true;
            while (!done)
                utils::Sleep(1);
            m.leave();
        });
        while (!taken)
            utils::Sleep(1);
    }
    ~HeldElsewhere() {
        done = true;
        t.join();
    }
    std::thread t;
    std::atomic<bool> taken{false}, done{false};
};

}  // namespace

TEST(LockOrderTest, AHoldIsLeftOnEveryPathAndSaysWhenItWasNotHad) {
    Mutex m(utils::LOCKRANK_API);
    {
        MutexHold hold(m, 1000, "first");
        ASSERT_TRUE(hold);
        EXPECT_TRUE(m.heldHere());
        hold.release();
        EXPECT_FALSE(m.heldHere());
        EXPECT_TRUE(hold.take(1000, "again"));
        EXPECT_TRUE(hold.take(1000, "had already"));
    }
    EXPECT_FALSE(m.heldHere());
    {
        MutexHold later(m);
        EXPECT_FALSE(later);
        EXPECT_FALSE(m.heldHere());
    }
    {
        HeldElsewhere other(m);
        EXPECT_FALSE(m.heldHere());
        MutexHold quiet(m, 20);
        EXPECT_FALSE(quiet);
        MutexHold logged(m, 20, "busy");
        EXPECT_FALSE(logged);
    }
    // Nothing was left held by the holds that were not had.
    MutexHold hold(m, 0);
    EXPECT_TRUE(hold);
}

TEST(LockOrderTest, ARecursiveHoldLeftOnceStillHasItsHolder) {
    Mutex m;
    ASSERT_TRUE(m.enter());
    ASSERT_TRUE(m.enter(1000, "inner"));
    ASSERT_TRUE(m.leave());
    EXPECT_TRUE(m.heldHere());
    EXPECT_NE(m.osid, 0u);
    ASSERT_TRUE(m.leave());
    EXPECT_FALSE(m.heldHere());
    EXPECT_EQ(m.osid, 0u);
}

// A thread waiting for a lock may take it, leave it and free it as soon as
// its holder has let go: the holder's leave touches nothing of the lock once
// it has let go of it (the thread sanitizer sees a read after the unlock).
TEST(LockOrderTest, ALockFreedByTheNextTakerRightAfterALeaveIsNotReadAgain) {
    for (int round = 0; round < 200; round++) {
        Mutex* m = new Mutex(utils::LOCKRANK_API);
        ASSERT_TRUE(m->enter());
        std::atomic<bool> waiting{false};
        std::thread next([&] {
            waiting = true;
            m->enter();
            m->leave();
            delete m;
        });
        while (!waiting)
            std::this_thread::yield();
        m->leave();
        next.join();
    }
}

#if defined(ZULTA_LOCK_CHECKS)

namespace {

// Runs the takes of a case; each name is taken in turn (and so held
// together), "-name" leaves it, "~name" takes it through a timed enter.
void TakeInTurn(const std::vector<std::string>& steps) {
    Mutex pool(utils::LOCKRANK_POOL), api(utils::LOCKRANK_API), api2(utils::LOCKRANK_API);
    Mutex table(utils::LOCKRANK_SIGNAL), signal(utils::LOCKRANK_SIGNAL);
    Mutex region(utils::LOCKRANK_PROCESSREGION), components(utils::LOCKRANK_COMPONENTREGION);
    Mutex leaf(utils::LOCKRANK_LEAF), plain;
    auto of = [&](const std::string& n) -> Mutex& {
        if (n == "pool") return pool;
        if (n == "api") return api;
        if (n == "api2") return api2;
        if (n == "table") return table;
        if (n == "signal") return signal;
        if (n == "region") return region;
        if (n == "components") return components;
        if (n == "leaf") return leaf;
        return plain;
    };
    std::vector<Mutex*> held;
    for (const std::string& s : steps) {
        if (s[0] == '-') {
            Mutex& m = of(s.substr(1));
            m.leave();
            held.erase(std::find(held.begin(), held.end(), &m));
        } else if (s[0] == '~') {
            held.push_back(&of(s.substr(1)));
            held.back()->enter(1000, "timedCaller");
        } else {
            held.push_back(&of(s));
            held.back()->enter();
        }
    }
    // Left before the locks go.
    for (auto m = held.rbegin(); m != held.rend(); ++m)
        (*m)->leave();
}

}  // namespace

TEST(LockOrderTest, TakesInTheWrittenOrderPass) {
    const std::vector<std::vector<std::string>> cases = {
        {"pool", "api", "table", "region", "components", "leaf"},
        // Taken again while held: recursive, whatever came after it.
        {"pool", "api", "pool", "region", "api"},
        // A lock left out of order is no longer held.
        {"pool", "api", "-pool", "region"},
        {"pool", "-pool", "api", "-api", "pool"},
        // A lock outside the order is not checked.
        {"region", "plain", "-region", "pool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        // A case that breaks the order would stop this program.
        EXPECT_EXIT(
            {
                TakeInTurn(c);
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(LockOrderTest, ATakeAgainstTheOrderStopsTheProgramNamingBothLocks) {
    struct Case {
        std::vector<std::string> steps;
        const char* line;
    };
    const Case cases[] = {
        {{"api", "pool"}, "taking the pool lock .* while holding the API lock"},
        {{"api", "api2"}, "taking the API lock .* while holding the API lock"},
        {{"table", "signal"}, "taking the signal lock .* while holding the signal lock"},
        {{"region", "api"}, "taking the API lock .* while holding the process table lock"},
        {{"components", "region"}, "taking the process table lock .* while holding the component table lock"},
        {{"leaf", "region"}, "taking the process table lock .* while holding the leaf lock"},
        // A timed take counts: it would wait out its whole time.
        {{"region", "~pool"}, "taking the pool lock .* \\(taken in timedCaller\\) while holding the process table"},
        // The lock that comes latest among those held is named.
        {{"pool", "region", "-pool", "api"}, "while holding the process table lock"},
        // Left and taken again under a later lock.
        {{"pool", "-pool", "api", "pool"}, "taking the pool lock .* while holding the API lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.steps));
        EXPECT_DEATH(TakeInTurn(c.steps), std::string("Lock order broken: ") + ".*" + c.line);
    }
}

// A child forked while its thread holds a lock holds none of it (the lock's
// owner is the parent's thread): it takes locks as a thread that holds none.
TEST(LockOrderTest, AForkedChildHoldsNoneOfTheLocksItsParentsThreadHeld) {
    Mutex api(utils::LOCKRANK_API), pool(utils::LOCKRANK_POOL);
    ASSERT_TRUE(api.enter());
    EXPECT_EXIT(
        {
            bool had = pool.enter();
            if (had)
                pool.leave();
            _exit(had ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    api.leave();
}

TEST(LockOrderTest, AFunctionThatNeedsALockStopsWithoutIt) {
    Mutex api(utils::LOCKRANK_API);
    EXPECT_DEATH(ZULTA_REQUIRE_HELD(api, "RoomFor"), "Lock not held: RoomFor needs the API lock");
    {
        HeldElsewhere other(api);
        EXPECT_DEATH(ZULTA_REQUIRE_HELD(api, "RoomFor"), "Lock not held: RoomFor needs the API lock");
    }
    MutexHold hold(api, 1000, "test");
    ASSERT_TRUE(hold);
    ZULTA_REQUIRE_HELD(api, "RoomFor");
}

#endif
