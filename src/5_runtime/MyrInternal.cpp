// The built-in cranks that every space carries: forwarding, ping-pong and
// signal round trips, trigger printing, a clock check, retrieve and catalogue
// exercises, a statistics logger, a bitmap file poster, a state toggler and a
// type converter.  Each keeps its whole state in locals of one call.
#include <strings.h>

#include <cmath>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <zulta/Bitmap.h>
#include <zulta/DataMessage.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrInternal.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// The match ignores case, and a null name never matches.
bool NameIs(const char* name, const char* what) { return name && strcasecmp(name, what) == 0; }

// An integer parameter that keeps its default unless it is present and
// readable.
int64_t ParamIfPresent(MyrAPI* api, const char* name, int64_t def) {
    // If the parameter is missing or unreadable, the default is kept: with no "Cycles" parameter,
    // ParamIfPresent(api, "Cycles", 10) gives 10.
    int64_t value = 0;
    if (api->hasParameter(name) && api->getParameter(name, value))
        return value;
    return def;
}

// Names of the existing bitmap files of a directory.
std::vector<std::string> ListBitmapFiles(const std::string& dir, uint32_t& count) {
    std::vector<std::string> names;
    count = 0;
    // GetFileList returns one block with count entries. Entries are read at a stride of 257 bytes,
    // one more than the 256 passed as the length limit.
    char* block = utils::GetFileList(dir.c_str(), "bmp", count, true, 256);
    if (!block) {
        count = 0;
        return names;
    }
    for (uint32_t i = 0; i < count; i++) {
        const char* name = block + (size_t)i * 257;
        // Only names that still exist on disk are kept, but count stays at the number GetFileList
        // reported, and BitmapPoster compares that number when it rescans.
        if (utils::DoesAFileExist(name))
            names.push_back(name);
    }
    delete[] block;
    return names;
}

// Waits for a signal on "Input" newer than lastSignalTime and moves
// lastSignalTime to it; false when none came.
bool NextInputSignal(MyrAPI* api, uint64_t& lastSignalTime) {
    // The wait lasts up to 100 ms and returns only a signal created after lastSignalTime.
    DataMessage* signal = api->waitForSignal("Input", 100, lastSignalTime);
    if (!signal) {
        // Without a signal record to wait on the wait returns at once.
        if (!api->hasCurrentSignalName("Input"))
            utils::Sleep(100);
        return false;
    }
    // The signal's creation time becomes the new threshold, so the same signal is not handed back
    // on the next wait.
    lastSignalTime = signal->getCreatedTime();
    return true;
}

// Until told to stop, posts an empty message on the named output for each
// message that arrives.
int8_t AnswerEachMessage(MyrAPI* api, const char* post) {
    if (!api)
        return 0;
    api->logPrint(1, "Started running...");
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        // The content of each arrival is ignored; every message that arrives within a 100 ms wait
        // gets one empty message on the named output.
        if (api->waitForNewMessage(100, trigger))
            api->postOutputMessage(post, new DataMessage());
    }
    return 0;
}

}  // namespace

// Handles at most one message per call, without waiting, and returns when none is ready.
int8_t Internal_Simple(MyrAPI* api) {
    if (!api || !api->shouldContinue())
        return 0;
    // Logging of successful posts needs the Print parameter to be exactly "yes".
    bool print = api->getParameterString("Print") == "yes";
    const char* trigger = nullptr;
    DataMessage* msg = api->waitForNewMessage(0, trigger);
    if (!msg)
        return 0;
    // A copy of the input is posted with no post name, and the returned value is logged as a count
    // of posts. A negative value is logged as its code.
    int32_t result = api->postOutputMessage(nullptr, new DataMessage(*msg));
    if (result >= 2) {
        if (print)
            api->logPrint(1, "Posted %d output messages", result);
    } else if (result == 1) {
        if (print)
            api->logPrint(1, "Posted one output message");
    } else if (result == 0) {
        api->logPrint(1, "Posted no messages");
    } else {
        api->logPrint(1, "Posted no messages (%d)", result);
    }
    return 0;
}

