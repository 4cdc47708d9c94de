// Reading the setup text of the message script crank into tracks of posts.
#include <strings.h>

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

// A millisecond attribute: "N" or "+N" (relative).  False when absent.
bool ReadMS(const XMLNode& node, const char* attr, uint32_t& value, bool& relative) {
    const char* text = node.getAttribute(attr, nullptr);
    relative = false;
    value = 0;
    if (!text)
        return false;
    if (*text == '+') {
        relative = true;
        ++text;
    }
    value = utils::Ascii2Uint32(text, 0, 0);
    return true;
}

// The time of the last post with a "timems" among the post children of node
// (relative times counted from the one before, the first from 0).
uint32_t LastTimedPost(const XMLNode& node) {
    uint32_t last = 0;
    int32_t next = 0;
    for (XMLNode p = node.getChildNode("post", &next); !p.isEmpty();
         p = node.getChildNode("post", &next)) {
        uint32_t value;
        bool relative;
        if (ReadMS(p, "timems", value, relative))
            last = relative ? last + value : value;
    }
    return last;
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
        if (ReadMS(p, "timems", value, relative)) {
            time = relative ? last + value : value;
            last = time;
        }
        uint32_t interval = 0;
        if (ReadMS(p, "intervalms", value, relative))
            interval = value;
        if (interval == 0)
            interval = trackInterval;
        if (interval == 0)
            interval = globalInterval;
        uint32_t delay = 0;
        if (ReadMS(p, "delayms", value, relative))
            delay = value;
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
    uint32_t value;
    bool relative;
    if (!root.isEmpty() && ReadMS(root, "intervalms", value, relative)) {
        if (relative) {
            globalInterval = value + LastTimedPost(root);
            log(1, utils::StringFormat("Global track interval calculated: %ums", globalInterval));
        } else {
            globalInterval = value;
            log(1, utils::StringFormat("Global track interval: %ums", globalInterval));
        }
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
        uint32_t trackInterval = 0;
        if (ReadMS(trackNode, "intervalms", value, relative)) {
            if (relative) {
                trackInterval = value + LastTimedPost(trackNode);
                log(1, utils::StringFormat("Track '%s' interval calculated: %ums", name,
                                           trackInterval));
            } else {
                trackInterval = value;
                log(1, utils::StringFormat("Track '%s' interval: %ums", name, trackInterval));
            }
        }
        ReadTrack(trackNode, trackName, trackInterval, globalInterval, startTime, list, log);
    }
    log(1, utils::StringFormat("Added %u tracks in total", (uint32_t)setup.tracks.size()));
    return ok;
}

}  // namespace tevaku
