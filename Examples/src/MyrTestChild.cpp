// MyrTestChild: a component process for outside test drivers.
//
//   MyrTestChild port=10000 space=Ext1 mode=run|noconnect|crashafter|hang ms=2000 readyfile=F
//
// Connects to the node of the port as an ad hoc space, registers those of
// its four test cranks that the node's crank map knows, starts the pool,
// writes the ready file and then behaves as the mode asks.  Every console
// line begins with "T14CHILD".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

using namespace tevaku;

namespace {

// First argument of the form key=value wins; keys are case-sensitive.
const char* ArgValue(int argc, char** argv, const char* key) {
    size_t n = std::strlen(key);
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], key, n) == 0 && argv[i][n] == '=')
            return argv[i] + n + 1;
    return nullptr;
}

// Items keep their bytes from 0x80 up: only ASCII blanks are trimmed.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> pieces = utils::TextListSplit(text.c_str(), ",", true, false);
    for (std::string& piece : pieces)
        piece = utils::TextTrimAscii(piece.c_str());
    return pieces;
}

void AppendLine(const std::string& file, const std::string& line) {
    if (!file.empty())
        utils::AppendToAFile(file.c_str(), line.c_str(), static_cast<uint32_t>(line.size()), false);
}

int8_t TGDriver(MyrAPI* api) {
    api->logPrint(1, "TGDriver started");
    // A wait that yields no message ends the crank instead of waiting again, so the driver only
    // keeps running while triggers keep arriving.
    while (api->shouldContinue()) {
        DataMessage* msg = api->waitForNewMessage(100);
        if (!msg)
            break;
        // Parameters are read again for each triggering message, so a change between triggers
        // takes effect on the next run.
        std::string steps = api->getParameterString("Steps");
        int64_t delay = 0;
        // A missing StepDelayMS leaves the delay at 0, so posts go out back to back.
        if (!api->getParameter("StepDelayMS", delay))
            delay = 0;
        std::vector<std::string> pieces = SplitList(steps);
        api->logPrint(1, "Started running, %u steps...", static_cast<unsigned>(pieces.size()));
        for (const std::string& piece : pieces) {
            std::string name = piece;
            int64_t count = 1;
            // Each piece is either a bare post name or name=count; for example "A=3,B" posts A
            // three times and then B once.
            size_t eq = piece.find('=');
            if (eq != std::string::npos) {
                name = piece.substr(0, eq);
                count = utils::Ascii2Int64(piece.c_str() + eq + 1, 0, 0);
                // A count that parses to zero or less falls back to one post, so "A=0" still posts
                // A once.
                if (count <= 0)
                    count = 1;
            }
            for (int64_t i = 0; i < count; i++) {
                // Posts carry no payload; the piece's name alone picks the output post.
                api->postOutputMessage(name.c_str(), nullptr);
                // The delay follows every post, including the last one of the last step.
                if (delay > 0)
                    utils::Sleep(static_cast<uint32_t>(delay));
            }
        }
    }
    return 0;
}

int8_t TGSink(MyrAPI* api) {
    api->logPrint(1, "TGSink started");
    std::string resultFile = api->getParameterString("ResultFile");
    while (api->shouldContinue()) {
        std::string group;
        // The members come back in a std::map keyed by member name, so the joined list below is
        // always in sorted name order.
        std::map<std::string, DataMessage*> members = api->waitForNewMessageGroup(100, group);
        if (members.empty()) {
            // An empty result ends the crank only when the input queue is also empty; while
            // messages are still queued it waits again.
            if (api->getInputQueueSize() == 0)
                break;
            continue;
        }
        std::string list;
        for (const auto& m : members) {
            if (!list.empty())
                list += ",";
            list += m.first;
        }
        int count = static_cast<int>(members.size());
        api->logPrint(1, "TGSink '%s' recorded join '%s' with %d members", group.c_str(),
                      list.c_str(), count);
        // One line per group, such as "G1|2|a,b" for group G1 with members a and b.
        AppendLine(resultFile, utils::StringFormat("%s|%d|%s\n", group.c_str(), count, list.c_str()));
    }
    return 0;
}

