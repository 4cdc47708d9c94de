// Python binding of the kit: module _zulta3debug (proxy module zulta3debug).
//
// Only the component API's message and signal waits release the interpreter
// lock; every other call keeps it for its whole duration.
%module(threads="1") zulta3debug

%nothread;

%{
#include <zulta/Types.h>
#include <zulta/ObjectIDs.h>
#include <zulta/xml_parser.h>
#include <zulta/Utils.h>
#include <zulta/ThreadManager.h>
#include <zulta/MyrTime.h>
#include <zulta/Stats.h>
#include <zulta/MovingAverage.h>
#include <zulta/HTML.h>
#include <zulta/Base64.h>
#include <zulta/DataMessage.h>
#include <zulta/MessagePlayer.h>
#include <zulta/MathClasses.h>
#include <zulta/Bitmap.h>
#include <zulta/Subscriptions.h>
#include <zulta/MessageIndex.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MemoryManager.h>
%}

// The kit's headers carry compiler attributes that the generator does not read.
#define __attribute__(x)

%include <stdint.i>
%include <std_string.i>
%include <std_vector.i>

%template(StringVector) std::vector<std::string>;
%template(IntVector) std::vector<int64_t>;
%template(FloatVector) std::vector<double>;

// ---------------------------------------------------------------------------
// Variable argument lists: only the fixed arguments are taken, and the text
// given as the format is printed literally.
%typemap(in, numinputs=1) (const char* format, ...) (char* buf = 0, int alloc = 0) {
  int res = SWIG_AsCharPtrAndSize($input, &buf, NULL, &alloc);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "const char *" "'");
  }
  $1 = (char*)"%s";
  $2 = (void*)buf;
}
%typemap(freearg) (const char* format, ...) {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}
%apply (const char* format, ...) { (const char* formatstring, ...) };

// ---------------------------------------------------------------------------
// Buffers that the kit allocates with array new and hands to the caller: the
// binding turns each into a str and releases it.
%newobject tevaku::utils::TextSubstringCopy;
%newobject tevaku::utils::ReadAFile;
%newobject tevaku::utils::GetFileList;
%newobject tevaku::PrintTime;
%newobject tevaku::PrintTimeOnly;
%newobject tevaku::PrintDate;
%newobject tevaku::PrintTimeSortable;
%newobject tevaku::PrintTimeSortableMillisec;
%newobject tevaku::PrintTimeSortableMicrosec;
%newobject tevaku::PrintDateSortable;
%newobject tevaku::PrintDateSortableDelimiter;
%newobject tevaku::PrintTimeDif;
%newobject tevaku::DataMessage::getDataCopy;
%newobject tevaku::Bitmap::getGrayScaleDataCopy;
%newobject tevaku::Bitmap::toBitmapFileFormat;
%newobject tevaku::Bitmap::DataToBitmapFileFormat;
%newobject tevaku::Bitmap::DataToEncodingFormat;
%newobject tevaku::Bitmap::convertBitmapFileDataRunLength;
%newobject tevaku::Bitmap::differenceBitmapFileData;
%newobject tevaku::Bitmap::differenceBitmapFileDataRunLength;
%newobject tevaku::Bitmap::createResizedData;
%newobject tevaku::ImageResizeUp;
%newobject tevaku::ImageResizeDown;
%newobject tevaku::ImageResizeUp66;
%newobject tevaku::ImageResizeDown66;
%newobject tevaku::MyrAPI::getPrivateDataCopy;

// Objects that a function makes for its caller (copies, conversions, query
// results) belong to their proxy, so that collecting the proxy frees them.
%newobject tevaku::DataMessage::copy;
%newobject tevaku::DataMessage::getAttachedMessageCopy;
%newobject tevaku::Bitmap::toMessage;
%newobject tevaku::Bitmap::getCopy;
%newobject tevaku::Bitmap::getResizedCopy;
%newobject tevaku::MyrAPI::retrieveAllSystemIDs;

// Blocks of concatenated messages and sized formatted texts come from malloc.
%typemap(newfree) char* queryMessages "free($1);";
%newobject tevaku::MessageIndex::queryMessages;
%typemap(newfree) char* StringFormat "free($1);";
%newobject tevaku::utils::StringFormat(uint32_t&, const char*, ...);

// Only the message and signal waits of the component API let other Python
// threads run while they block.
%thread tevaku::MyrAPI::waitForNewMessage;
%thread tevaku::MyrAPI::waitForNewMessageGroup;
%thread tevaku::MyrAPI::waitForSignal;

// Locks, semaphores and queues held inside kit objects are reachable only as
// opaque handles and cannot be replaced.
%immutable tevaku::MyrAPI::apiMutex;
%immutable tevaku::MyrAPI::inputQueueSemaphore;
%immutable tevaku::MyrAPI::inputQueue;
%immutable tevaku::MyrSpace::threadPoolMutex;
%immutable tevaku::MyrSpace::signalsMutex;
// Shared with the space's threads; read through hasShutdown().
%ignore tevaku::MyrSpace::finishedShuttingDown;
%immutable tevaku::SignalStruct::event;
%immutable tevaku::SignalStruct::mutex;
%immutable tevaku::TimeQueue::mutex;
%immutable tevaku::TimeQueue::semaphore;

// Pixel buffers and pointers into a message are read only: replacing them
// from Python would free memory the object does not own or shrink a buffer
// the object keeps writing to.
%immutable tevaku::Bitmap::data;
%immutable tevaku::BitmapUpdate::data;
%immutable tevaku::Pixel::value;
%immutable tevaku::DataMessage::data;
%immutable tevaku::DataMessage::_lastFindKeyResult;

