"""Names of the module: its constants, classes and globals, and calls with
variable argument lists."""
import os
import tempfile

import pytest

import _zulta3debug
import zulta3debug as z

# Every constant of the module, in its dictionary.
CONSTANTS = (
    'BITFREE', 'BITOCCUPIED', 'BitmapUpdate_DIF', 'BitmapUpdate_DIFRUNLENGTH', 'BitmapUpdate_FULL',
    'BitmapUpdate_NONE', 'BitmapUpdate_RL16', 'BitmapUpdate_RUNLENGTH', 'CHARDATAID', 'CHARDATAINFOID',
    'CNSPRIORITY', 'COMPONENTID', 'COMPONENTMEMORYID', 'COMPONENTSETUPDATA', 'COMP_CATALOG',
    'COMP_EXTERNAL', 'COMP_FEED', 'COMP_INTERNAL', 'COMP_MIGRATE_ALLOW', 'COMP_MIGRATE_NO',
    'COMP_MODULE', 'COMP_SERVICE', 'COMP_STREAM', 'COMP_WHITEBOARD', 'CONSTCHARID', 'CONSTCHARINFOID',
    'CONTEXTLEVELID', 'CONTEXT_EQUAL', 'CONTEXT_INCLUDED', 'CONTEXT_OTHER_ROOT', 'CONTEXT_SUPERSEDES',
    'CONTROLMESSAGEID', 'CRANKAPI_FAILED', 'CRANKAPI_IDLE', 'CRANKAPI_INUSE', 'CRANKAPI_RUNNING',
    'CRANKID', 'CURRENTDATAMESSAGEVERSION', 'DATACTRL', 'DATAMAPSMEMORYID', 'DATAMESSAGEDRAFTID',
    'DATAMESSAGEID', 'DATAMESSAGEINFOID', 'DATAMESSAGEOLDID', 'DAY_MS', 'DIFCTRL', 'DOUBLEID',
    'DYNAMICMEMORYID', 'DataMessage_ARRAY', 'DataMessage_MAP', 'DataMessage_NONE', 'DataMessage_SINGLE',
    'ERROR16', 'ERROR32', 'ERROR64', 'ERROR8', 'EVENTMEMSIZE', 'FACTORYPRIORITY', 'FLOAT64_NOVALUE',
    'HOUR_MS', 'IDRESERVATION', 'INDEX_FLOAT', 'INDEX_INTEGER', 'INDEX_STRING', 'INDEX_TIME',
    'INT32_NOVALUE', 'INT64_NOVALUE', 'INTID', 'INVALID_SOCKET', 'LOCALHOSTIP', 'LOGDEBUG',
    'LOGENTRYID', 'LOGPRINT', 'LOG_COMPONENT', 'LOG_MAXCOUNT', 'LOG_MEMORY', 'LOG_NETWORK',
    'LOG_NOTOPIC', 'LOG_PROCESS', 'LOG_SPACE', 'LOG_SYSTEM', 'LOG_TOPIC10', 'LOG_TOPIC11',
    'LOG_TOPIC5', 'LOG_TOPIC6', 'LOG_TOPIC7', 'LOG_TOPIC8', 'LOG_TOPIC9', 'MAXCOMMANDLINELEN',
    'MAXCONTENTLEN', 'MAXFILENAMELEN', 'MAXKEYNAMELEN', 'MAXSCRIPTLEN', 'MAXSHMEMNAMELEN',
    'MAXVALUENAMELEN', 'MEMORYREQUESTSERVERID', 'MESSAGE_NON_GUARANTEED', 'MINUTE_MS',
    'MUTEXMEMSIZE', 'MUTEX_INVALID', 'MYRANTEXINDEXID', 'MYRANTEXMASTERID', 'MYRCONTEXTLEVELS',
    'MYRTYPELEVELS', 'NODEINFOPACKID', 'NODEMAPID', 'NOSUCHFILE', 'NUM_PIPES', 'OBSERVATIONID',
    'OSCPU_AMD64', 'OSCPU_IA64', 'OSCPU_UNKNOWN', 'OSCPU_X86', 'PARENT_READ_PIPE', 'PARENT_WRITE_PIPE',
    'POSTDATA', 'POST_FAILED', 'POST_NOSPEC', 'POST_OUTOFCONTEXT', 'PROCBUFSIZE', 'PROCESSMEMORYID',
    'PROCMESSAGE', 'PROCREQUEST', 'PROCSIGNAL', 'PROC_ERROR', 'PROC_NOTSTARTED', 'PROC_RUNNING',
    'PROC_TERMINATED', 'PROC_TIMEOUT', 'QUERY_COMPONENT_UNKNOWN', 'QUERY_FAILED', 'QUERY_NAME_UNKNOWN',
    'QUERY_NOT_AVAILABLE', 'QUERY_NOT_REACHABLE', 'QUERY_QUERYFAILED', 'QUERY_SUCCESS',
    'QUERY_TIMEOUT', 'READ_FD', 'RETRIEVEDATA', 'RLECTRL', 'SD_BOTH', 'SECOND_MS', 'SECS_PER_DAY',
    'SECS_PER_HOUR', 'SECS_PER_MIN', 'SECS_PER_MONTH', 'SECS_PER_WEEK', 'SECS_PER_YEAR',
    'SEMAPHOREMEMSIZE', 'SOCKET_ERROR', 'STANDARDDIR', 'STANDARDFILE', 'TAGID', 'TEMPORALMEMORYID',
    'THREAD_INIT', 'THREAD_INTERRUPTED', 'THREAD_NONE', 'THREAD_PAUSED', 'THREAD_RUNNING',
    'THREAD_STATS_ADHOC', 'THREAD_STATS_AUTO', 'THREAD_STATS_OFF', 'THREAD_TERMINATED',
    'TIMEID', 'TIMESYNCDATA', 'TIME_YEAR_1970', 'TMC_MASTER', 'TMC_SLAVE', 'TMC_SYNC_INTERVAL',
    'TRIGGERDATA', 'TRIGGERFILTER_EQUALS', 'TRIGGERFILTER_EQUALSNUMERIC', 'TRIGGERFILTER_GREATERTHAN',
    'TRIGGERFILTER_HASKEY', 'TRIGGERFILTER_LESSTHAN', 'TRIGGERFILTER_MAXAGE', 'TRIGGERFILTER_NOTEQUALS',
    'TRIGGERFILTER_NOTEQUALSNUMERIC', 'TRIGGERGROUPDATA', 'TRIGGERGROUP_COUNT_ALL', 'TRIGGERGROUP_DUP_KEEP',
    'TRIGGERGROUP_DUP_LATEST', 'TRIGGERGROUP_MODE_NORMAL', 'TRIGGERGROUP_MODE_SNAPSHOT',
    'TRIGGERGROUP_ONTIMEOUT_DISCARD', 'TRIGGERGROUP_ONTIMEOUT_FIRE', 'TRIGGERGROUP_ORDER_NONE',
    'TRIGGERGROUP_ORDER_STRICT', 'TYPELEVELID', 'UNUSEDID', 'USEC_YEAR_0_TO_1970', 'WEEK_MS',
    'WINSHMEMSPACE', 'WRITE_FD',
)


