// Documentation texts of the binding: what help() and __doc__ show.
//
// Every wrapped function and method carries its signatures, with the kit's
// types (autodoc); the classes a Python program works with, and their main
// methods, carry a line of text besides. Included by zulta3debug.i before
// the kit's headers, so that the texts reach the declarations.

%feature("autodoc", "1");

// ---------------------------------------------------------------------------
// Type and context ids

%feature("docstring") MyrType
"A message type: 16 levels of 16 bits, written as dotted decimals (130.1).

Level value 65535 matches any value. fromString reads each dotted piece as
C's atoi does, modulo 65536: '200.x' gives 200 and '70000.1' gives 4464.1
(the node's setup reader refuses both).";
%feature("docstring") MyrType::fromString
"Reads a dotted type such as '130.1'; False when its first level is 0.";
%feature("docstring") MyrType::toString
"The dotted form ('130.1'); with a name map, the levels it names by name.";
%feature("docstring") MyrType::isValid "True when the first level is not 0.";
%feature("docstring") MyrType::matches
"True when every level is equal, or 65535 on either side.";
%feature("docstring") MyrType::setLevel
"Sets level i (0 to 15) to value; False for any other i.";

%feature("docstring") MyrContext
"A system context: 16 levels of 16 bits, like MyrType; a level of 0 or 65535
matches anything.";
%feature("docstring") MyrContext::fromString
"Reads a dotted context such as '1.2'; False when its first level is 0.";
%feature("docstring") MyrContext::toString "The dotted form ('1.2').";
%feature("docstring") MyrContext::compare
"How this context stands to other: CONTEXT_EQUAL, CONTEXT_SUPERSEDES,
CONTEXT_INCLUDED or CONTEXT_OTHER_ROOT.";

// ---------------------------------------------------------------------------
// Data messages

%feature("docstring") tevaku::DataMessage
"A message: a header (type, sender, receiver, times, tag) and named, typed
entries, in one position-independent buffer. A proxy made in Python owns its
message.";
%feature("docstring") tevaku::DataMessage::DataMessage
"An empty message; DataMessage(type, sender) one of that type and sender.";
%feature("docstring") tevaku::DataMessage::setString "Sets the text entry key; True on success.";
%feature("docstring") tevaku::DataMessage::getString "The text of entry key; None when there is none.";
%feature("docstring") tevaku::DataMessage::setInt "Sets the integer entry key; True on success.";
%feature("docstring") tevaku::DataMessage::getInt "The integer of entry key (0 when there is none).";
%feature("docstring") tevaku::DataMessage::setFloat "Sets the float entry key; True on success.";
%feature("docstring") tevaku::DataMessage::getFloat "The float of entry key (0.0 when there is none).";
%feature("docstring") tevaku::DataMessage::setData
"Sets the binary entry key from str, bytes or a buffer, size bytes of it.";
%feature("docstring") tevaku::DataMessage::getData
"[data, size] of the binary entry key: data a str whose bytes that are not
UTF-8 come as surrogate escapes; [None, 0] when there is none.";
%feature("docstring") tevaku::DataMessage::getDataCopy
"[data, size] of the binary entry key, as getData.";
%define %zulta_data_read_docs(NAME)
%feature("autodoc", #NAME "(DataMessage self, char const * key) -> [data, size]\n")
  tevaku::DataMessage::NAME(const char*, uint32_t&);
%feature("autodoc", #NAME "(DataMessage self, char const * key, bool & success) -> [data, size]\n")
  tevaku::DataMessage::NAME(const char*, uint32_t&, bool&);
%feature("autodoc", #NAME "(DataMessage self, int64_t i, char const * key) -> [data, size]\n")
  tevaku::DataMessage::NAME(int64_t, const char*, uint32_t&);
%feature("autodoc", #NAME "(DataMessage self, std::string const & name, char const * key) -> [data, size]\n")
  tevaku::DataMessage::NAME(const std::string&, const char*, uint32_t&);
%enddef
%zulta_data_read_docs(getData)
%zulta_data_read_docs(getDataCopy)
%feature("docstring") tevaku::DataMessage::copy "A copy of the message, owned by its proxy.";
%feature("docstring") tevaku::DataMessage::getType "The message's type (a MyrType).";
%feature("docstring") tevaku::DataMessage::setType "Sets the message's type.";
%feature("docstring") tevaku::DataMessage::getTo "The receiving component's id (0: none).";
%feature("docstring") tevaku::DataMessage::setTo "Addresses the message to the component of that id.";
%feature("docstring") tevaku::DataMessage::isValid "True when the buffer holds a sound message.";
%feature("docstring") tevaku::DataMessage::getSize "The size of the message's buffer in bytes.";
%feature("docstring") tevaku::DataMessage::toJSON "The message as UTF-8 JSON text.";
%feature("docstring") tevaku::DataMessage::toXML "The message as XML text.";

%feature("docstring") tevaku::MessagePlayer
"Records a stream of messages into a folder and plays it back.";
%feature("docstring") tevaku::MessageIndex
"Keeps messages in memory and answers retrieve records over them by time,
key, count and age; it takes over the messages it is given.";
%feature("docstring") tevaku::MessageIndex::queryMessages
"[block, size, count] of the messages that answer the retrieve record:
block the concatenated messages as a str (None when none answers).";
%feature("autodoc", "queryMessages(MessageIndex self, RetrieveSpec subRec) -> [block, size, count]")
  tevaku::MessageIndex::queryMessages;

// ---------------------------------------------------------------------------
// Component runtime

%feature("docstring") tevaku::MyrSpace
"The host of components in this process: connects to the node of a port,
takes a process slot and runs its components' cranks on a pool of threads.

MyrSpace(name, adHoc, processID, isLocal): name is the space that the node's
setup gives the components; adHoc True takes a free process slot.";
%feature("docstring") tevaku::MyrSpace::connect
"Attaches to the node of port systemID; False (the log says why) until a
node runs there. Call it again until it succeeds.";
%feature("docstring") tevaku::MyrSpace::isConnected
"True while the node answers; a space whose node has gone is reset.";
%feature("docstring") tevaku::MyrSpace::start
"Starts the pool of threadCount threads that take inputs and call the cranks.";
%feature("docstring") tevaku::MyrSpace::shutdown
"Ends the space: posts are refused from then on, and waits on its APIs end
once what was routed to it has been taken.";
%feature("docstring") tevaku::MyrSpace::hasShutdown
"True once the space has shut down (shutdown(), or its node's stop).";
%feature("docstring") tevaku::MyrSpace::reset
"Lets go of the node's memory, the loaded libraries and the APIs; the APIs'
proxies refuse every use afterwards.";
%feature("docstring") tevaku::MyrSpace::getCrankAPI
"The MyrAPI through which this program acts for the component of the crank
name; None (the log says why) for a crank the node does not know.";
%feature("docstring") tevaku::MyrSpace::registerCrankCallback
"Runs function for the crank name's inputs; the node must know the crank,
so this comes after connect. False (the log says why) when refused.";
%feature("docstring") tevaku::MyrSpace::loadCrankFromLibrary
"The crank function of that name from a shared library, for
registerCrankCallback; None when it cannot be loaded.";
%feature("docstring") tevaku::MyrSpace::postMessage
"Copies the message into the node's queue; False when it is not accepted.
The message stays the caller's.";
%feature("docstring") tevaku::MyrSpace::emitSignal
"Sends the signal of type to this process's waiters and every other space;
takes msg over.";
%feature("docstring") tevaku::MyrSpace::waitForSignal
"The next signal of type, waiting up to timeout ms (other Python threads run
meanwhile), or the last one when it is newer than lastReceivedTime (when
given); None when none came, or when the space is reset or deleted
meanwhile.";

// ---------------------------------------------------------------------------
// Requests: each hands back its code and its reply.

%feature("docstring") tevaku::MyrSpace::query
"[code, reply]: sends the request msg (set its receiver with setTo; msg
stays the caller's, its reference becomes the request's id) and waits up to
timeout ms for the answer. code is QUERY_SUCCESS (6), QUERY_FAILED (1),
QUERY_TIMEOUT (2) or QUERY_NOT_REACHABLE (8); reply is the answer's message,
which the program owns, or None. The receiver's program answers on the
crank named after the component with 'ComponentCrank' appended, with
MyrAPI.queryReply(msg.getReference(), QUERY_SUCCESS, reply).";
%feature("autodoc", "query(MyrSpace self, DataMessage msg, uint32_t timeout) -> [code, reply]\n")
  tevaku::MyrSpace::query;
%feature("docstring") tevaku::MyrAPI::queryCatalog
"[code, reply]: asks the query named name of the current trigger's query
records, with msg (taken over), waiting up to timeout ms; reply is the
answer's message, which the program owns, or None.";
%feature("autodoc", "queryCatalog(MyrAPI self, char const * name, DataMessage msg, uint32_t timeout=5000) -> [code, reply]\n")
  tevaku::MyrAPI::queryCatalog(DataMessage**, const char*, DataMessage*, uint32_t);
%feature("autodoc", "queryRemoteCatalog(MyrAPI self, char const * componentName, char const * ipAddress, uint16_t port, DataMessage msg, uint32_t timeout=5000) -> [code, reply]\n")
  tevaku::MyrAPI::queryRemoteCatalog(DataMessage**, const char*, const char*, uint16_t, DataMessage*, uint32_t);
%feature("autodoc", "queryRemoteCatalog(MyrAPI self, char const * componentName, uint32_t ipAddress, uint16_t port, DataMessage msg, uint32_t timeout=5000) -> [code, reply]\n")
  tevaku::MyrAPI::queryRemoteCatalog(DataMessage**, const char*, uint32_t, uint16_t, DataMessage*, uint32_t);
%feature("autodoc", "queryRemoteCatalog(MyrAPI self, uint32_t & chosenAddress, char const * componentName, uint32_t const * ipAddresses, uint32_t numAddresses, uint16_t port, DataMessage msg, uint32_t timeout=5000) -> [code, reply]\n")
  tevaku::MyrAPI::queryRemoteCatalog(DataMessage**, uint32_t&, const char*, const uint32_t*, uint32_t, uint16_t, DataMessage*, uint32_t);
%feature("docstring") tevaku::MyrAPI::queryRemoteCatalog
"[code, reply]: asks the component componentName of the system at an address
and port, with msg (taken over), waiting up to timeout ms; reply is the
answer's message, which the program owns, or None.";

%feature("docstring") tevaku::MyrAPI
"The component API: what a crank, or a host acting for a component, reads
its inputs from and posts through. Get it from MyrSpace.getCrankAPI or
MyrAPI.fromPython.";
%feature("docstring") tevaku::MyrAPI::fromPython
"The MyrAPI at a native address that a host handed over; None for 0.";
%feature("docstring") tevaku::MyrAPI::waitForNewMessage
"The next input, waiting up to ms milliseconds (other Python threads run
meanwhile); None when none came in time or the space has shut down.
triggerName, when given, is a text the call takes and leaves as it is: the
name of the trigger that fired is currentTriggerName afterwards.";
%feature("autodoc", "waitForNewMessage(MyrAPI self, uint32_t ms) -> DataMessage\n")
  tevaku::MyrAPI::waitForNewMessage(uint32_t);
%feature("autodoc", "waitForNewMessage(MyrAPI self, uint32_t ms, char const * triggerName) -> DataMessage\n")
  tevaku::MyrAPI::waitForNewMessage(uint32_t, const char*&);
%feature("docstring") tevaku::MyrAPI::waitForNewMessageGroup
"[members, name] of the next trigger group, waiting up to ms milliseconds;
members a dict of messages the program owns.";
%feature("autodoc", "waitForNewMessageGroup(MyrAPI self, uint32_t ms) -> [members, name]")
  tevaku::MyrAPI::waitForNewMessageGroup;
%feature("docstring") tevaku::MyrAPI::getPrivateDataCopy
"[data, size] of the component's private data of that name: data a str whose
bytes that are not UTF-8 come as surrogate escapes; [None, 0] when there is
none.";
%feature("autodoc", "getPrivateDataCopy(MyrAPI self, char const * name) -> [data, size]")
  tevaku::MyrAPI::getPrivateDataCopy;
%feature("docstring") tevaku::MyrAPI::currentTriggerSpec
"The current trigger's record (a TriggerSpec), or None without one; it lives
until the API's next message wait, which empties its proxy. Read-only.";
%feature("docstring") tevaku::MyrAPI::postOutputMessage
"Posts msg by the post records of the current trigger (by post name or type);
takes msg over. The number of messages posted, or a negative POST_ code.
Before the API has taken any triggered input there are no post records and
the post's name plays no part: a message with a valid type (a post by type)
or a receiver (setTo) goes as it is; any other, or none, gives
POST_OUTOFCONTEXT (-3), and the log line names the post. A message the API
keeps (its current input) is posted as a copy.";
%feature("docstring") tevaku::MyrAPI::emitSignal
"Emits the signal named in the current trigger's signal records; takes msg over.";
%feature("docstring") tevaku::MyrAPI::waitForSignal
"The next signal of that name, waiting up to timeout ms (other Python
threads run meanwhile); None when none came.";
%feature("docstring") tevaku::MyrAPI::retrieve
"[code, messages]: asks for the messages that answer the retrieve record
(one of the current trigger's by name, or a RetrieveSpec, which the call
takes over), waiting up to timeout ms; messages is a list of messages the
program owns.";
%feature("autodoc", "retrieve(MyrAPI self, char const * name, uint32_t maxcount=0, uint32_t maxage=0, uint32_t timeout=5000) -> [code, messages]\n")
  tevaku::MyrAPI::retrieve(std::list<DataMessage*>&, const char*, uint32_t, uint32_t, uint32_t);
%feature("autodoc", "retrieve(MyrAPI self, RetrieveSpec subRec, uint32_t timeout=5000) -> [code, messages]\n")
  tevaku::MyrAPI::retrieve(std::list<DataMessage*>&, RetrieveSpec*, uint32_t);
%feature("docstring") tevaku::MyrAPI::retrieveTimeParam
"[code, messages]: as retrieve(name), for the messages from startTime (to
endTime when given).";
%feature("autodoc", "retrieveTimeParam(MyrAPI self, char const * name, uint64_t startTime, uint64_t endTime=0, uint32_t maxcount=0, uint32_t maxage=0, uint32_t timeout=5000) -> [code, messages]\n")
  tevaku::MyrAPI::retrieveTimeParam;
