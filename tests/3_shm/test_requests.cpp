// Cross-process requests: record states, waits, time-outs, reuse of ids and
// answers from another process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include <zulta/DataMapsMemory.h>
#include <zulta/MyrTime.h>
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

const uint16_t PORT_REQ = TestPort(47006);

struct Node {
    Node() : guard(PORT_REQ), maps(nullptr) {
        EXPECT_TRUE(master.create(PORT_REQ));
        maps = new DataMapsMemory(&master);
        created = maps->create(1024, 1024, 1024, 1024, 1024);
    }
    ~Node() {
        delete maps;
        // The request semaphores carry the port in their names.
        utils::ClearStaleSharedSegments(PORT_REQ);
    }
    ShmPortGuard guard;
    MasterMemory master;
    DataMapsMemory* maps;
    bool created = false;
};

// Answers request id from a forked process after delayMS.
pid_t AnswerLater(uint32_t id, uint8_t status, uint64_t msgID, uint32_t delayMS) {
    return StartChild([=]() {
        MasterMemory master;
        DataMapsMemory maps(&master);
        if (!master.open(PORT_REQ) || !maps.open())
            return 1;
        utils::Sleep(delayMS);
        uint32_t from = 0, to = 0, remote = 0;
        uint64_t created = 0;
        if (!maps.getRequestInfo(id, from, to, remote, created))
            return 2;
        return maps.setRequestStatus(id, status, msgID, 777, from, to, created) ? 0 : 3;
    });
}

TEST(Requests, StatusTable) {
    Node n;
    ASSERT_TRUE(n.created);
    uint32_t id = 0;
    ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, id));
    EXPECT_EQ(id, 1u);
    uint32_t from = 0, to = 0, remote = 9;
    ASSERT_TRUE(n.maps->getRequestInfo(id, from, to, remote));
    EXPECT_EQ(from, 10u);
    EXPECT_EQ(to, 20u);
    EXPECT_EQ(remote, 0u);

    struct Row {
        uint8_t status;
        bool final;
    };
    const Row rows[] = {{REQUEST_PENDING, false},      {REQUEST_ROUTED_LOCAL, false},
                        {REQUEST_ROUTED_NODE, false},  {REQUEST_UNREACHABLE, true},
                        {REQUEST_FAILED, true},        {REQUEST_FAILED_RESULT, true},
                        {REQUEST_SUCCESS, true},       {REQUEST_SUCCESS_RESULT, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.status));
        ASSERT_TRUE(n.maps->setRequestStatus(id, r.status, 55, 66));
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        uint64_t t0 = GetTimeNow();
        // Time-out 0: answers at once, with the record's current state.
        EXPECT_EQ(n.maps->waitForRequestReply(id, 0, status, time, msgID, eol), r.final);
        EXPECT_LT(GetTimeNow() - t0, 1000000u);  // no wait, even on a busy machine
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(msgID, 55u);
        EXPECT_EQ(eol, 66u);
        EXPECT_NE(time, 0u);
    }
    EXPECT_EQ(n.maps->getRequestCount(), 1u);
    EXPECT_FALSE(n.maps->deleteRequest(0));
    ASSERT_TRUE(n.maps->deleteRequest(id));
    EXPECT_FALSE(n.maps->deleteRequest(id));
    EXPECT_FALSE(n.maps->setRequestStatus(id, REQUEST_SUCCESS, 1, 1));
    uint8_t status = 0;
    uint64_t time = 0, msgID = 0, eol = 0;
    EXPECT_FALSE(n.maps->getRequestStatus(id, status, time, msgID, eol));

    // The record's slot is taken again under a new id, with no reply yet;
    // the old id names nothing.
    uint32_t again = 0;
    ASSERT_TRUE(n.maps->createNewRequest(11, 21, 0, again));
    EXPECT_NE(again, id);
    EXPECT_EQ(n.maps->getRequestCount(), 1u);
    EXPECT_FALSE(n.maps->getRequestStatus(id, status, time, msgID, eol));
    ASSERT_TRUE(n.maps->getRequestStatus(again, status, time, msgID, eol));
    EXPECT_EQ(status, REQUEST_PENDING);
    EXPECT_EQ(msgID, 0u);
    EXPECT_EQ(time, 0u);
}