int8_t FiltDriver(MyrAPI* api) {
    api->logPrint(1, "FiltDriver started");
    while (api->shouldContinue()) {
        DataMessage* msg = api->waitForNewMessage(100);
        if (!msg)
            break;
        // Every value is posted on every post name: Values "x,y" with PostNames "P,Q" gives four
        // posts in the order x/P, x/Q, y/P, y/Q.
        std::vector<std::string> values = SplitList(api->getParameterString("Values"));
        std::vector<std::string> posts = SplitList(api->getParameterString("PostNames"));
        std::string debugFile = api->getParameterString("DebugFile");
        api->logPrint(1, "FiltDriver posting %u values on %u posts...",
                      static_cast<unsigned>(values.size()), static_cast<unsigned>(posts.size()));
        for (const std::string& value : values) {
            for (const std::string& post : posts) {
                // A fresh message is built for each post, with the value in field "k".
                DataMessage* out = new DataMessage();
                out->setString("k", value.c_str());
                int32_t rc = api->postOutputMessage(post.c_str(), out);
                if (!debugFile.empty()) {
                    // The debug file is read whole and written back whole for each post, adding
                    // one POST|post|value|rc line, so the cost grows with the file's size.
                    std::string text = utils::ReadAFileString(debugFile);
                    text += utils::StringFormat("POST|%s|%s|%d\n", post.c_str(), value.c_str(),
                                                static_cast<int>(rc));
                    utils::WriteAFile(debugFile.c_str(), text.c_str(),
                                      static_cast<uint32_t>(text.size()), false);
                }
            }
        }
    }
    return 0;
}