%feature("docstring") tevaku::MyrAPI::retrieveStringParam
"[code, messages]: as retrieve(name), for the messages from the key
startString (to endString when given).";
%feature("autodoc", "retrieveStringParam(MyrAPI self, char const * name, char const * startString, char const * endString=None, uint32_t maxcount=0, uint32_t maxage=0, uint32_t timeout=5000) -> [code, messages]\n")
  tevaku::MyrAPI::retrieveStringParam;
%feature("docstring") tevaku::MyrAPI::retrieveIntegerParam
"[code, messages]: as retrieve(name), for the messages from the key
startInteger (to endInteger when given).";
%feature("autodoc", "retrieveIntegerParam(MyrAPI self, char const * name, int64_t startInteger, int64_t endInteger=INT64_NOVALUE, uint32_t maxcount=0, uint32_t maxage=0, uint32_t timeout=5000) -> [code, messages]\n")
  tevaku::MyrAPI::retrieveIntegerParam;
%feature("docstring") tevaku::MyrAPI::retrieveFloatParam
"[code, messages]: as retrieve(name), for the messages from the key
startFloat (to endFloat when given).";
%feature("autodoc", "retrieveFloatParam(MyrAPI self, char const * name, double startFloat, double endFloat=FLOAT64_NOVALUE, uint32_t maxcount=0, uint32_t maxage=0, uint32_t timeout=5000) -> [code, messages]\n")
  tevaku::MyrAPI::retrieveFloatParam;
