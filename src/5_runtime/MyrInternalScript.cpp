// The message script crank: plays the tracks of its setup text, timed posts
// at set times after a track starts and triggered posts one per input.
#include <strings.h>

#include <list>
#include <map>
#include <string>

#include <zulta/DataMessage.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrInternal.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// Builds a new DataMessage from the post's entries. An INT entry is stored as a 64-bit integer
// parsed from its text, a FLOAT entry as a double, and any other type as the text itself.
DataMessage* MakeScriptedMessage(const TrackPlayerMessage& post) {
    DataMessage* msg = new DataMessage();
    for (const auto& kv : post.entryMap) {
        const TrackPlayerMessageEntry& e = kv.second;
        // An entry with an empty key or an empty value is left out of the message.
        if (e.key.empty() || e.value.empty())
            continue;
        switch (e.entryType) {
        case TrackPlayerMessageEntry::INT:
            msg->setInt(e.key.c_str(), utils::Ascii2Int64(e.value.c_str(), 0, 0));
            break;
        case TrackPlayerMessageEntry::FLOAT:
            msg->setFloat(e.key.c_str(), utils::Ascii2Float64(e.value.c_str(), 0, 0));
            break;
        default:
            msg->setString(e.key.c_str(), e.value.c_str());
            break;
        }
    }
    return msg;
}

// Sends a bare message whose only field is "Track", holding the track name, to the output named by
// mark. The loop passes "TrackStart" or "TrackEnd" as mark.
void PostTrackMark(MyrAPI* api, const char* mark, const std::string& track) {
    DataMessage* msg = new DataMessage();
    msg->setString("Track", track.c_str());
    api->postOutputMessage(mark, msg);
}

// A SIGNAL post goes out through emitSignal under its name. Any other post goes to the output
// named by the post, and an empty name is passed as nullptr.
void FirePost(MyrAPI* api, const TrackPlayerMessage& post) {
    DataMessage* msg = MakeScriptedMessage(post);
    if (post.postType == TrackPlayerMessage::SIGNAL)
        api->emitSignal(post.postName.c_str(), msg);
    else
        api->postOutputMessage(post.postName.empty() ? nullptr : post.postName.c_str(), msg);
}

// Re-arms every time post to fire timeMS after now. nextTime counts 1000 units per millisecond, so
// timeMS 2000 gives now + 2000000. Posts with timeMS 0 keep their nextTime.
void RestartTimes(std::list<TrackPlayerMessage>& posts) {
    uint64_t now = GetTimeNow();
    for (TrackPlayerMessage& p : posts)
        if (p.triggerType == TrackPlayerMessage::TIME && p.timeMS != 0)
            p.nextTime = now + (uint64_t)p.timeMS * 1000;
}

}  // namespace