int8_t FiltSink(MyrAPI* api) {
    api->logPrint(1, "FiltSink started");
    std::string resultFile = api->getParameterString("ResultFile");
    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        DataMessage* msg = api->waitForNewMessage(100, trigger);
        if (!msg)
            break;
        // The trigger name may stay null after the wait; it is then logged and recorded as an
        // empty name.
        std::string name = trigger ? trigger : "";
        std::string k = msg->getAsString("k");
        api->logPrint(1, "FiltSink fired trigger '%s' k='%s'", name.c_str(), k.c_str());
        std::string kind = msg->getAsString("kind");
        // A non-empty "kind" field selects the long line name|k|kind|pct|serial|bakeid; without it
        // the line is just name|k.
        if (!kind.empty())
            AppendLine(resultFile,
                       utils::StringFormat("%s|%s|%s|%s|%llu|%s\n", name.c_str(), k.c_str(),
                                           kind.c_str(), msg->getAsString("pct").c_str(),
                                           static_cast<unsigned long long>(msg->getSerial()),
                                           msg->getAsString("bakeid").c_str()));
        else
            AppendLine(resultFile, utils::StringFormat("%s|%s\n", name.c_str(), k.c_str()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* portArg = ArgValue(argc, argv, "port");
    const char* spaceArg = ArgValue(argc, argv, "space");
    const char* modeArg = ArgValue(argc, argv, "mode");
    const char* msArg = ArgValue(argc, argv, "ms");
    // Defaults are port 10000, space Ext1, mode run and ms 2000; atoi gives 0 for non-numeric
    // text, and a port above 65535 wraps in the uint16_t cast, so 65537 becomes 1.
    uint16_t port = static_cast<uint16_t>(portArg ? std::atoi(portArg) : 10000);
    std::string space = spaceArg ? spaceArg : "Ext1";
    std::string mode = modeArg ? modeArg : "run";
    int ms = msArg ? std::atoi(msArg) : 2000;
    std::string cwd = utils::GetCurrentDir();
    const char* var = std::getenv("T14_VAR");

    // This line is printed in every mode, before any connection, so a driver sees the process ran
    // along with its cwd, T14_VAR and pid.
    std::printf("T14CHILD started space=%s port=%u mode=%s cwd=%s T14_VAR=%s pid=%u\n",
                space.c_str(), static_cast<unsigned>(port), mode.c_str(), cwd.c_str(),
                var ? var : "(unset)", static_cast<unsigned>(getpid()));
    std::fflush(stdout);
    // A separate stderr line lets a driver check that the child's stderr is captured as well as
    // its stdout.
    std::fprintf(stderr, "T14CHILD stderr-check space=%s\n", space.c_str());
    std::fflush(stderr);

    // noconnect never connects and never returns; the driver has to kill the process.
    if (mode == "noconnect") {
        for (;;)
            utils::Sleep(500);
    }

    MyrSpace* mySpace = new MyrSpace(space.c_str(), true, 0, false);
    uint64_t startTime = GetTimeNow();
    // Connection is retried every 250 ms; once more than 30000 ms have passed the process exits
    // with code 2.
    while (!mySpace->connect(port, false, nullptr)) {
        std::printf("T14CHILD waiting to connect to %u...\n", static_cast<unsigned>(port));
        std::fflush(stdout);
        utils::Sleep(250);
        if (GetTimeAgeMS(startTime) > 30000) {
            std::printf("T14CHILD giving up connecting\n");
            std::fflush(stdout);
            std::exit(2);
        }
    }

    // Each crank keeps its own registered flag, so a successful registration is not attempted
    // again on later rounds.
    struct Crank {
        const char* name;
        CrankFunction function;
        bool registered;
    } cranks[] = {{"TGDriver", TGDriver, false},
                  {"TGSink", TGSink, false},
                  {"FiltDriver", FiltDriver, false},
                  {"FiltSink", FiltSink, false}};
    uint64_t connectedTime = GetTimeNow();
    // Registration is retried for up to 5000 ms and stops early once either the TG pair or the
    // Filt pair is registered; cranks still unregistered after that are left out and start goes
    // ahead anyway.
    while (GetTimeAgeMS(connectedTime) <= 5000) {
        for (Crank& c : cranks)
            if (!c.registered)
                c.registered = mySpace->registerCrankCallback(c.name, c.function);
        if ((cranks[0].registered && cranks[1].registered) ||
            (cranks[2].registered && cranks[3].registered))
            break;
        utils::Sleep(50);
    }

    // A failed start exits with code 2, the same code as a connect timeout.
    if (!mySpace->start(5)) {
        std::printf("T14CHILD could not start space\n");
        std::fflush(stdout);
        std::exit(2);
    }

    const char* readyFile = ArgValue(argc, argv, "readyfile");
    // The ready file is written only after start succeeded, so its presence tells a driver the
    // pool is running; "READY\n" is the 6 bytes written.
    if (readyFile && *readyFile)
        utils::WriteAFile(readyFile, "READY\n", 6, false);
    std::printf("T14CHILD connected space=%s\n", space.c_str());
    std::fflush(stdout);

    if (mode == "crashafter") {
        // A negative ms is clamped to 0, so the crash follows at once.
        utils::Sleep(static_cast<uint32_t>(ms > 0 ? ms : 0));
        std::printf("T14CHILD crashing now (exit 3)\n");
        std::fflush(stdout);
        // _exit skips stdio flushing and exit handlers, which is why stdout is flushed by hand
        // just before it.
        _exit(3);
    }
    if (mode == "hang") {
        // hang shuts the space down but keeps the process alive and silent.
        mySpace->shutdown();
        for (;;)
            utils::Sleep(1000);
    }
    // run mode prints a numbered alive line about once a second until the process is killed.
    for (int n = 1;; n++) {
        utils::Sleep(1000);
        std::printf("T14CHILD alive %d\n", n);
        std::fflush(stdout);
    }
}