%feature("docstring") tevaku::MyrAPI::setAutoDelete
"With False the program owns each message it receives; True (the default)
frees it at the next wait.";
%feature("docstring") tevaku::MyrAPI::logPrint
"Logs text under the component's name through the node (the text is printed
as given: format it in Python).";
%feature("docstring") tevaku::MyrAPI::getInputQueueSize "The number of inputs queued for this API.";
%feature("docstring") tevaku::MyrAPI::queryReply
"Answers the request of that id with a status and, optionally, a message
(taken over). False when no asker waits for it any more (it gave up or
ended): the reply is dropped.";

%feature("docstring") tevaku::TriggerSpec
"A component's trigger record: the type it fires on, its filters, retrieves,
queries, posts and signals.";
%feature("docstring") tevaku::PostSpec "Where a component's output goes: type, receiver, tag, time to live.";
%feature("docstring") tevaku::TimeQueue "Turns periodic schedules into messages of a given type and tag.";

// ---------------------------------------------------------------------------
// Log and statistics

%feature("docstring") tevaku::utils::LogSystem
"The process's log: lines go to standard output, a file or both.";
%feature("docstring") tevaku::utils::LogSystem::SetLogFileOutput
"Logs into the file logfile; with printOut True, to standard output too.";
%feature("docstring") tevaku::Stats "Running statistics of a series of values.";
%feature("docstring") tevaku::MovingAverage "The average of the last values of a series.";
%feature("docstring") tevaku::Bitmap "An RGBA image: drawing, resizing, BMP files and update streams.";

