// Packed subscription records: sizes, validation, record lookups, post
// content, trigger-group members, component setup and component subRec.
#include <zulta/Subscriptions.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>

#include <zulta/DataMessage.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace subs_internal {

// Text of a fixed field: up to its terminator, never past the field.
std::string FieldText(const char* field, size_t fieldSize) {
    return std::string(field, strnlen(field, fieldSize));
}

// Case-insensitive comparison of a whole fixed field with a name.
bool FieldEqualsNoCase(const char* field, size_t fieldSize, const char* name) {
    size_t len = strnlen(field, fieldSize);
    if (std::strlen(name) != len)
        return false;
    return strncasecmp(field, name, len) == 0;
}

// The content text of a post split into its pieces: empty pieces dropped,
// each piece without the spaces around it. No other byte is trimmed: a
// piece keeps its multibyte characters whole ("caf\xc3\xa9" stays that) and
// the tabs, line ends and other control characters that the XML writer
// gives as character references, so that they come back from its text.
std::vector<std::string> SplitContent(const PostSpec& post) {
    std::string text = FieldText(post.content, sizeof(post.content));
    std::vector<std::string> pieces = utils::TextListSplit(text.c_str(), "||", false, false);
    for (std::string& piece : pieces) {
        size_t first = piece.find_first_not_of(' ');
        if (first == std::string::npos) {
            piece.clear();
            continue;
        }
        piece.erase(piece.find_last_not_of(' ') + 1);
        piece.erase(0, first);
    }
    return pieces;
}

}  // namespace subs_internal

using subs_internal::FieldEqualsNoCase;

namespace {

constexpr uint64_t HEADSIZE = sizeof(TriggerSpec);

// Start offsets of each kind inside a block with the head's counts.
struct TriggerLayout {
    uint64_t filters, retrieves, queries, posts, signals, end;
    explicit TriggerLayout(const TriggerSpec* t) {
        filters = HEADSIZE;
        retrieves = filters + uint64_t(sizeof(FilterSpec)) * t->filterCount;
        queries = retrieves + uint64_t(sizeof(RetrieveSpec)) * t->retrieveCount;
        posts = queries + uint64_t(sizeof(QuerySpec)) * t->queryCount;
        signals = posts + uint64_t(sizeof(PostSpec)) * t->postCount;
        end = signals + uint64_t(sizeof(SignalSpec)) * t->signalCount;
    }
};

// Record n of a kind at `start`, or null when n is not below the count or
// the record would reach past the block's size.
template <typename R>
R* RecordAt(const TriggerSpec* t, uint64_t start, uint32_t n, uint32_t count) {
    if (n >= count)
        return nullptr;
    uint64_t off = start + uint64_t(n) * sizeof(R);
    if (off + sizeof(R) > t->size)
        return nullptr;
    return reinterpret_cast<R*>(const_cast<char*>(reinterpret_cast<const char*>(t)) + off);
}

}  // namespace

// ---------------------------------------------------------------------------
// TriggerSpec

uint64_t TriggerSpec::CalcSize(uint32_t filters, uint32_t retrieves, uint32_t queries,
                               uint32_t posts, uint32_t signals) {
    return HEADSIZE + uint64_t(sizeof(FilterSpec)) * filters +
           uint64_t(sizeof(RetrieveSpec)) * retrieves + uint64_t(sizeof(QuerySpec)) * queries +
           uint64_t(sizeof(PostSpec)) * posts + uint64_t(sizeof(SignalSpec)) * signals;
}

bool TriggerSpec::Validate(const char* data, uint64_t available) {
    if (!data || available < HEADSIZE)
        return false;
    TriggerSpec head;
    std::memcpy(&head, data, sizeof(head));
    if (head.cid != TRIGGERDATA || head.size < HEADSIZE || head.size > available)
        return false;
    return TriggerLayout(&head).end == head.size;
}

bool TriggerSpec::reset(uint32_t newSize) {
    std::memset(static_cast<void*>(this), 0, sizeof(TriggerSpec));
    size = newSize ? newSize : uint32_t(HEADSIZE);
    cid = TRIGGERDATA;
    return true;
}