int8_t Internal_Ping(MyrAPI* api) {
    if (!api)
        return 0;
    api->logPrint(1, "Started running (internal)...");
    int64_t cycles = ParamIfPresent(api, "Cycles", 10);
    int64_t count = ParamIfPresent(api, "Count", 10000);
    int64_t modules = ParamIfPresent(api, "Modules", 2);
    // The counts are divisors: a value that is not positive keeps its default.
    if (cycles <= 0)
        cycles = 10;
    if (count <= 0)
        count = 10000;
    if (modules <= 0)
        modules = 2;
    // With the defaults, total is 10 × 10000 = 100000 balls. Every 10000th ball closes one
    // measuring round, and the 100000th ends the test.
    uint64_t total = (uint64_t)cycles * (uint64_t)count;
    uint64_t counter = 0;
    uint64_t ageSum = 0;
    uint64_t startTime = GetTimeNow();
    bool printFlag = false;
    double lastAverage = 0;

    // The average age is the summed age of the round divided by count. The time per message is
    // compared with lastAverage, and lastAverage 0 means there is no earlier round to compare
    // with.
    auto report = [&](double current) {
        double age = (double)ageSum / (double)count;
        if (lastAverage == 0)
            api->logPrint(1, "Got msg %llu, avg msg time: %.1fus, avg msg age: %.1fus...",
                          (unsigned long long)counter, current, age);
        else if (lastAverage > current)
            api->logPrint(1,
                          "Got msg %llu, avg msg time: %.1fus, avg msg age: %.1fus (%.1fus "
                          "faster)...",
                          (unsigned long long)counter, current, age, lastAverage - current);
        else
            api->logPrint(1,
                          "Got msg %llu, avg msg time: %.1fus, avg msg age: %.1fus (%.1fus "
                          "slower)...",
                          (unsigned long long)counter, current, age, current - lastAverage);
    };

    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        DataMessage* input = api->waitForNewMessage(100, trigger);
        if (!input)
            continue;
        // A Ball is posted at the end of the pass unless pending has been cleared or handed to
        // another post.
        DataMessage* pending = new DataMessage();
        // A start message resets the counters and still posts a Ball, which begins the rally.
        if (NameIs(trigger, "Ready") || NameIs(trigger, "Start")) {
            api->logPrint(1, "Starting %u cycles test...", (uint32_t)cycles);
            startTime = GetTimeNow();
            printFlag = true;
            ageSum = 0;
            counter = 0;
        } else if (NameIs(trigger, "Ball")) {
            // A negative age is counted as 0 so the unsigned sum cannot wrap around.
            int64_t age = GetTimeAge(input->getCreatedTime());
            ageSum += (uint64_t)(age > 0 ? age : 0);
            bool first = counter == 0;
            counter++;
            if (first) {
                startTime = GetTimeNow();
            } else if (counter % total == 0) {
                // The elapsed time is shared among modules × count messages: 2,000,000 µs over 2 ×
                // 10000 gives 100 µs per message.
                double current = (double)(GetTimeNow() - startTime) / (double)(modules * count);
                report(current);
                api->postOutputMessage("Done", pending);
                pending = nullptr;
            } else if (counter % (uint64_t)count == 0) {
                double current = (double)(GetTimeNow() - startTime) / (double)(modules * count);
                if (printFlag)
                    report(current);
                lastAverage = current;
                ageSum = 0;
                startTime = GetTimeNow();
            }
        } else {
            // Messages of any other trigger are logged by type and are not answered with a Ball.
            api->logPrint(1, "Got other message type '%s'...",
                          api->typeToText(input->getType()).c_str());
            delete pending;
            pending = nullptr;
        }
        if (pending)
            api->postOutputMessage("Ball", pending);
    }
    return 0;
}

int8_t Internal_Pong(MyrAPI* api) {
    return AnswerEachMessage(api, "Ball");
}

int8_t Internal_Shutdown(MyrAPI* api) {
    return AnswerEachMessage(api, "Done");
}