// ---------------------------------------------------------------------------
// Not exposed: locks, semaphores, events and timers, the thread registry, the
// self-test runner, the XML reader and the JSON tokenizer.
%ignore tevaku::utils::Mutex;
%ignore tevaku::utils::Semaphore;
%ignore tevaku::utils::Event;
%ignore tevaku::utils::Timer;
%ignore tevaku::utils::TimerSchedule;
%ignore tevaku::utils::TimerTrigger;
%ignore tevaku::utils::DrumBeatInfo;
%ignore tevaku::utils::ProcessData;
%ignore tevaku::utils::PosixLaunchRequest;
%ignore tevaku::DataMessageEntryView;

// Calls that keep the very buffer they are given: from Python that buffer is
// the binding's temporary copy of a str, freed as soon as the call returns.
%ignore tevaku::DataMessage::DataMessage(char* data, bool copy);
%ignore tevaku::DataMessage::swapMessageData;
%ignore tevaku::Bitmap::Bitmap(char* imgData, uint32_t w, uint32_t h, bool takeData);
%ignore tevaku::Bitmap::adopt;
%ignore myrlevels;
%ignore tevaku::Runnable;
%ignore tevaku::ThreadManager;
%ignore tevaku::ThreadDataHeader;
%ignore tevaku::ThreadStats;

// Free functions of the thread registry, the lock, semaphore, timer and
// registry layers, and the self-test registrations stay inside the kit.
%ignore CalcTimeout;
%ignore CheckForThreadFinished;
%ignore ClearDrumBeats;
%ignore ClearEventRegistry;
%ignore ClearMutexRegistry;
%ignore ClearSemaphoreRegistry;
%ignore ClearSharedMemoryRecords;
%ignore ClearTimerRegistry;
%ignore ContinueThread;
%ignore CopyRegistryTree;
%ignore CreateDrumBeat;
%ignore CreateThread;
%ignore DeleteRegistryKey;
%ignore DeleteRegistryTree;
%ignore DestroyMutex;
%ignore DestroySemaphore;
%ignore DestroySharedMemorySegment;
%ignore DetachSharedMemorySegment;
%ignore EndDrumBeat;
%ignore EnterMutex;
%ignore GetCPUTicks;
%ignore GetColorMap;
%ignore GetCurrentThread;
%ignore GetSemaphore;
%ignore GetSharedObjectMode;
%ignore GetThreadPriority;
%ignore GetTime;
%ignore IsThreadRunning;
%ignore LeaveMutex;
%ignore PauseThread;
%ignore ReadRegistryDWORD;
%ignore ReadRegistryQWORD;
%ignore ReadRegistryString;
%ignore ReapThread;
%ignore RenameRegistryTree;
%ignore SetSharedObjectMode;
%ignore SetThreadPriority;
%ignore SignalSemaphore;
%ignore SignalThread;
%ignore StartDrumBeat;
%ignore StopDrumBeat;
%ignore TerminateThread;
%ignore TryReapThread;
%ignore UnitTest_Timer;
%ignore WaitForNextEvent;
%ignore WaitForSemaphore;
%ignore WaitForThreadToFinish;
%ignore WriteRegistryDWORD;
%ignore WriteRegistryQWORD;
%ignore WriteRegistryString;
%rename("$ignore", regextarget=1) "^Register_.*_Tests$";
%ignore tevaku::utils::ProcessInformationMap;
%ignore tevaku::utils::TerminalMasterMap;
%ignore tevaku::utils::DrumBeatMap;
%ignore tevaku::utils::CleanShutdownInstanceCount;
%ignore tevaku::utils::Timer::timers;
%ignore tevaku::utils::StringFormatVA;

// Receivers are implemented natively and owned by the kit.
%nodefaultdtor tevaku::utils::LogReceiver;

// The XML reader passes only as an opaque handle.
namespace tevaku { class XMLNode; }
// The memory manager of a space passes only as an opaque handle.
namespace tevaku { class MemoryManager; }

%include <zulta/Types.h>
%include <zulta/ObjectIDs.h>
%include <zulta/Utils.h>
%include <zulta/ThreadManager.h>
%include <zulta/MyrTime.h>
%include <zulta/Stats.h>
%include <zulta/MovingAverage.h>
%include <zulta/HTML.h>
%include <zulta/Base64.h>
%include <zulta/DataMessage.h>
%include <zulta/MessagePlayer.h>
%include <zulta/MathClasses.h>
%include <zulta/Bitmap.h>
%include <zulta/Subscriptions.h>
%include <zulta/MessageIndex.h>
// ---------------------------------------------------------------------------
// The trigger name of the two-argument message wait is an input text only.
%typemap(in) const char*& triggerName (char* buf = 0, int alloc = 0, const char* temp = 0) {
  int res = SWIG_AsCharPtrAndSize($input, &buf, NULL, &alloc);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "char const *&" "'");
  }
  temp = buf;
  $1 = ($1_ltype)&temp;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING) const char*& triggerName {
  $1 = SWIG_IsOK(SWIG_AsCharPtrAndSize($input, 0, NULL, 0)) ? 1 : 0;
}
%typemap(freearg) const char*& triggerName {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}

%include <zulta/MyrAPI.h>
%clear const char*& triggerName;

%include <zulta/MyrSpace.h>