FilterSpec* TriggerSpec::getFilterSpec(uint32_t n) {
    return RecordAt<FilterSpec>(this, TriggerLayout(this).filters, n, filterCount);
}
RetrieveSpec* TriggerSpec::getRetrieveSpec(uint32_t n) {
    return RecordAt<RetrieveSpec>(this, TriggerLayout(this).retrieves, n, retrieveCount);
}
QuerySpec* TriggerSpec::getQuerySpec(uint32_t n) {
    return RecordAt<QuerySpec>(this, TriggerLayout(this).queries, n, queryCount);
}
PostSpec* TriggerSpec::getPostSpec(uint32_t n) {
    return RecordAt<PostSpec>(this, TriggerLayout(this).posts, n, postCount);
}
SignalSpec* TriggerSpec::getSignalSpec(uint32_t n) {
    return RecordAt<SignalSpec>(this, TriggerLayout(this).signals, n, signalCount);
}
const FilterSpec* TriggerSpec::getFilterSpec(uint32_t n) const {
    return RecordAt<FilterSpec>(this, TriggerLayout(this).filters, n, filterCount);
}
const RetrieveSpec* TriggerSpec::getRetrieveSpec(uint32_t n) const {
    return RecordAt<RetrieveSpec>(this, TriggerLayout(this).retrieves, n, retrieveCount);
}
const QuerySpec* TriggerSpec::getQuerySpec(uint32_t n) const {
    return RecordAt<QuerySpec>(this, TriggerLayout(this).queries, n, queryCount);
}
const PostSpec* TriggerSpec::getPostSpec(uint32_t n) const {
    return RecordAt<PostSpec>(this, TriggerLayout(this).posts, n, postCount);
}
const SignalSpec* TriggerSpec::getSignalSpec(uint32_t n) const {
    return RecordAt<SignalSpec>(this, TriggerLayout(this).signals, n, signalCount);
}

RetrieveSpec* TriggerSpec::getRetrieveSpec(const char* name) {
    if (!name || !*name)
        return nullptr;
    for (uint32_t i = 0; i < retrieveCount; i++) {
        RetrieveSpec* r = getRetrieveSpec(i);
        if (!r)
            break;
        if (FieldEqualsNoCase(r->name, sizeof(r->name), name))
            return r;
    }
    return nullptr;
}

QuerySpec* TriggerSpec::getQuerySpec(const char* name) {
    if (!name || !*name)
        return nullptr;
    for (uint32_t i = 0; i < queryCount; i++) {
        QuerySpec* q = getQuerySpec(i);
        if (!q)
            break;
        if (FieldEqualsNoCase(q->name, sizeof(q->name), name))
            return q;
    }
    return nullptr;
}

PostSpec* TriggerSpec::getPostSpec(const char* name) {
    if (!name)
        return nullptr;
    for (uint32_t i = 0; i < postCount; i++) {
        PostSpec* p = getPostSpec(i);
        if (!p)
            break;
        if (FieldEqualsNoCase(p->name, sizeof(p->name), name))
            return p;
    }
    return nullptr;
}

SignalSpec* TriggerSpec::getSignalSpec(const char* name) {
    if (!name)
        return nullptr;
    for (uint32_t i = 0; i < signalCount; i++) {
        SignalSpec* s = getSignalSpec(i);
        if (!s)
            break;
        if (FieldEqualsNoCase(s->name, sizeof(s->name), name))
            return s;
    }
    return nullptr;
}

PostSpec* TriggerSpec::getPostSpec(MyrType t) {
    if (!t.isValid())
        return nullptr;
    for (uint32_t i = 0; i < postCount; i++) {
        PostSpec* p = getPostSpec(i);
        if (!p)
            break;
        if (p->type.matches(t))
            return p;
    }
    return nullptr;
}

SignalSpec* TriggerSpec::getSignalSpec(MyrType t) {
    if (!t.isValid())
        return nullptr;
    for (uint32_t i = 0; i < signalCount; i++) {
        SignalSpec* s = getSignalSpec(i);
        if (!s)
            break;
        if (s->type.matches(t))
            return s;
    }
    return nullptr;
}

std::list<PostSpec*>* TriggerSpec::getPostSpecs(const char* name) {
    std::list<PostSpec*>* out = new std::list<PostSpec*>();
    bool all = !name || !*name;
    for (uint32_t i = 0; i < postCount; i++) {
        PostSpec* p = getPostSpec(i);
        if (!p)
            break;
        if (all || FieldEqualsNoCase(p->name, sizeof(p->name), name))
            out->push_back(p);
    }
    return out;
}

std::list<PostSpec*>* TriggerSpec::getPostSpecs(MyrType t) {
    std::list<PostSpec*>* out = new std::list<PostSpec*>();
    if (!t.isValid())
        return out;
    for (uint32_t i = 0; i < postCount; i++) {
        PostSpec* p = getPostSpec(i);
        if (!p)
            break;
        if (p->type.matches(t))
            out->push_back(p);
    }
    return out;
}

// ---------------------------------------------------------------------------
// PostSpec content

namespace {

// Whether the message key rule refuses a key: an empty message takes every
// key that the rule allows.
bool KeyRefused(const std::string& key) {
    DataMessage probe;
    return !probe.setString(key.c_str(), "");
}

// Refusals already logged, one per post name and key, at most this many:
// further ones are not logged, so that posts of ever new names cannot grow
// the table without end.
const size_t kMaxLoggedRefusals = 1024;

// Logs a refused content key once per post name and key in this process: a
// post runs for every message, its refusal is said the first time. The
// table is never taken with a wait (a child forked while a thread held it
// would wait for ever): when another thread holds it, the line is logged
// without it.
void LogRefusedKey(const char* postName, const std::string& key) {
    static std::mutex* lock = new std::mutex();
    static std::set<std::string>* logged = new std::set<std::string>();
    {
        std::unique_lock<std::mutex> hold(*lock, std::try_to_lock);
        if (hold.owns_lock()) {
            if (logged->size() >= kMaxLoggedRefusals)
                return;
            if (!logged->insert(std::string(postName) + '\0' + key).second)
                return;
        }
    }
    utils::LogSystem::LogSystemPrint(
        0, utils::LOG_SPACE, 0,
        "Post '%s': content key '%s' is refused (a key holding an array or map marker must be "
        "one element's key as written, such as 'a_-|2|-_' or 'm_-[x]-_'); the entry is left "
        "out of its messages",
        postName, key.c_str());
}

}  // namespace