int8_t Internal_Print(MyrAPI* api) {
    if (!api)
        return 0;
    api->logPrint(1, "Started running...");
    uint32_t count = 0;
    uint64_t previous = 0;
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        DataMessage* input = api->waitForNewMessage(100, trigger);
        if (!input)
            continue;
        // Each arrival gets one log line. The line shows a context change if the message carries
        // one, otherwise the message type, with the user entries only when there are any.
        std::string user = input->getUserEntriesAsString();
        std::string context = api->contextToText(api->getCurrentTriggerContext());
        std::string sender = api->getOtherModuleName(input->getFrom());
        const char* name = trigger ? trigger : "";
        bool hasPrevious = previous != 0;
        std::string dif;
        if (hasPrevious) {
            int64_t age = GetTimeAge(previous);
            // dif is the time since the previous message was created. The first message has no
            // previous time, so its line has no difference.
            dif = PrintTimeDifString((uint64_t)(age > 0 ? age : 0), true, true);
        }
        MyrContext change = input->getContextChange();
        if (change != NOCONTEXT) {
            std::string newContext = api->contextToText(change);
            if (hasPrevious)
                api->logPrint(1, "Trigger '%s' new context '%s' from '%s' context '%s' [%u] (%s):\n%s",
                              name, newContext.c_str(), sender.c_str(), context.c_str(), count,
                              dif.c_str(), user.c_str());
            else
                api->logPrint(1, "Trigger '%s' new context '%s' from '%s' context '%s' [%u]:\n%s\n",
                              name, newContext.c_str(), sender.c_str(), context.c_str(), count,
                              user.c_str());
        } else {
            std::string type = api->typeToText(input->getType());
            if (user.empty()) {
                if (hasPrevious)
                    api->logPrint(1, "Trigger '%s' type '%s' from '%s' context '%s' [%u] (%s)", name,
                                  type.c_str(), sender.c_str(), context.c_str(), count, dif.c_str());
                else
                    api->logPrint(1, "Trigger '%s' type '%s' from '%s' context '%s' [%u]", name,
                                  type.c_str(), sender.c_str(), context.c_str(), count);
            } else {
                if (hasPrevious)
                    api->logPrint(1, "Trigger '%s' type '%s' from '%s' context '%s' [%u] (%s):\n%s",
                                  name, type.c_str(), sender.c_str(), context.c_str(), count,
                                  dif.c_str(), user.c_str());
                else
                    api->logPrint(1, "Trigger '%s' type '%s' from '%s' context '%s' [%u]:\n%s\n",
                                  name, type.c_str(), sender.c_str(), context.c_str(), count,
                                  user.c_str());
            }
        }
        previous = input->getCreatedTime();
        // An empty message is posted only when the current trigger has post names.
        if (!api->getCurrentPostNames().empty())
            api->postOutputMessage(nullptr, new DataMessage());
        count++;
    }
    return 0;
}

int8_t Internal_Time(MyrAPI* api) {
    if (!api)
        return 0;
    uint32_t errors = 0;
    // volatile keeps the square-root loop from being optimized away, so each timed round really
    // does the work.
    volatile double sum = 0;
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        if (api->waitForNewMessage(100, trigger))
            api->postOutputMessage(nullptr, new DataMessage());
        // Each pass times 9 rounds of 1000 square roots. A round that measures negative or above
        // 50 time units adds to the error count and is logged.
        for (int round = 0; round < 9; round++) {
            uint64_t before = GetTimeNow();
            for (int m = 0; m < 1000; m++)
                sum = sum + std::sqrt((double)m * (double)m + 1.0);
            uint64_t after = GetTimeNow();
            int64_t dif = (int64_t)(after - before);
            if (dif < 0 || dif > 50) {
                errors++;
                api->logPrint(1, "[%u] Timing error - %lld", errors, (long long)dif);
            }
        }
    }
    return 0;
}

