// Structure ids (cids), value sentinels, text field limits, the first control
// message types and the value-kind names.
//
// Every record that crosses a process boundary starts with a uint32 size and
// a uint32 cid. The cid of structure number n has n in both its high and its
// low 16 bits (n * 65537).
#ifndef ZULTA_OBJECTIDS_H
#define ZULTA_OBJECTIDS_H

#include <cstdint>
#include <string>
#include <strings.h>

#include "Types.h"

namespace tevaku {

constexpr uint32_t UNUSEDID = 0x10001;               // free block in a message's entry area
constexpr uint32_t CONSTCHARID = 0x20002;            // string; also a live entry block
constexpr uint32_t TIMEID = 0x30003;                 // time (uint64 microseconds)
constexpr uint32_t CHARDATAID = 0x40004;             // binary
constexpr uint32_t INTID = 0x50005;                  // integer (int64)
constexpr uint32_t DOUBLEID = 0x60006;               // double
constexpr uint32_t CONSTCHARINFOID = 0x70007;        // length of a string left out of a draft
constexpr uint32_t CHARDATAINFOID = 0x80008;         // length of a binary left out of a draft
constexpr uint32_t MYRANTEXINDEXID = 0xA000A;        // machine-wide node index header
constexpr uint32_t MYRANTEXMASTERID = 0xB000B;       // node master record header
constexpr uint32_t TEMPORALMEMORYID = 0xC000C;       // time-limited message store header
constexpr uint32_t PROCESSMEMORYID = 0xD000D;        // process table header
constexpr uint32_t COMPONENTMEMORYID = 0xE000E;      // component table header
constexpr uint32_t DATAMAPSMEMORYID = 0xF000F;       // id maps header
constexpr uint32_t DATAMESSAGEOLDID = 0x140014;      // message in the older format
constexpr uint32_t CONTROLMESSAGEID = 0x150015;      // reserved
constexpr uint32_t LOGENTRYID = 0x160016;            // log entry record
constexpr uint32_t TIMESYNCDATA = 0x170017;          // reserved
constexpr uint32_t TRIGGERDATA = 0x180018;           // packed trigger record
constexpr uint32_t RETRIEVEDATA = 0x190019;          // reserved
constexpr uint32_t POSTDATA = 0x1A001A;              // reserved
constexpr uint32_t COMPONENTSETUPDATA = 0x1B001B;    // component setup record
constexpr uint32_t IDRESERVATION = 0x1C001C;         // reserved
constexpr uint32_t TYPELEVELID = 0x1D001D;           // reserved
constexpr uint32_t CONTEXTLEVELID = 0x1E001E;        // reserved
constexpr uint32_t CRANKID = 0x1F001F;               // reserved
constexpr uint32_t COMPONENTID = 0x200020;           // reserved
constexpr uint32_t TAGID = 0x210021;                 // reserved
constexpr uint32_t NODEINFOPACKID = 0x220022;        // reserved
constexpr uint32_t NODEMAPID = 0x230023;             // reserved
constexpr uint32_t DATAMESSAGEINFOID = 0x240024;     // size of a message left out of a draft; recorder index record
constexpr uint32_t DATAMESSAGEDRAFTID = 0x250025;    // draft information
constexpr uint32_t MEMORYREQUESTSERVERID = 0x260026; // reserved
constexpr uint32_t DYNAMICMEMORYID = 0x270027;       // reserved
constexpr uint32_t OBSERVATIONID = 0x280028;         // reserved
constexpr uint32_t DATAMESSAGEID = 0x290029;         // data message; also an attached message value
constexpr uint32_t TRIGGERGROUPDATA = 0x2A002A;      // packed trigger-group record

// A number field holding its sentinel counts as not given.
constexpr int32_t INT32_NOVALUE = 0x12345678;
constexpr int64_t INT64_NOVALUE = 0x123456789ABCDEF0LL;
constexpr double FLOAT64_NOVALUE = 0.12345678912345678;

// Limits of fixed text fields; a field for limit N has N + 1 bytes.
constexpr uint32_t MAXKEYNAMELEN = 256;
constexpr uint32_t MAXVALUENAMELEN = 1024;
constexpr uint32_t MAXCONTENTLEN = 4196;
constexpr uint32_t MAXFILENAMELEN = 256;
constexpr uint32_t MAXSCRIPTLEN = 10240;

constexpr const char WINSHMEMSPACE[] = "Local";

// First control message types; each unit has its own copy.
static const MyrType CTRL_TEST = {{1, 10001}};
static const MyrType CTRL_LOGPRINT = {{1, 10002}};
static const MyrType CTRL_PING = {{1, 10003}};
static const MyrType CTRL_PING_REPLY = {{1, 10004}};

// Display name of a value kind.
inline std::string GetDataTypeName(uint32_t datatype) {
    switch (datatype) {
    case CONSTCHARID: return "String";
    case TIMEID: return "Time";
    case CHARDATAID: return "Binary";
    case INTID: return "Integer";
    case DOUBLEID: return "Float";
    case CONSTCHARINFOID: return "String info";
    case CHARDATAINFOID: return "Binary info";
    case DATAMESSAGEINFOID: return "Message info";
    case DATAMESSAGEID: return "Message";
    default: return "Unknown type";
    }
}

// Value kind for a type name, ignoring letter case; 0 when unknown. "time"
// names the string kind: times are exchanged as text by name.
inline uint32_t GetDataTypeID(const char* typeName) {
    if (!typeName)
        return 0;
    static const struct {
        const char* name;
        uint32_t id;
    } names[] = {
        {"string", CONSTCHARID},           {"text", CONSTCHARID},
        {"time", CONSTCHARID},             {"integer", INTID},
        {"int", INTID},                    {"float", DOUBLEID},
        {"double", DOUBLEID},              {"binary", CHARDATAID},
        {"message", DATAMESSAGEID},        {"string info", CONSTCHARINFOID},
        {"binary info", CHARDATAINFOID},   {"message info", DATAMESSAGEINFOID},
    };
    for (const auto& n : names) {
        if (strcasecmp(typeName, n.name) == 0)
            return n.id;
    }
    return 0;
}

}  // namespace tevaku