// An asker that gave up deletes its record, and the next request takes the
// same slot; no write for the old id, by any form, reaches the new request,
// over thousands of reuses of the slot (each gets an id of its own).
TEST(Requests, LateAnswerNeverCompletesTheNextRequest) {
    Node n;
    ASSERT_TRUE(n.created);
    uint32_t id = 0, from = 0, to = 0, remote = 0;
    uint64_t created = 0;
    ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, id));
    ASSERT_TRUE(n.maps->getRequestInfo(id, from, to, remote, created));
    std::set<uint32_t> seen = {id};
    uint32_t previous = id, next = 0;
    for (int reuse = 0; reuse < 5000; reuse++) {
        ASSERT_TRUE(n.maps->deleteRequest(previous));  // the asker timed out
        ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, next));  // same asker, same target
        ASSERT_TRUE(seen.insert(next).second) << "id " << next << " handed out twice";
        previous = next;
    }
    struct Late {
        const char* form;
        std::function<bool()> write;
    } writes[] = {
        {"with the request's identity",
         [&] { return n.maps->setRequestStatus(id, REQUEST_SUCCESS_RESULT, 99, 99, from, to, created); }},
        {"with a reply", [&] { return n.maps->setRequestStatus(id, REQUEST_SUCCESS_RESULT, 99, 99); }},
        {"a status alone", [&] { return n.maps->setRequestStatus(id, REQUEST_FAILED); }},
        {"a deletion", [&] { return n.maps->deleteRequest(id); }},
    };
    for (const Late& w : writes) {
        SCOPED_TRACE(w.form);
        EXPECT_FALSE(w.write());
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        ASSERT_TRUE(n.maps->getRequestStatus(next, status, time, msgID, eol));
        EXPECT_EQ(status, REQUEST_PENDING);
        EXPECT_EQ(msgID, 0u);
    }
}