int8_t Internal_SignalPing(MyrAPI* api) {
    if (!api)
        return 0;
    api->logPrint(1, "Started running...");
    int64_t steps = ParamIfPresent(api, "Cycles", 10);
    // The threshold starts 1,000,000 time units before now, so an Input signal created within that
    // window counts as new.
    uint64_t lastSignalTime = GetTimeNow() - 1000000;
    double totalTime = 0;
    uint32_t signalCount = 0;
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        // Messages are checked without waiting. A Start message emits the first Output signal, and
        // all other messages are skipped.
        DataMessage* input = api->waitForNewMessage(0, trigger);
        if (input) {
            if (NameIs(trigger, "Start")) {
                api->logPrint(1, "Emitting signal [%u]...", signalCount);
                api->emitSignal("Output");
                utils::Sleep(10);
            }
            continue;
        }
        if (!NextInputSignal(api, lastSignalTime))
            continue;
        // The age of the received signal is added as its round-trip time, and the average is
        // logged every 10 signals.
        totalTime += (double)GetTimeAge(lastSignalTime);
        signalCount++;
        if (signalCount % 10 == 0)
            api->logPrint(1, "Got signal, average %.3fus [%u]...", totalTime / signalCount,
                          signalCount);
        utils::Sleep(10);
        // With Cycles 10, the signals counted 1 to 9 are answered with an Output signal. The 10th
        // and any later ones post a message instead.
        if ((int64_t)signalCount < steps)
            api->emitSignal("Output");
        else
            api->postOutputMessage(nullptr, new DataMessage());
    }
    return 0;
}

int8_t Internal_SignalPong(MyrAPI* api) {
    if (!api)
        return 0;
    api->logPrint(1, "Started running...");
    // Waits 100 ms once before the first pass.
    utils::Sleep(100);
    uint64_t lastSignalTime = GetTimeNow() - 1000000;
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        // Messages are taken without waiting and ignored, so the pass goes back to the loop while
        // messages are queued.
        if (api->waitForNewMessage(0, trigger))
            continue;
        if (!NextInputSignal(api, lastSignalTime))
            continue;
        api->emitSignal("Output");
    }
    return 0;
}

namespace {

// Logs the result and then deletes and clears the list, so the same list can be used for the next
// retrieve.
void LogRetrieve(MyrAPI* api, const char* name, uint8_t result, std::list<DataMessage*>& list) {
    if (result == QUERY_SUCCESS)
        api->logPrint(1, "Successfully retrieved %u messages...", (uint32_t)list.size());
    else if (result == QUERY_TIMEOUT)
        api->logPrint(1, "Retrieve '%s' timed out...", name);
    else
        api->logPrint(1, "Retrieve '%s' failed (%u)...", name, (uint32_t)result);
    for (DataMessage* m : list)
        delete m;
    list.clear();
}

// One catalogue call of the retrieve test; the three texts are the log
// lines for success (with the byte count), time-out and failure (with the
// result code).
void CatalogStep(MyrAPI* api, const char* name, const char* operation, const std::string& data,
                 const char* success, const char* timeout, const char* failure) {
    char* result = nullptr;
    uint32_t resultSize = 0;
    // Reads pass null data with size 0. Writes pass the text as data under the same catalogue
    // name.
    uint8_t rc = api->queryCatalog(&result, resultSize, name, "test", operation,
                                   data.empty() ? nullptr : data.c_str(), (uint32_t)data.size(),
                                   5000);
    // A write logs the number of bytes it sent; a read logs the size of the reply data.
    uint32_t bytes = data.empty() ? resultSize : (uint32_t)data.size();
    if (rc == QUERY_SUCCESS)
        api->logPrint(1, success, bytes);
    else if (rc == QUERY_TIMEOUT)
        api->logPrint(1, "%s", timeout);
    else
        api->logPrint(1, failure, (uint32_t)rc);
    delete[] result;
}

}  // namespace

