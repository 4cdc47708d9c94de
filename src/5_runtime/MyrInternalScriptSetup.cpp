// Reading the setup text of the message script crank into tracks of posts.
#include <strings.h>

#include <cstdint>
#include <string>

#include <zulta/DataMessage.h>
#include <zulta/MyrInternal.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

namespace tevaku {

bool TrackPlayerMessage::addEntry(const char* key, const char* value, const char* keytype) {
    if (!key || !value)
        return false;
    std::string k(key);
    if (entryMap.find(k) != entryMap.end())
        return false;
    TrackPlayerMessageEntry entry;
    entry.key = k;
    entry.value = value;
    entry.entryType = TrackPlayerMessageEntry::TEXT;
    if (keytype) {
        if (strcasecmp(keytype, "Integer") == 0 || strcasecmp(keytype, "Int") == 0)
            entry.entryType = TrackPlayerMessageEntry::INT;
        else if (strcasecmp(keytype, "Float") == 0 || strcasecmp(keytype, "Double") == 0)
            entry.entryType = TrackPlayerMessageEntry::FLOAT;
    }
    entryMap[k] = entry;
    return true;
}

namespace {

typedef std::function<void(int, const std::string&)> LogFn;

bool NonEmpty(const char* s) { return s && *s; }

// A millisecond attribute: "N" or "+N" (relative), N a decimal number from 0
// to 4294967295 (blanks around it allowed); an empty value (or only blanks)
// is 0.  False when absent, and when the text is no such number: then `bad`
// holds the text, for the caller's note.
bool ReadMS(const XMLNode& node, const char* attr, uint32_t& value, bool& relative,
            std::string* bad = nullptr) {
    const char* text = node.getAttribute(attr, nullptr);
    relative = false;
    value = 0;
    if (!text)
        return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    if (!*p)
        return true;
    if (*p == '+') {
        relative = true;
        ++p;
    }
    uint64_t n = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > UINT32_MAX)
            break;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    if (!digits || *p || n > UINT32_MAX) {
        if (bad)
            *bad = text;
        relative = false;
        return false;
    }
    value = static_cast<uint32_t>(n);
    return true;
}

// base + add when the sum is at most 4294967295 ms.
bool AddMS(uint32_t base, uint32_t add, uint32_t& sum) {
    if (add > UINT32_MAX - base)
        return false;
    sum = base + add;
    return true;
}

std::string OutOfRange(const char* attr, const std::string& text) {
    return utils::StringFormat("%s '%s' is not a number of milliseconds from 0 to 4294967295",
                               attr, text.c_str());
}

// The time of a post's "timems" ("N", or "+N" after `last`).  False when the
// post has none or when it is out of range; `why` says which.
bool PostTime(const XMLNode& p, uint32_t last, uint32_t& time, std::string& why) {
    uint32_t value;
    bool relative;
    std::string bad;
    why.clear();
    if (!ReadMS(p, "timems", value, relative, &bad)) {
        if (p.getAttribute("timems", nullptr))
            why = OutOfRange("timems", bad);
        return false;
    }
    if (!relative) {
        time = value;
        return true;
    }
    if (AddMS(last, value, time))
        return true;
    why = utils::StringFormat("timems '+%u' after %u ms goes past 4294967295 ms", value, last);
    return false;
}

// The time of the last post with a "timems" among the post children of node
// (relative times counted from the one before, the first from 0); posts
// whose time is out of range are left out, as the track reader leaves them.
uint32_t LastTimedPost(const XMLNode& node) {
    uint32_t last = 0;
    int32_t next = 0;
    for (XMLNode p = node.getChildNode("post", &next); !p.isEmpty();
         p = node.getChildNode("post", &next)) {
        uint32_t time;
        std::string why;
        if (PostTime(p, last, time, why))
            last = time;
    }
    return last;
}

// An "intervalms" of a setup or track element: N, or "+N" after the last
// timed post of the element.  False when absent, and when out of range
// (noted).
bool ElementInterval(const XMLNode& node, const char* what, const LogFn& log, bool& relative,
                     uint32_t& interval) {
    uint32_t value = 0;
    std::string bad;
    interval = 0;
    if (!ReadMS(node, "intervalms", value, relative, &bad)) {
        if (node.getAttribute("intervalms", nullptr))
            log(0, utils::StringFormat("%s at line %d: %s, ignored", what,
                                       (int)node.getLineNumber(),
                                       OutOfRange("intervalms", bad).c_str()));
        return false;
    }
    if (!relative) {
        interval = value;
        return true;
    }
    uint32_t last = LastTimedPost(node);
    if (AddMS(last, value, interval))
        return true;
    log(0, utils::StringFormat("%s at line %d: intervalms '+%u' after %u ms goes past "
                               "4294967295 ms, ignored",
                               what, (int)node.getLineNumber(), value, last));
    interval = 0;
    return false;
}

void ReadTrack(const XMLNode& trackNode, const std::string& trackName, uint32_t trackInterval,
               uint32_t globalInterval, uint64_t startTime, std::list<TrackPlayerMessage>& list,
               const LogFn& log) {
    bool typeSet = false;
    TrackPlayerMessage::TriggerType trackType = TrackPlayerMessage::TRIGGER;
    // Two tracks of one name share one list: its type is that of its first post.
    if (!list.empty()) {
        typeSet = true;
        trackType = list.front().triggerType;
    }
    uint32_t last = 0;
    // Children are walked with the iterator form, which resumes after the
    // last one found: the reader takes time in proportion to the setup text.
    int32_t nextPost = 0;
    for (XMLNode p = trackNode.getChildNode("post", &nextPost); !p.isEmpty();
         p = trackNode.getChildNode("post", &nextPost)) {
        TrackPlayerMessage msg;
        uint32_t value;
        bool relative;
        uint32_t time = 0;
        std::string why, bad;
        // A time, interval or delay out of range would wrap: the post is
        // left out, with a note naming its line.
        if (PostTime(p, last, time, why))
            last = time;
        uint32_t interval = 0;
        if (why.empty() && ReadMS(p, "intervalms", value, relative, &bad))
            interval = value;
        else if (why.empty() && p.getAttribute("intervalms", nullptr))
            why = OutOfRange("intervalms", bad);
        uint32_t delay = 0;
        if (why.empty() && ReadMS(p, "delayms", value, relative, &bad))
            delay = value;
        else if (why.empty() && p.getAttribute("delayms", nullptr))
            why = OutOfRange("delayms", bad);
        if (!why.empty()) {
            log(0, utils::StringFormat("Post at line %d in track '%s': %s, ignoring post entry",
                                       (int)p.getLineNumber(), trackName.c_str(), why.c_str()));
            continue;
        }
        if (interval == 0)
            interval = trackInterval;
        if (interval == 0)
            interval = globalInterval;
        if (time == 0 && interval != 0)
            time = interval;
        msg.timeMS = time;
        msg.intervalMS = interval;
        msg.delayMS = delay;
        if (time != 0) {
            msg.triggerType = TrackPlayerMessage::TIME;
            msg.nextTime = startTime + (uint64_t)time * 1000;
        } else {
            msg.triggerType = TrackPlayerMessage::TRIGGER;
            msg.nextTime = 0;
        }
        const char* name = p.getAttribute("name", nullptr);
        msg.postName = name ? name : "";
        const char* output = p.getAttribute("output", nullptr);
        if (output && strcasecmp(output, "Signal") == 0) {
            if (msg.postName.empty()) {
                log(1, "Signal posts must specify a signal name, ignoring post entry");
                continue;
            }
            msg.postType = TrackPlayerMessage::SIGNAL;
        }
        if (!typeSet) {
            typeSet = true;
            trackType = msg.triggerType;
        } else if (msg.triggerType != trackType) {
            if (msg.triggerType == TrackPlayerMessage::TIME)
                log(1, utils::StringFormat(
                           "Trigger track '%s' cannot use time posts, ignoring time post entry",
                           trackName.c_str()));
            else
                log(1, utils::StringFormat("Time track '%s' cannot use trigger posts, ignoring "
                                           "trigger post entry",
                                           trackName.c_str()));
            continue;
        }
        const char* key = p.getAttribute("key", nullptr);
        const char* val = p.getAttribute("value", nullptr);
        if (NonEmpty(key) && NonEmpty(val))
            msg.addEntry(key, val, p.getAttribute("keytype", nullptr));
        const char* postKeyType = p.getAttribute("type", nullptr);
        int32_t nextUser = 0;
        for (XMLNode user = p.getChildNode("user", &nextUser); !user.isEmpty();
             user = p.getChildNode("user", &nextUser)) {
            key = user.getAttribute("key", nullptr);
            val = user.getAttribute("value", nullptr);
            if (!NonEmpty(key) || !NonEmpty(val))
                continue;
            const char* kt = user.getAttribute("keytype", nullptr);
            msg.addEntry(key, val, kt ? kt : postKeyType);
        }
        // A key no message takes would be left out of every message the
        // post makes: said once, here.
        for (const auto& entry : msg.entryMap) {
            DataMessage probe;
            if (!probe.setString(entry.first.c_str(), ""))
                log(0, utils::StringFormat(
                           "Post at line %d in track '%s': key '%s' is refused as a message key (a key "
                           "holding an array or map marker must be one element's key as written, such as "
                           "'a_-|2|-_' or 'm_-[x]-_'); the entry is left out of its messages",
                           (int)p.getLineNumber(), trackName.c_str(), entry.first.c_str()));
        }
        list.push_back(std::move(msg));
    }
    log(1, utils::StringFormat("Added %u posts to track '%s'", (uint32_t)list.size(),
                               trackName.c_str()));
}

}  // namespace