// The requests for components whose process ended end at once: a waiter in
// another process wakes with REQUEST_ANSWERER_ENDED long before its time-out;
// requests for other components, and answered ones, are left alone; a
// routing step after it does not take the final status back.
TEST(Requests, RequestsForAnEndedProcessFailAtOnce) {
    Node n;
    ASSERT_TRUE(n.created);
    uint32_t waited = 0, routedLater = 0, other = 0, answered = 0;
    ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, waited));
    ASSERT_TRUE(n.maps->createNewRequest(10, 21, 0, routedLater));
    ASSERT_TRUE(n.maps->createNewRequest(10, 30, 0, other));
    ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, answered));
    ASSERT_TRUE(n.maps->setRequestStatus(waited, REQUEST_ROUTED_LOCAL));
    ASSERT_TRUE(n.maps->setRequestStatus(answered, REQUEST_SUCCESS, 0, 0));
    const std::string ready = "/tmp/zulta_req_ready_" + std::to_string(getpid());
    unlink(ready.c_str());
    pid_t waiter = StartChild([=]() {
        MasterMemory master;
        DataMapsMemory maps(&master);
        if (!master.open(PORT_REQ) || !maps.open())
            return 1;
        if (!utils::WriteAFile(ready.c_str(), "1", 1))
            return 2;
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        if (!maps.waitForRequestReply(waited, 600000, status, time, msgID, eol))
            return 3;
        return status == REQUEST_ANSWERER_ENDED ? 0 : 4;
    });
    ASSERT_GT(waiter, 0);
    EXPECT_TRUE(WaitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, 30000));
    unlink(ready.c_str());
    const auto ended = n.maps->failRequestsTo({20, 21});
    std::set<uint32_t> ids;
    for (const auto& r : ended) {
        ids.insert(r.id);
        EXPECT_EQ(r.from, 10u);
    }
    EXPECT_EQ(ids, (std::set<uint32_t>{waited, routedLater}));
    int st = 0;  // woken, not left to its ten minutes
    EXPECT_TRUE(WaitChildWithin(waiter, 60000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_FALSE(n.maps->setRequestStatus(routedLater, REQUEST_ROUTED_LOCAL));
    struct Row {
        uint32_t id;
        uint8_t status;
    } rows[] = {{waited, REQUEST_ANSWERER_ENDED},
                {routedLater, REQUEST_ANSWERER_ENDED},
                {other, REQUEST_PENDING},
                {answered, REQUEST_SUCCESS}};
    for (const Row& r : rows) {
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        ASSERT_TRUE(n.maps->getRequestStatus(r.id, status, time, msgID, eol));
        EXPECT_EQ(status, r.status) << r.id;
    }
}

// The asker ends its request in one step with the last read of its status:
// an answer written before it is taken, an answer after it is refused (the
// answerer is not told it was delivered while the asker reports a time-out).
TEST(Requests, EndingARequestTakesAnEarlierAnswerAndRefusesALaterOne) {
    Node n;
    ASSERT_TRUE(n.created);
    struct Row {
        uint8_t before;  // the status when the asker ends the request
        bool final;
    } rows[] = {{REQUEST_ROUTED_LOCAL, false}, {REQUEST_SUCCESS_RESULT, true}, {REQUEST_ANSWERER_ENDED, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.before));
        uint32_t id = 0, from = 0, to = 0, remote = 0;
        uint64_t created = 0;
        ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, id));
        ASSERT_TRUE(n.maps->getRequestInfo(id, from, to, remote, created));
        ASSERT_TRUE(n.maps->setRequestStatus(id, r.before, r.final ? 44 : 0, r.final ? 55 : 0));
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        EXPECT_EQ(n.maps->endRequest(id, status, time, msgID, eol), r.final);
        EXPECT_EQ(status, r.before);
        EXPECT_EQ(msgID, r.final ? 44u : 0u);
        EXPECT_EQ(n.maps->getRequestCount(), 0u);
        EXPECT_FALSE(n.maps->setRequestStatus(id, REQUEST_SUCCESS_RESULT, 99, 99, from, to, created));
        EXPECT_FALSE(n.maps->endRequest(id, status, time, msgID, eol));
        EXPECT_EQ(status, r.before);  // left as it was
    }
}

TEST(Requests, FullMapDoublesOnCreate) {
    Node n;
    ASSERT_TRUE(n.created);
    uint32_t id = 0;
    for (uint32_t want = 1; want <= 1023; want++) {
        ASSERT_TRUE(n.maps->createNewRequest(1, 2, 0, id));
        ASSERT_EQ(id, want);
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(n.maps->createNewRequest(1, 2, 0, id));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(id, 1024u);
    EXPECT_EQ(n.maps->header->maps[DATAMAP_REQUESTS].maxCount, 2048u);
    EXPECT_EQ(n.maps->getRequestCount(), 1024u);
    uint32_t from = 0, to = 0, remote = 0;
    EXPECT_TRUE(n.maps->getRequestInfo(500, from, to, remote));
}

TEST(Requests, AnsweredFromAnotherProcess) {
    Node n;
    ASSERT_TRUE(n.created);
    uint32_t id = 0;
    ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, id));
    ASSERT_TRUE(n.maps->setRequestStatus(id, REQUEST_ROUTED_LOCAL));
    pid_t pid = AnswerLater(id, REQUEST_SUCCESS_RESULT, 4242, 100);
    uint8_t status = 0;
    uint64_t time = 0, msgID = 0, eol = 0;
    uint64_t t0 = GetTimeNow();
    // A time-out of 2^31 ms or more is clamped, not taken as already over.
    EXPECT_TRUE(n.maps->waitForRequestReply(id, 0xFFFFFFFFu, status, time, msgID, eol));
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_GE(GetTimeNow() - t0, 90000u);
    EXPECT_EQ(status, REQUEST_SUCCESS_RESULT);
    EXPECT_EQ(msgID, 4242u);
    EXPECT_EQ(eol, 777u);
}