int8_t Internal_RetrieveTest(MyrAPI* api) {
    if (!api)
        return 0;
    int64_t steps = ParamIfPresent(api, "Cycles", 10);
    api->logPrint(1, "Started running, %u steps...", (uint32_t)steps);
    uint64_t roundStart = GetTimeNow();
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        DataMessage* input = api->waitForNewMessage(100, trigger);
        if (input && (NameIs(trigger, "Ready") || NameIs(trigger, "Start"))) {
            api->logPrint(1, "Got start message type '%s'...",
                          api->typeToText(input->getType()).c_str());
            for (int64_t i = 0; i < 10; i++) {
                DataMessage* ball = new DataMessage();
                ball->setInt("count", i);
                api->postOutputMessage("Ball", ball);
            }
            roundStart = GetTimeNow();
        }
        // The retrieve steps run only after more than 1000 ms have passed since the last start
        // message, or since the cranks started.
        if (GetTimeAgeMS(roundStart) <= 1000)
            continue;
        for (int64_t i = 0; i < steps && api->shouldContinue(); i++) {
            std::list<DataMessage*> list;
            uint8_t rc = api->retrieve(list, "r1", 0, 0, 5000);
            LogRetrieve(api, "r1", rc, list);
            // Integer range 2 to 8, at most 4 messages, and the record's own age limit.
            rc = api->retrieveIntegerParam(list, "r2", 2, 8, 4, 0, 5000);
            LogRetrieve(api, "r2", rc, list);
            utils::Sleep(100);
            rc = api->retrieveIntegerParam(list, "r3", 0, 100, 100, 0, 5000);
            LogRetrieve(api, "r3", rc, list);

            CatalogStep(api, "MyFiles", "read", "",
                        "Successfully retrieved %u bytes from file catalog...",
                        "Retrieve 'read' timed out for file catalog...",
                        "Retrieve 'read' failed (%u) for file catalog...");
            CatalogStep(api, "MyFiles", "write", utils::StringFormat("Hello1 World"),
                        "Successfully wrote %u bytes to file catalog...",
                        "Retrieve 'write' timed out for file catalog...",
                        "Retrieve 'write' failed (%u) for file catalog...");
            CatalogStep(api, "MyData", "read", "",
                        "Successfully read %u bytes from data catalog...",
                        "Retrieve 'read' timed out from data catalog...",
                        "Retrieve 'read' failed (%u) from data catalog, ok if starting with a "
                        "fresh catalog ...");
            CatalogStep(api, "MyData", "write", utils::StringFormat("Hello2 World"),
                        "Successfully wrote %u bytes to data catalog...",
                        "Retrieve 'write' timed out to data catalog...",
                        "Retrieve 'write' failed to data catalog (%u)...");
            CatalogStep(api, "MyData", "read", "",
                        "Successfully read %u bytes from data catalog...",
                        "Retrieve 'read' timed out from data catalog...",
                        "Retrieve 'read' failed (%u) from data catalog...");
        }
        api->postOutputMessage("Done", new DataMessage());
        // With roundStart at 0, its age is over 1000 ms on the next pass, so the steps run again
        // at once unless a start message resets the timer.
        roundStart = 0;
    }
    return 0;
}

int8_t Internal_QueryTest(MyrAPI* api) {
    if (!api)
        return 0;
    uint64_t lastActivity = GetTimeNow();
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        if (api->waitForNewMessage(100, trigger))
            lastActivity = GetTimeNow();
        // A catalogue query is sent only after 1000 ms with no incoming message, and lastActivity
        // is reset after each query, so queries come at most about once a second.
        if (GetTimeAgeMS(lastActivity) <= 1000)
            continue;
        DataMessage* msg = new DataMessage();
        // The message carries only tag 10; the "Test" record supplies the catalogue entries and
        // the address.
        msg->setTag(10);
        DataMessage* reply = nullptr;
        uint8_t rc = api->queryCatalog(&reply, "Test", msg, 5000);
        if (rc == QUERY_SUCCESS) {
            if (reply)
                api->logPrint(1, "Successfully retrieved reply msg from catalog...");
            else
                api->logPrint(1, "Successfully got reply from catalog...");
        } else if (rc == QUERY_TIMEOUT) {
            api->logPrint(1, "Query timed out for catalog...");
        } else {
            api->logPrint(1, "Query failed (%u) for catalog...", (uint32_t)rc);
        }
        delete reply;
        lastActivity = GetTimeNow();
    }
    return 0;
}