// ---------------------------------------------------------------------------
// OS layer calls that give a list: a result the kit hands back through an
// argument follows the call's own.

%feature("autodoc", "HasCommandLineArg(char const * key) -> [found, value]") tevaku::utils::HasCommandLineArg;
%feature("docstring") tevaku::utils::HasCommandLineArg
"[found, value]: whether the program's arguments hold key, and its value.";
%feature("autodoc", "ReadProcessOutput(uint32_t pid) -> [read, out, err]") tevaku::utils::ReadProcessOutput;
%feature("docstring") tevaku::utils::ReadProcessOutput
"[read, out, err]: False when the child pid has no captured output; else
True and the texts of its standard output and error available now.";
%feature("autodoc",
         "StringSingleReplace(std::string text, std::string key, std::string value, bool onlyFirst) -> [count, text]")
  tevaku::utils::StringSingleReplace;
%feature("docstring") tevaku::utils::StringSingleReplace
"[count, text]: the number of replacements of key by value and the text
after them.";
%feature("autodoc",
         "StringMultiReplace(std::string text, std::map< std::string,std::string > & map, bool onlyFirst) -> [count, text]")
  tevaku::utils::StringMultiReplace;
%feature("docstring") tevaku::utils::StringMultiReplace
"[count, text]: the number of replacements and the text after them.";
%feature("autodoc", "StringScriptReplace(std::string text, std::string name, "
                    "std::list< std::map< std::string,std::string > > & list) -> [count, text]")
  tevaku::utils::StringScriptReplace;