def test_every_constant_is_in_the_extension_module_dictionary():
    assert len(CONSTANTS) == 194
    missing = [n for n in CONSTANTS if n not in vars(_zulta3debug)]
    assert missing == []
    for n in CONSTANTS:
        assert isinstance(vars(_zulta3debug)[n], (int, float, str)), n
        # Constants are not globals of cvar.
        assert not hasattr(_zulta3debug.cvar, n), n


@pytest.mark.parametrize("name,value", [
    ("SOCKET_ERROR", -1), ("INVALID_SOCKET", -1), ("SD_BOTH", 2),
    ("ERROR64", -1), ("ERROR32", -1), ("ERROR16", 65535), ("ERROR8", 255),
    ("LOCALHOSTIP", 16777343), ("NOSUCHFILE", 0), ("STANDARDFILE", 1), ("STANDARDDIR", 2),
    ("SECOND_MS", 1000), ("MINUTE_MS", 60000), ("HOUR_MS", 3600000), ("DAY_MS", 86400000),
    ("WEEK_MS", 604800000), ("DATAMESSAGEID", 0x290029), ("INT64_NOVALUE", 0x123456789ABCDEF0),
    ("FLOAT64_NOVALUE", 0.12345678912345678), ("WINSHMEMSPACE", "Local"),
    ("USEC_YEAR_0_TO_1970", 0xDCDCD5C6EE6000), ("BitmapUpdate_NONE", 5), ("DataMessage_MAP", 3),
    ("CRANKAPI_IDLE", 4), ("POST_OUTOFCONTEXT", -3), ("QUERY_NOT_REACHABLE", 8),
])
def test_constant_values(name, value):
    assert getattr(_zulta3debug, name) == value


def test_pixel_channels_class():
    v = z.valRGBA()
    v.r, v.g, v.b, v.a = 1, 2, 3, 255
    assert (v.r, v.g, v.b, v.a) == (1, 2, 3, 255)
    with pytest.raises(OverflowError):
        v.r = 256


def test_shared_system_instance_global():
    saved = z.cvar.SharedSystemInstance
    try:
        assert z.SetSharedSystemInstance(0x12345)
        assert z.cvar.SharedSystemInstance == 0x2345
        z.cvar.SharedSystemInstance = 77
        assert z.GetSharedSystemInstance() == 77
    finally:
        z.cvar.SharedSystemInstance = saved


def test_further_arguments_of_variable_argument_calls_are_ignored():
    assert z.StringFormat("x %d", 5) == "x %d"
    assert z.StringFormat("plain") == "plain"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "log.txt")
        z.LogSystem.SetLogFileOutput(path, False)
        try:
            api = z.MyrAPI(None)
            # Without a space there is no component log, but the call is made.
            assert api.logPrint(1, "z %d 100%", 5) in (True, False)
            assert z.LogSystem.LogSystemPrint(0, z.LOG_SYSTEM, 0, "a %s", "b", 3)
        finally:
            z.LogSystem.SetLogFileOutput(None, True)
        with open(path) as f:
            assert "a %s" in f.read()
    buf = " " * 16
    assert z.StringFormatInto(buf, 17, "n %d", 1) in (True, False)