int8_t Internal_StatsLog(MyrAPI* api) {
    if (!api)
        return 0;
    api->logPrint(1, "Started running...");
    bool replace = api->getParameterAsBool("Replace");
    bool rotate = api->getParameterAsBool("Rotate");
    std::string file = api->getParameterString("OutputFile");
    if (file.empty())
        file = PrintDateStringSortableDelimiter(GetTimeNow(), "", true) + ".stats";
    if (utils::DoesAFileExist(file.c_str())) {
        // Rotate wins over Replace. The existing file is moved to the first free name file.1,
        // file.2 and so on, and the loop stops if n wraps around to 0.
        if (rotate) {
            for (uint32_t n = 1; n != 0; n++) {
                std::string aside = utils::StringFormat("%s.%u", file.c_str(), n);
                if (!utils::DoesAFileExist(aside.c_str())) {
                    utils::MoveAFile(file.c_str(), aside.c_str(), true);
                    break;
                }
            }
        } else if (replace) {
            utils::DeleteAFile(file.c_str(), true);
        }
    }
    std::string buffer;
    uint32_t passes = 0;
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        DataMessage* input = api->waitForNewMessage(100, trigger);
        if (input) {
            uint64_t recv = input->getRecvTime();
            // One CSV line per message: trigger name, receive time as text and as a number, time
            // from creation to receipt, time from sending to receipt, then cycle CPU, cycle wall,
            // chain CPU and chain wall times.
            buffer += utils::StringFormat(
                "%s,%s,%llu,%llu,%llu,%u,%u,%u,%u\n", trigger ? trigger : "",
                PrintTimeSortableMicrosecString(recv, true).c_str(), (unsigned long long)recv,
                (unsigned long long)(recv - input->getCreatedTime()),
                (unsigned long long)(recv - input->getSendTime()), input->getCycleCPUTime(),
                input->getCycleWallTime(), input->getChainCPUTime(), input->getChainWallTime());
        }
        // The buffer is appended to the file every 21 passes. Each pass waits at most 100 ms, so
        // with no traffic a flush comes about every 2.1 s.
        if (++passes >= 21) {
            if (!buffer.empty())
                utils::AppendToAFile(file.c_str(), buffer.data(), (uint32_t)buffer.size(), false);
            buffer.clear();
            passes = 0;
        }
    }
    return 0;
}

int8_t Internal_BitmapPoster(MyrAPI* api) {
    if (!api)
        return 0;
    api->logPrint(1, "Started running...");
    bool rotate = api->getParameterAsBool("Rotate");
    std::string sourceDir = api->getParameterString("SourceDir");
    int64_t interval = api->getParameterInt("Interval");
    // One Interval parameter sets both periods. When it is 0, files are posted every 1000 ms and
    // the directory is rescanned every 10000 ms.
    int64_t postInterval = interval != 0 ? interval : 1000;
    int64_t rescanInterval = interval != 0 ? interval : 10000;
    uint32_t fileCount = 0;
    std::vector<std::string> files = ListBitmapFiles(sourceDir, fileCount);
    uint32_t postCount = 0;
    size_t position = 0;
    uint64_t lastPost = GetTimeNow();
    uint64_t lastRescan = lastPost;
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        api->waitForNewMessage(100, trigger);
        // At most one file is posted per interval, and only while the position is inside the list.
        if (position < files.size() && GetTimeAgeMS(lastPost) > postInterval) {
            const std::string& name = files[position];
            if (utils::DoesAFileExist(name.c_str())) {
                Bitmap* bitmap = new Bitmap(name.c_str());
                // A width of 0 is taken to mean the file could not be read as a bitmap, and the
                // file is skipped with a log line.
                if (bitmap->width == 0) {
                    api->logPrint(1, "File '%s' isn't a valid BMP file", name.c_str());
                } else {
                    DataMessage* msg = new DataMessage();
                    msg->setSerial(postCount++);
                    msg->setData("VideoDataFrame", bitmap->data, bitmap->size);
                    msg->setInt("Width", bitmap->width);
                    msg->setInt("Height", bitmap->height);
                    msg->setString("Filename", name.c_str());
                    api->postOutputMessage("Image", msg);
                }
                delete bitmap;
            } else {
                api->logPrint(1, "File '%s' doesn't exist", name.c_str());
            }
            position++;
            // With Rotate the position wraps to the first file. Without it, posting stops at the
            // end of the list until a rescan finds a different count.
            if (position >= files.size() && rotate)
                position = 0;
            lastPost = GetTimeNow();
        }
        if (GetTimeAgeMS(lastRescan) > rescanInterval) {
            uint32_t newCount = 0;
            std::vector<std::string> newFiles = ListBitmapFiles(sourceDir, newCount);
            // Only the reported file counts are compared, so a change that keeps the same number
            // of files keeps the old list and position.
            if (newCount != fileCount) {
                api->logPrint(1,
                              "File changes detected in '%s', updating list of files and "
                              "starting over",
                              sourceDir.c_str());
                files.swap(newFiles);
                fileCount = newCount;
                position = 0;
            }
            lastRescan = GetTimeNow();
        }
    }
    return 0;
}