// ==== BEGIN control messages ====
// Control message types exchanged between a space and the node of its port
// (level 0 is 1, level 1 the number), and the entry keys they carry.
namespace tevaku {

// Component kinds (component records, subscriptions and setups)
constexpr uint8_t COMP_WHITEBOARD = 1;
constexpr uint8_t COMP_CATALOG = 2;
constexpr uint8_t COMP_STREAM = 3;
constexpr uint8_t COMP_FEED = 4;
constexpr uint8_t COMP_SERVICE = 5;
constexpr uint8_t COMP_MODULE = 6;
constexpr uint8_t COMP_INTERNAL = 6;
constexpr uint8_t COMP_EXTERNAL = 7;

// Component migration
constexpr uint8_t COMP_MIGRATE_NO = 0;
constexpr uint8_t COMP_MIGRATE_ALLOW = 1;

static const MyrType CTRL_SYSTEM_READY = {{1, 10200}};
static const MyrType CTRL_PROCESS_INITIALISE = {{1, 10201}};
static const MyrType CTRL_PROCESS_GREETING = {{1, 10202}};
static const MyrType CTRL_PROCESS_SHUTDOWN = {{1, 10203}};
static const MyrType CTRL_CONTEXT_CHANGE = {{1, 10297}};
static const MyrType CTRL_SYSTEM_SHUTDOWN = {{1, 10298}};
static const MyrType CTRL_SYSTEM_SHUTTINGDOWN = {{1, 10299}};
static const MyrType CTRL_TRIGGER = {{1, 10300}};
static const MyrType CTRL_QUERY = {{1, 10301}};
static const MyrType CTRL_QUERY_REPLY = {{1, 10302}};
static const MyrType CTRL_PULLCOMPONENTDATA = {{1, 10303}};
static const MyrType CTRL_CREATECUSTOMPAGE = {{1, 10304}};
static const MyrType CTRL_ADDSUBSCRIPTION = {{1, 10305}};
static const MyrType CTRL_RETRIEVESYSTEMIDS = {{1, 10306}};
static const MyrType CTRL_TRIGGER_GROUP = {{1, 10307}};
static const MyrType CTRL_INTERSYSTEM_QUERY = {{1, 10998}};
static const MyrType CTRL_INTERSYSTEM_QUERY_REPLY = {{1, 10999}};

// Entry keys of the control messages.
constexpr const char CTRLKEY_LOGENTRY[] = "LogEntry";
constexpr const char CTRLKEY_TRIGGERSPEC[] = "TriggerSpec";
constexpr const char CTRLKEY_MESSAGE[] = "Message";
constexpr const char CTRLKEY_MEMBERS[] = "Members";
constexpr const char CTRLKEY_RETRIEVESPEC[] = "RetrieveSpec";
constexpr const char CTRLKEY_OPERATION[] = "Operation";
constexpr const char CTRLKEY_TYPE[] = "Type";
constexpr const char CTRLKEY_EXT[] = "Ext";
constexpr const char CTRLKEY_SUBDIR[] = "Subdir";
constexpr const char CTRLKEY_KEY[] = "Key";
constexpr const char CTRLKEY_VALUE[] = "Value";
constexpr const char CTRLKEY_BINARY[] = "Binary";
constexpr const char CTRLKEY_NAME[] = "Name";
constexpr const char CTRLKEY_QUERY[] = "Query";
constexpr const char CTRLKEY_DATA[] = "Data";
constexpr const char CTRLKEY_REPLYDATA[] = "ReplyData";
constexpr const char CTRLKEY_REPLYCOUNT[] = "ReplyCount";
constexpr const char CTRLKEY_DATAMESSAGE[] = "DataMessage";
constexpr const char CTRLKEY_COMPID[] = "CompID";
constexpr const char CTRLKEY_PROCID[] = "ProcID";
// A space's claim on its process slot (the slot's creation time), sent with
// its commands to the node so that the node can tell them from those of a
// later owner of the slot.
constexpr const char CTRLKEY_CLAIM[] = "Claim";
constexpr const char CTRLKEY_NODEID[] = "NodeID";
constexpr const char CTRLKEY_TEMPLATE[] = "Template";
constexpr const char CTRLKEY_SUBSCRIPTION[] = "Subscription";
constexpr const char CTRLKEY_INTERSYSTEM_SOURCENAME[] = "INTERSYSTEM_SOURCENAME";
constexpr const char CTRLKEY_INTERSYSTEM_ADDRESS[] = "INTERSYSTEM_ADDRESS";
constexpr const char CTRLKEY_INTERSYSTEM_PORT[] = "INTERSYSTEM_PORT";
constexpr uint32_t INTERSYSTEM_DEFAULT_PORT = 10000;

}  // namespace tevaku
// ==== END control messages ====

#endif  // ZULTA_OBJECTIDS_H