TEST(Requests, WaitTimesOutAndSurvivesNonFinalUpdates) {
    Node n;
    ASSERT_TRUE(n.created);
    uint32_t id = 0;
    ASSERT_TRUE(n.maps->createNewRequest(10, 20, 0, id));
    // A non-final status written meanwhile wakes the waiter, which waits on.
    pid_t pid = AnswerLater(id, REQUEST_ROUTED_NODE, 0, 50);
    ASSERT_GT(pid, 0);
    uint8_t status = 0;
    uint64_t time = 0, msgID = 0, eol = 0;
    // Waits of 300 ms, until one that began after the writer ended (a busy
    // machine may be slow to start it): each ends at its time-out, not at
    // the update.
    bool written = false;
    for (uint64_t begun = GetTimeNow(); !written && GetTimeAge(begun) < 60000000;) {
        siginfo_t ended{};
        written = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                  ended.si_pid == pid;
        uint64_t t0 = GetTimeNow();
        EXPECT_FALSE(n.maps->waitForRequestReply(id, 300, status, time, msgID, eol));
        uint64_t waited = GetTimeNow() - t0;
        EXPECT_GE(waited, 290000u);
        EXPECT_LT(waited, 2000000u);
    }
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(status, REQUEST_ROUTED_NODE);
    // A record deleted while a thread waits ends the wait.
    ASSERT_TRUE(n.maps->deleteRequest(id));
    EXPECT_FALSE(n.maps->waitForRequestReply(id, 100, status, time, msgID, eol));
}

}  // namespace

// The node deletes the records of askers that no longer run: one killed
// while it waited and collected, and one that ended but whose parent has
// not collected it; the record of an asker that runs stays.
TEST(Requests, RecordsOfAskersThatEndedAreDeleted) {
    Node n;
    ASSERT_TRUE(n.created);
    Children children;
    // Each asker reports its request id, then waits to be killed.
    auto asker = [](int report) {
        return [report] {
            MasterMemory master;
            DataMapsMemory maps(&master);
            uint32_t id = 0;
            if (!master.open(PORT_REQ) || !maps.open() || !maps.createNewRequest(1, 2, 0, id) ||
                write(report, &id, sizeof(id)) != sizeof(id))
                return 1;
            pause();
            return 0;
        };
    };
    struct Case {
        const char* what;
        bool ended;
        bool collected;
    };
    const Case cases[] = {
        {"runs", false, false},
        {"ended, collected", true, true},
        {"ended, not collected", true, false},
    };
    std::vector<uint32_t> ids;
    for (const Case& c : cases) {
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        pid_t pid = children.start(asker(fd[1]));
        uint32_t id = 0;
        ASSERT_EQ(read(fd[0], &id, sizeof(id)), static_cast<ssize_t>(sizeof(id))) << c.what;
        close(fd[0]);
        close(fd[1]);
        ids.push_back(id);
        if (!c.ended)
            continue;
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        if (c.collected) {
            children.collect(pid);
            continue;
        }
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << c.what;
    }
    EXPECT_EQ(n.maps->deleteRequestsOfEndedAskers(), 2u);
    for (size_t i = 0; i < ids.size(); i++) {
        uint32_t from = 0, to = 0, remote = 0;
        EXPECT_EQ(n.maps->getRequestInfo(ids[i], from, to, remote), !cases[i].ended) << cases[i].what;
    }
}
