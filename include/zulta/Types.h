// Hierarchical type and context identifiers.
//
// Both are plain 16-level values (32 bytes, no constructor, no pointers) so
// that they can be copied byte for byte into message headers, shared-memory
// records and packed subscription records.
#ifndef ZULTA_TYPES_H
#define ZULTA_TYPES_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#define MYRTYPELEVELS 16
#define MYRCONTEXTLEVELS 16

// Results of MyrContext::compare
const uint8_t CONTEXT_OTHER_ROOT = 0;
const uint8_t CONTEXT_EQUAL = 1;
const uint8_t CONTEXT_SUPERSEDES = 2;
const uint8_t CONTEXT_INCLUDED = 3;

namespace myrlevels {

// Level value that matches any value in the same level of the other side.
const uint16_t WILDCARD = 0xFFFF;

// Longest dotted piece that is read; longer pieces are read from their first
// characters only (a level needs at most five digits).
const int MAXPIECELEN = 15;

inline bool Less(const uint16_t* a, const uint16_t* b, int count) {
    for (int i = 0; i < count; i++) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

inline bool Greater(const uint16_t* a, const uint16_t* b, int count) {
    for (int i = 0; i < count; i++) {
        if (a[i] != b[i])
            return a[i] > b[i];
    }
    return false;
}

inline std::string ToString(const uint16_t* levels, int count,
                            const std::map<uint16_t, std::string>* names) {
    std::string out;
    if (levels[0] == 0)
        return out;
    for (int i = 0; i < count; i++) {
        if (levels[i] == 0)
            continue;
        if (i > 0)
            out += '.';
        if (names) {
            std::map<uint16_t, std::string>::const_iterator it = names->find(levels[i]);
            if (it != names->end()) {
                out += it->second;
                continue;
            }
        }
        out += std::to_string(static_cast<unsigned>(levels[i]));
    }
    return out;
}

// Parses a dotted decimal text into count levels. Returns false for a null
// text (levels untouched); otherwise whether level 0 ended up non-zero.
inline bool FromString(uint16_t* levels, int count, const char* text) {
    if (!text)
        return false;
    for (int i = 0; i < count; i++)
        levels[i] = 0;
    int level = 0;
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, '.');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len > 0) {
            if (level >= count)
                break;
            char piece[MAXPIECELEN + 1];
            size_t n = len < static_cast<size_t>(MAXPIECELEN) ? len : static_cast<size_t>(MAXPIECELEN);
            std::memcpy(piece, p, n);
            piece[n] = 0;
            long long v = std::strtoll(piece, nullptr, 10);
            levels[level++] = static_cast<uint16_t>(static_cast<unsigned long long>(v) & 0xFFFFu);
        }
        if (!end)
            break;
        p = end + 1;
    }
    return levels[0] != 0;
}

}  // namespace myrlevels

struct MyrType {
    uint16_t levels[MYRTYPELEVELS];

    bool isValid() const { return levels[0] != 0; }

    bool operator==(const MyrType& other) const {
        return std::memcmp(levels, other.levels, sizeof(levels)) == 0;
    }
    bool operator!=(const MyrType& other) const {
        return std::memcmp(levels, other.levels, sizeof(levels)) != 0;
    }
    bool operator<(const MyrType& other) const {
        return myrlevels::Less(levels, other.levels, MYRTYPELEVELS);
    }
    bool operator>(const MyrType& other) const {
        return myrlevels::Greater(levels, other.levels, MYRTYPELEVELS);
    }

    uint16_t operator[](int i) const {
        return (i >= 0 && i < MYRTYPELEVELS) ? levels[i] : 0;
    }

    bool setLevel(int i, uint16_t value) {
        if (i < 0 || i >= MYRTYPELEVELS)
            return false;
        levels[i] = value;
        return true;
    }

    // Equal level by level, with 0xFFFF on either side matching anything.
    bool matches(const MyrType& other) const {
        for (int i = 0; i < MYRTYPELEVELS; i++) {
            if (levels[i] != other.levels[i] && levels[i] != myrlevels::WILDCARD &&
                other.levels[i] != myrlevels::WILDCARD)
                return false;
        }
        return true;
    }

    std::string toString() const { return myrlevels::ToString(levels, MYRTYPELEVELS, nullptr); }
    std::string toString(const std::map<uint16_t, std::string>* names) const {
        return myrlevels::ToString(levels, MYRTYPELEVELS, names);
    }
    bool fromString(const char* text) { return myrlevels::FromString(levels, MYRTYPELEVELS, text); }
};

struct MyrContext {
    uint16_t levels[MYRCONTEXTLEVELS];

    bool isValid() const { return levels[0] != 0; }

    bool operator==(const MyrContext& other) const {
        return std::memcmp(levels, other.levels, sizeof(levels)) == 0;
    }
    bool operator!=(const MyrContext& other) const {
        return std::memcmp(levels, other.levels, sizeof(levels)) != 0;
    }
    bool operator<(const MyrContext& other) const {
        return myrlevels::Less(levels, other.levels, MYRCONTEXTLEVELS);
    }
    bool operator>(const MyrContext& other) const {
        return myrlevels::Greater(levels, other.levels, MYRCONTEXTLEVELS);
    }

    uint16_t operator[](int i) const {
        return (i >= 0 && i < MYRCONTEXTLEVELS) ? levels[i] : 0;
    }

    bool setLevel(int i, uint16_t value) {
        if (i < 0 || i >= MYRCONTEXTLEVELS)
            return false;
        levels[i] = value;
        return true;
    }

    // Equal level by level; 0xFFFF or 0 on either side matches anything.
    bool matches(const MyrContext& other) const {
        for (int i = 0; i < MYRCONTEXTLEVELS; i++) {
            uint16_t a = levels[i], b = other.levels[i];
            if (a != b && a != myrlevels::WILDCARD && b != myrlevels::WILDCARD && a != 0 && b != 0)
                return false;
        }
        return true;
    }

    // How this context relates to the other one, decided at the first level
    // where they differ (wildcards never differ).
    uint8_t compare(const MyrContext& other) const {
        for (int i = 0; i < MYRCONTEXTLEVELS; i++) {
            uint16_t a = levels[i], b = other.levels[i];
            if (a == b || a == myrlevels::WILDCARD || b == myrlevels::WILDCARD)
                continue;
            if (i == 0)
                return CONTEXT_OTHER_ROOT;
            return a != 0 ? CONTEXT_SUPERSEDES : CONTEXT_INCLUDED;
        }
        return CONTEXT_EQUAL;
    }

    std::string toString() const { return myrlevels::ToString(levels, MYRCONTEXTLEVELS, nullptr); }
    std::string toString(const std::map<uint16_t, std::string>* names) const {
        return myrlevels::ToString(levels, MYRCONTEXTLEVELS, names);
    }
    bool fromString(const char* text) {
        return myrlevels::FromString(levels, MYRCONTEXTLEVELS, text);
    }
};

// No type / no context: every level 0. Each unit has its own copy.
static const MyrType NOTYPE = {{0}};
static const MyrContext NOCONTEXT = {{0}};

#endif  // ZULTA_TYPES_H