int8_t Internal_MessageScript(MyrAPI* api) {
    if (!api)
        return 0;
    bool print = false;
    if (api->hasParameter("Print"))
        print = api->getParameterAsBool("Print");
    std::string text = api->getParameterString("componentsetup");
    // startTime is the base for every post's first nextTime while the setup is read, and for the
    // times printed below.
    uint64_t startTime = GetTimeNow();
    MessageScriptSetup setup;
    ReadMessageScriptSetup(text.c_str(), startTime, setup,
                           [api](int level, const std::string& line) {
                               api->logPrint(level, "%s", line.c_str());
                           });

    std::list<TrackPlayerMessage>* current = nullptr;
    std::string currentName;
    TrackPlayerMessage::TriggerType currentType = TrackPlayerMessage::NONE;
    // nextIndex is the next post to fire in a trigger track. pendingInput is the time of the input
    // that is waiting for that post, and 0 means none is waiting.
    size_t nextIndex = 0;
    uint64_t pendingInput = 0;

    while (api->shouldContinue()) {
        const char* trigger = nullptr;
        // The wait is bounded, so time posts are still checked on each pass when no input arrives.
        DataMessage* input = api->waitForNewMessage(50, trigger);
        if (input) {
            auto named = trigger ? setup.tracks.find(trigger) : setup.tracks.end();
            // "Start" and "Restart" are matched without regard to case, and these checks come
            // before the track-name lookup.
            if (trigger && strcasecmp(trigger, "Start") == 0) {
                if (!setup.autostartTrack.empty()) {
                    // Start selects the autostart track without re-arming its times, so they still
                    // count from startTime. Without an autostart track, only the counters are
                    // reset.
                    current = &setup.tracks[setup.autostartTrack];
                    currentName = setup.autostartTrack;
                    api->logPrint(1, "Auto starting track '%s'", currentName.c_str());
                }
                pendingInput = 0;
                nextIndex = 0;
                currentType = TrackPlayerMessage::NONE;
            } else if (trigger && strcasecmp(trigger, "Restart") == 0) {
                pendingInput = 0;
                nextIndex = 0;
                if (current) {
                    RestartTimes(*current);
                    api->logPrint(1, "Auto starting track '%s'", setup.autostartTrack.c_str());
                }
                currentType = TrackPlayerMessage::NONE;
            } else if (named != setup.tracks.end()) {
                current = &named->second;
                currentName = named->first;
                pendingInput = 0;
                nextIndex = 0;
                RestartTimes(*current);
                currentType = TrackPlayerMessage::NONE;
            } else if (pendingInput == 0) {
                pendingInput = GetTimeNow();
            }
        }
        if (!current || current->empty())
            continue;
        if (currentType == TrackPlayerMessage::NONE) {
            // The track's type is taken from its first post, since the setup reader keeps every
            // post of a track the same type.
            currentType = current->front().triggerType;
            api->logPrint(1, "New track '%s' starting, track type: %s", currentName.c_str(),
                          currentType == TrackPlayerMessage::TIME ? "Time" : "Trigger");
        }
        if (currentType == TrackPlayerMessage::TIME) {
            uint64_t now = GetTimeNow();
            size_t position = 0;
            size_t count = current->size();
            for (TrackPlayerMessage& post : *current) {
                position++;
                // nextTime 0 marks a one-shot post that has already fired. A post fires only once
                // now has passed its nextTime.
                if (post.nextTime == 0 || post.nextTime >= now)
                    continue;
                // TrackStart and TrackEnd are tied to the first and last posts in list order, so
                // each is sent only when that post fires.
                if (position == 1)
                    PostTrackMark(api, "TrackStart", currentName);
                FirePost(api, post);
                if (print) {
                    std::string at = PrintTimeDifString(now - startTime, true, true);
                    const char* what =
                        post.postType == TrackPlayerMessage::SIGNAL ? "signal" : "post";
                    if (!post.postName.empty() || post.postType == TrackPlayerMessage::SIGNAL) {
                        if (post.intervalMS == 0)
                            api->logPrint(1, "Triggered timed %s '%s' once at %s", what,
                                          post.postName.c_str(), at.c_str());
                        else
                            api->logPrint(
                                1, "Triggered timed %s '%s' at %s, next post in %s", what,
                                post.postName.c_str(), at.c_str(),
                                PrintTimeDifString((uint64_t)post.intervalMS * 1000, true, true)
                                    .c_str());
                    } else if (post.intervalMS == 0) {
                        api->logPrint(1, "Triggered all timed posts once at %s", at.c_str());
                    } else {
                        api->logPrint(
                            1, "Triggered all timed posts at %s, next post in %s", at.c_str(),
                            PrintTimeDifString((uint64_t)post.intervalMS * 1000, true, true)
                                .c_str());
                    }
                }
                // The interval is added to the previous nextTime rather than to now, so repeats do
                // not drift. For example, timeMS 1000 and intervalMS 500 fire at 1 s, 1.5 s, 2 s
                // and so on after arming.
                if (post.intervalMS != 0)
                    post.nextTime += (uint64_t)post.intervalMS * 1000;
                else
                    post.nextTime = 0;
                if (position == count)
                    PostTrackMark(api, "TrackEnd", currentName);
            }
        } else {
            if (pendingInput == 0)
                continue;
            // Keeps the index inside the list before it is advanced to.
            if (nextIndex >= current->size())
                nextIndex = 0;
            auto it = current->begin();
            std::advance(it, nextIndex);
            const TrackPlayerMessage& post = *it;
            // The post fires only once the waiting input is older than delayMS. A delay of 0 fires
            // on the first pass after the input.
            if (GetTimeAgeMS(pendingInput) <= (int64_t)post.delayMS)
                continue;
            if (nextIndex == 0)
                PostTrackMark(api, "TrackStart", currentName);
            FirePost(api, post);
            if (print) {
                if (post.postType == TrackPlayerMessage::SIGNAL)
                    api->logPrint(1, "Triggered signal '%s' after delay of %ums",
                                  post.postName.c_str(), post.delayMS);
                else if (!post.postName.empty())
                    api->logPrint(1, "Triggered post '%s' after delay of %ums",
                                  post.postName.c_str(), post.delayMS);
                else
                    api->logPrint(1, "Triggered all posts after delay of %ums", post.delayMS);
            }
            // Clearing pendingInput means the next post waits for a fresh input. After the last
            // post, TrackEnd is sent and the index wraps to 0.
            pendingInput = 0;
            nextIndex++;
            if (nextIndex >= current->size()) {
                PostTrackMark(api, "TrackEnd", currentName);
                nextIndex = 0;
            }
        }
    }
    return 0;
}

}  // namespace tevaku
