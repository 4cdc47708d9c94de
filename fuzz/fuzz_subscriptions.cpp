// libFuzzer entry point for the subscription records: arbitrary bytes as a
// packed trigger record (used only when it validates) and as the XML text of
// each record kind, whose written form is read again.
#include <zulta/Subscriptions.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tevaku;

namespace {

template <typename R>
void ReadAndRewrite(const char* text) {
    R* rec = static_cast<R*>(calloc(1, sizeof(R)));
    if (!rec)
        return;
    if (rec->fromXML(text)) {
        std::string out = rec->toXML();
        R* again = static_cast<R*>(calloc(1, sizeof(R)));
        if (again) {
            again->fromXML(out.c_str());
            free(again);
        }
    }
    free(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Packed form: an exact-size copy, so a read past its end is caught.
    char* block = static_cast<char*>(malloc(size ? size : 1));
    if (!block)
        return 0;
    memcpy(block, data, size);
    if (TriggerSpec::Validate(block, size)) {
        TriggerSpec* t = reinterpret_cast<TriggerSpec*>(block);
        t->toXML();
        t->getPostSpec("a");
        t->getSignalSpec("a");
        t->getRetrieveSpec("a");
        t->getQuerySpec("a");
        MyrType any = NOTYPE;
        any.setLevel(0, 1);
        t->getPostSpec(any);
        delete t->getPostSpecs((const char*)nullptr);
    }
    if (TriggerGroupSpec::Validate(block, size))
        reinterpret_cast<TriggerGroupSpec*>(block)->getMemberSpec("a");
    free(block);

    // Text forms.
    char* text = static_cast<char*>(malloc(size + 1));
    if (!text)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;
    ReadAndRewrite<FilterSpec>(text);
    ReadAndRewrite<RetrieveSpec>(text);
    ReadAndRewrite<QuerySpec>(text);
    ReadAndRewrite<PostSpec>(text);
    ReadAndRewrite<SignalSpec>(text);
    free(text);
    return 0;
}