uint32_t PostSpec::addContentToMsg(DataMessage* msg) const {
    if (contentCount == 0 || !msg)
        return 0;
    std::vector<std::string> pieces = subs_internal::SplitContent(*this);
    if (uint64_t(pieces.size()) != uint64_t(contentCount) * 3)
        return 0;
    uint32_t triples = 0;
    for (size_t i = 0; i + 2 < pieces.size(); i += 3) {
        const std::string& letter = pieces[i];
        const char* key = pieces[i + 1].c_str();
        const char* value = pieces[i + 2].c_str();
        bool set = true;
        if (letter == "S")
            set = msg->setString(key, value);
        else if (letter == "I")
            set = msg->setInt(key, utils::Ascii2Int64(value, 0, 0));
        else if (letter == "F")
            set = msg->setFloat(key, utils::Ascii2Float64(value, 0, 0));
        if (!set && KeyRefused(pieces[i + 1]))
            LogRefusedKey(subs_internal::FieldText(name, sizeof(name)).c_str(), pieces[i + 1]);
        triples++;
    }
    return triples;
}

std::vector<std::string> PostSpec::refusedContentKeys() const {
    std::vector<std::string> refused;
    if (contentCount == 0)
        return refused;
    std::vector<std::string> pieces = subs_internal::SplitContent(*this);
    if (uint64_t(pieces.size()) != uint64_t(contentCount) * 3)
        return refused;
    for (size_t i = 1; i < pieces.size(); i += 3) {
        if (KeyRefused(pieces[i]) &&
            std::find(refused.begin(), refused.end(), pieces[i]) == refused.end())
            refused.push_back(pieces[i]);
    }
    return refused;
}

// ---------------------------------------------------------------------------
// TriggerGroupSpec

uint64_t TriggerGroupSpec::CalcSize(uint32_t members) {
    return uint64_t(sizeof(TriggerGroupSpec)) + uint64_t(sizeof(GroupMemberSpec)) * members;
}

bool TriggerGroupSpec::Validate(const char* data, uint64_t available) {
    if (!data || available < sizeof(TriggerGroupSpec))
        return false;
    TriggerGroupSpec head;
    std::memcpy(&head, data, sizeof(head));
    if (head.cid != TRIGGERGROUPDATA || head.size < sizeof(TriggerGroupSpec) ||
        head.size > available)
        return false;
    return CalcSize(head.memberCount) == head.size;
}

bool TriggerGroupSpec::reset(uint32_t newSize) {
    std::memset(static_cast<void*>(this), 0, sizeof(TriggerGroupSpec));
    size = newSize ? newSize : uint32_t(sizeof(TriggerGroupSpec));
    cid = TRIGGERGROUPDATA;
    return true;
}

GroupMemberSpec* TriggerGroupSpec::getMemberSpec(uint32_t n) {
    if (n >= memberCount)
        return nullptr;
    uint64_t off = sizeof(TriggerGroupSpec) + uint64_t(n) * sizeof(GroupMemberSpec);
    if (off + sizeof(GroupMemberSpec) > size)
        return nullptr;
    return reinterpret_cast<GroupMemberSpec*>(reinterpret_cast<char*>(this) + off);
}

GroupMemberSpec* TriggerGroupSpec::getMemberSpec(const char* memberName) {
    if (!memberName)
        return nullptr;
    for (uint32_t i = 0; i < memberCount; i++) {
        GroupMemberSpec* m = getMemberSpec(i);
        if (!m)
            break;
        if (FieldEqualsNoCase(m->name, sizeof(m->name), memberName))
            return m;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// ComponentSetup and ComponentSpec

bool ComponentSetup::reset() {
    std::memset(static_cast<void*>(this), 0, sizeof(ComponentSetup));
    size = uint32_t(sizeof(ComponentSetup));
    cid = COMPONENTSETUPDATA;
    return true;
}

ComponentSpec::ComponentSpec() : setup(new ComponentSetup) { setup->reset(); }

ComponentSpec::~ComponentSpec() {
    delete setup;
    setup = nullptr;
    for (TriggerSpec* t : triggers)
        free(t);
    triggers.clear();
    for (TriggerGroupSpec* g : triggerGroups)
        free(g);
    triggerGroups.clear();
    customViews.clear();
}

}  // namespace tevaku