%feature("docstring") tevaku::utils::StringScriptReplace
"[count, text]: the number of blocks written and the text after them.";
%feature("autodoc", "ReadAFile(char const * filename) -> [data, length]\n")
  tevaku::utils::ReadAFile(const char*, uint32_t&);
%feature("autodoc", "ReadAFile(char const * dir, char const * filename) -> [data, length]\n")
  tevaku::utils::ReadAFile(const char*, const char*, uint32_t&);
%feature("autodoc", "ReadAFile(char const * filename, bool binary) -> [data, length]\n")
  tevaku::utils::ReadAFile(const char*, uint32_t&, bool);
%feature("autodoc", "ReadAFile(char const * dir, char const * filename, bool binary) -> [data, length]\n")
  tevaku::utils::ReadAFile(const char*, const char*, uint32_t&, bool);
%feature("docstring") tevaku::utils::ReadAFile
"[data, length] of the file: data a str, None (and 0) when it cannot be read.";
%feature("autodoc", "GetFileList(char const * dirname, char const * ext, bool fullpath) -> [name, count]\n")
  tevaku::utils::GetFileList(const char*, const char*, uint32_t&, bool);
%feature("autodoc",
         "GetFileList(char const * dirname, char const * ext, bool fullpath, uint32_t maxNameLen) -> [name, count]\n")
  tevaku::utils::GetFileList(const char*, const char*, uint32_t&, bool, uint32_t);
%feature("docstring") tevaku::utils::GetFileList
"[name, count]: the first name of the folder's files that end in ext (None
when the folder cannot be read) and the number of them.";
%feature("autodoc", "GetLocalIPAddresses() -> [addresses, count]") tevaku::utils::GetLocalIPAddresses;
%feature("docstring") tevaku::utils::GetLocalIPAddresses
"[addresses, count]: a tuple of the machine's IPv4 addresses as integers.";
%feature("autodoc", "GetLocalMACAddresses() -> [addresses, count]") tevaku::utils::GetLocalMACAddresses;
%feature("docstring") tevaku::utils::GetLocalMACAddresses
"[addresses, count]: a tuple of the machine's MAC addresses as integers.";
%feature("autodoc", "GetLocalInterfaces() -> [interfaces, count]") tevaku::utils::GetLocalInterfaces;
%feature("docstring") tevaku::utils::GetLocalInterfaces
"[interfaces, count]: a tuple of the machine's NetworkInterfaces.";