bool ReadMessageScriptSetup(const char* text, uint64_t startTime, MessageScriptSetup& setup,
                            const LogFn& log) {
    setup.tracks.clear();
    setup.autostartTrack.clear();
    XMLResults results;
    results.error = eXMLErrorNone;
    results.nLine = 0;
    results.nColumn = 0;
    XMLNode root = XMLNode::parseString(text ? text : "", "setup", &results);
    bool ok = true;
    // Any parser report, a warning such as a missing end tag included, leaves
    // the setup unread: a cut-off script is never played.
    if (results.error != eXMLErrorNone)
        root = XMLNode();
    if (root.isEmpty()) {
        ok = false;
        if (results.error == eXMLErrorFirstTagNotFound || results.error == eXMLErrorNone)
            log(0, "Module setup error, main tag '<setup>' not found");
        else
            log(0, utils::StringFormat("Module setup parsing error at line %i, column %i:\n   %s\n",
                                       (int)results.nLine, (int)results.nColumn,
                                       XMLNode::getError(results.error)));
    }

    uint32_t globalInterval = 0;
    bool relative = false;
    if (!root.isEmpty() && ElementInterval(root, "Setup", log, relative, globalInterval)) {
        if (relative)
            log(1, utils::StringFormat("Global track interval calculated: %ums", globalInterval));
        else
            log(1, utils::StringFormat("Global track interval: %ums", globalInterval));
    }

    int32_t nTracks = root.isEmpty() ? 0 : root.nChildNode("track");
    if (nTracks == 0) {
        // The setup element is itself the one track.
        const char* name = root.isEmpty() ? nullptr : root.getAttribute("name", nullptr);
        std::string trackName;
        if (NonEmpty(name)) {
            trackName = name;
        } else {
            trackName = "__default__";
            log(1, "Adding single global track (__default__)");
        }
        log(1, utils::StringFormat("Adding track '%s'", trackName.c_str()));
        std::list<TrackPlayerMessage>& list = setup.tracks[trackName];
        if (!root.isEmpty()) {
            if (root.getAttribute("autostart", nullptr))
                setup.autostartTrack = trackName;
            ReadTrack(root, trackName, 0, globalInterval, startTime, list, log);
        }
    }
    int32_t nextTrack = 0;
    for (XMLNode trackNode = root.getChildNode("track", &nextTrack); !trackNode.isEmpty();
         trackNode = root.getChildNode("track", &nextTrack)) {
        const char* name = trackNode.getAttribute("name", nullptr);
        if (!NonEmpty(name))
            continue;
        std::string trackName(name);
        log(1, utils::StringFormat("Adding track '%s'", name));
        std::list<TrackPlayerMessage>& list = setup.tracks[trackName];
        if (trackNode.getAttribute("autostart", nullptr))
            setup.autostartTrack = trackName;
        std::string what = utils::StringFormat("Track '%s'", name);
        uint32_t trackInterval = 0;
        if (ElementInterval(trackNode, what.c_str(), log, relative, trackInterval)) {
            if (relative)
                log(1, utils::StringFormat("Track '%s' interval calculated: %ums", name,
                                           trackInterval));
            else
                log(1, utils::StringFormat("Track '%s' interval: %ums", name, trackInterval));
        }
        ReadTrack(trackNode, trackName, trackInterval, globalInterval, startTime, list, log);
    }
    log(1, utils::StringFormat("Added %u tracks in total", (uint32_t)setup.tracks.size()));
    return ok;
}

}  // namespace tevaku