int8_t Internal_MessageToggler(MyrAPI* api) {
    if (!api)
        return 0;
    std::string overrideState = api->getParameterString("OverrideState");
    std::string defaultState = api->getParameterString("DefaultState");
    // Without a DefaultState parameter, the override state is also the starting state.
    if (defaultState.empty())
        defaultState = overrideState;
    std::string switchKey = api->getParameterString("SwitchKey");
    if (switchKey.empty()) {
        api->logPrint(1, "No SwitchKey parameter provided, cannot proceed without it");
        // The crank stops at once with -1, because every routing name depends on the switch key.
        return -1;
    }
    std::string state = defaultState;
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        DataMessage* input = api->waitForNewMessage(100, trigger);
        if (!input)
            continue;
        // Ready posts an empty message on the default state's post, or on "NoState" when there is
        // no default, in each case only if that post exists.
        if (NameIs(trigger, "Ready")) {
            if (!defaultState.empty()) {
                if (api->hasCurrentPostName(defaultState.c_str()))
                    api->postOutputMessage(defaultState.c_str(), new DataMessage());
            } else if (api->hasCurrentPostName("NoState")) {
                api->postOutputMessage("NoState", new DataMessage());
            }
        } else if (NameIs(trigger, "SwitchMessage")) {
            // A switch message without the key is ignored. An empty value clears the state and
            // forwards a copy on "NoState".
            const char* value = input->getString(switchKey.c_str());
            if (!value)
                continue;
            if (*value == 0) {
                state.clear();
                if (api->hasCurrentPostName("NoState"))
                    api->postOutputMessage("NoState", new DataMessage(*input));
            } else if (strcasecmp(value, state.c_str()) != 0) {
                state = value;
                if (api->hasCurrentPostName(state.c_str()))
                    api->postOutputMessage(state.c_str(), new DataMessage(*input));
            }
        } else {
            const char* name = trigger ? trigger : "";
            // Other triggers are routed to "<trigger>_<state>": trigger "Video" in state "On" goes
            // to "Video_On". If that post is missing and an override state is set,
            // "<trigger>_<override>" is tried next.
            std::string postName = utils::StringFormat("%s_%s", name, state.c_str());
            if (api->hasCurrentPostName(postName.c_str())) {
                api->postOutputMessage(postName.c_str(), new DataMessage(*input));
            } else if (!overrideState.empty()) {
                if (!state.empty())
                    api->logPrint(1,
                                  "No post (%s) found for current state '%s', using override "
                                  "state instead (%s)",
                                  postName.c_str(), state.c_str(), overrideState.c_str());
                else
                    api->logPrint(1,
                                  "No post (%s) found for current empty state, using override "
                                  "state instead (%s)",
                                  postName.c_str(), overrideState.c_str());
                postName = utils::StringFormat("%s_%s", name, overrideState.c_str());
                if (api->hasCurrentPostName(postName.c_str()))
                    api->postOutputMessage(postName.c_str(), new DataMessage(*input));
                else
                    api->logPrint(1, "No post (%s) found for override state '%s'", postName.c_str(),
                                  overrideState.c_str());
            } else if (!state.empty()) {
                api->logPrint(1, "No post (%s) found for current state '%s'", postName.c_str(),
                              state.c_str());
            } else {
                api->logPrint(1, "No post (%s) found for current empty state", postName.c_str());
            }
        }
    }
    return 0;
}

int8_t Internal_MessageTypeConverter(MyrAPI* api) {
    if (!api || !api->shouldContinue())
        return 0;
    const char* trigger = nullptr;
    DataMessage* input = api->waitForNewMessage(0, trigger);
    // Handles one message per call. A copy is posted only on a post named like the trigger, so
    // triggers without such a post are dropped.
    if (input && trigger && *trigger && api->hasCurrentPostName(trigger))
        api->postOutputMessage(trigger, new DataMessage(*input));
    return 0;
}

}  // namespace tevaku
