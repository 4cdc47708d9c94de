// JSON tokenizer and key lookups.
#include <gtest/gtest.h>

#include <zulta/jsmn.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Parsed keeps its own copy of the text, because every token's start and end are offsets into that
// copy and the lookups later read through p.text.c_str().
struct Parsed {
    std::string text;
    std::vector<jsmntok_t> tok;
    int count = 0;
};

// Tokenizes text with a fresh parser into an array of `room` tokens; count is jsmn_parse's result,
// a token count or a negative JSMN_ERROR_* code, so callers check it before indexing tok.
Parsed parse(const std::string& text, unsigned room = 64) {
    Parsed p;
    p.text = text;
    p.tok.resize(room);
    jsmn_parser parser;
    jsmn_init(&parser);
    // The parse runs on p.text rather than the argument, which keeps the token offsets tied to the
    // string that the Parsed carries.
    p.count = jsmn_parse(&parser, p.text.c_str(), p.text.size(), p.tok.data(), room);
    return p;
}

int countOnly(const std::string& text) {
    jsmn_parser parser;
    jsmn_init(&parser);
    // With no token array and no room, jsmn only counts the tokens; the first test expects the
    // same count as a full parse.
    return jsmn_parse(&parser, text.c_str(), text.size(), nullptr, 0);
}

TEST(Jsmn, TokensTypesParentsAndSizes) {
    // The tokens come in text order: the object, key "a", the array, 1, 2 and "x", six in all.
    const std::string text = R"({"a":[1,2,"x"]})";
    EXPECT_EQ(countOnly(text), 6);
    Parsed p = parse(text);
    ASSERT_EQ(p.count, 6);
    // Types follow jsmn's numbering: 1 object, 2 array, 3 string, 4 primitive. Parents are token
    // indexes, -1 for the root. A key is the parent of its value, so the object's size is 1 (one
    // key), the key's is 1 and the array's is 3.
    const int types[] = {1, 3, 2, 4, 4, 3}, parents[] = {-1, 0, 1, 2, 2, 2},
              sizes[] = {1, 1, 3, 0, 0, 0};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(p.tok[i].type, types[i]) << i;
        EXPECT_EQ(p.tok[i].parent, parents[i]) << i;
        EXPECT_EQ(p.tok[i].size, sizes[i]) << i;
    }
    // Start and end are a half-open byte range; a string token leaves out its quotes, so "x" is
    // one byte long and starts at the x.
    EXPECT_EQ(p.tok[0].start, 0);
    EXPECT_EQ(p.tok[0].end, (int)text.size());
    EXPECT_EQ(p.tok[5].end - p.tok[5].start, 1);
    EXPECT_EQ(text[p.tok[5].start], 'x');
}

TEST(Jsmn, Errors) {
    struct Case {
        const char* text;
        unsigned room;
        int result;
    } cases[] = {
        {R"({"a":[1,2,"x"]})", 3, JSMN_ERROR_NOMEM},
        {R"({"a":1)", 16, JSMN_ERROR_PART},
        {R"({"a":1])", 16, JSMN_ERROR_INVAL},
        {R"({"a":"\q"})", 16, JSMN_ERROR_INVAL},
        {R"({"a":"\u12G4"})", 16, JSMN_ERROR_INVAL},
        {R"({"a":"open)", 16, JSMN_ERROR_PART},
        {"}", 16, JSMN_ERROR_INVAL},
        {"{\"a\":b\x01}", 16, JSMN_ERROR_INVAL},
        {"abc", 16, 1},
        {R"({"a":"\u00e9\n"} ])", 16, 3},  // a stray closer after the top object is ignored
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text, c.room).count, c.result) << c.text;
}

TEST(Jsmn, ResumesAfterNoMemWithLargerArray) {
    const std::string text = R"({"a":[1,2,"x"]})";
    std::vector<jsmntok_t> tok(3);
    jsmn_parser parser;
    jsmn_init(&parser);
    ASSERT_EQ(jsmn_parse(&parser, text.c_str(), text.size(), tok.data(), 3), JSMN_ERROR_NOMEM);
    // resize keeps the three tokens already written, and the parser is not reset, so the second
    // call picks up where the first stopped and reports all six.
    tok.resize(10);
    EXPECT_EQ(jsmn_parse(&parser, text.c_str(), text.size(), tok.data(), 10), 6);
    EXPECT_EQ(tok[5].type, JSMN_STRING);
    EXPECT_EQ(tok[5].parent, 2);
}

TEST(Jsmn, LookupsByLevelAndInstance) {
    // Tokens: 0 root, 1 "a", 2 the 1, 3 "b", 4 the inner object, 5 inner "a", 6 the 2.
    Parsed p = parse(R"({"a":1,"b":{"a":2}})");
    const jsmntok_t* t = p.tok.data();
    const char* js = p.text.c_str();
    ASSERT_EQ(p.count, 7);
    // Each object and key on the way down adds a level: token 1 is at 2 and token 5 at 4. A null
    // array or a negative index gives 0.
    EXPECT_EQ(GetJSONTokenLevel(t, 1), 2);
    EXPECT_EQ(GetJSONTokenLevel(t, 5), 4);
    EXPECT_EQ(GetJSONTokenLevel(nullptr, 1), 0);
    EXPECT_EQ(GetJSONTokenLevel(t, -1), 0);
    // The last two arguments are a start token and a selector. From token 0 with 0 the outer 1 is
    // found; starting at token 4 gives the inner 2; selector 2 from token 0 also reaches the 2;
    // the same selector from token 2 finds nothing and yields 0.
    EXPECT_EQ(GetJSONValueInt64(t, p.count, js, "a", JSMN_UNDEFINED, 0, 0), 1);
    EXPECT_EQ(GetJSONValueInt64(t, p.count, js, "a", JSMN_UNDEFINED, 4, 0), 2);
    EXPECT_EQ(GetJSONValueInt64(t, p.count, js, "a", JSMN_UNDEFINED, 0, 2), 2);
    EXPECT_EQ(GetJSONValueInt64(t, p.count, js, "a", JSMN_UNDEFINED, 2, 2), 0);
    // The type argument changes the result: JSMN_STRING gives the object's raw text, while
    // JSMN_PRIMITIVE gives an empty string.
    EXPECT_EQ(GetJSONValueString(t, p.count, js, "b", JSMN_STRING), R"({"a":2})");
    EXPECT_EQ(GetJSONValueString(t, p.count, js, "b", JSMN_PRIMITIVE), "");
    // GetJSONToken returns the index of the value token: "b" maps to 4, and "a" searched from
    // token 4 maps to 6.
    EXPECT_EQ(GetJSONToken(t, p.count, js, "b", 0, JSMN_UNDEFINED), 4);
    EXPECT_EQ(GetJSONToken(t, p.count, js, "a", 4, JSMN_UNDEFINED), 6);
    // The child lookups look only under the given token. "a" under 4 reads 2; under the root, the
    // JSMN_STRING lookup still reads 1.0; a missing key gives 0.
    EXPECT_EQ(GetJSONChildValueInt64(t, p.count, js, "a", 4, JSMN_UNDEFINED), 2);
    EXPECT_DOUBLE_EQ(GetJSONChildValueFloat64(t, p.count, js, "a", 0, JSMN_STRING), 1.0);
    EXPECT_EQ(GetJSONChildValueUint64(t, p.count, js, "zz", 0, JSMN_UNDEFINED), 0u);
    // len starts at 9 so the test can see a failed lookup set it to 0. "b" is not a child of token
    // 1.
    int len = 9;
    EXPECT_EQ(GetJSONChildValue(t, p.count, js, "b", 1, JSMN_UNDEFINED, len), nullptr);
    EXPECT_EQ(len, 0);
    // An error result or empty key matches nothing.
    EXPECT_EQ(GetJSONToken(t, JSMN_ERROR_PART, js, "a", 0, JSMN_UNDEFINED), -1);
    EXPECT_EQ(GetJSONValue(t, JSMN_ERROR_NOMEM, js, "a", JSMN_UNDEFINED, len), nullptr);
    EXPECT_TRUE(GetJSONArrayIndexes(t, JSMN_ERROR_INVAL, js, "b", JSMN_UNDEFINED).empty());
    EXPECT_EQ(GetJSONValue(t, -1, js, 0, len), nullptr);
    EXPECT_EQ(GetJSONValue(t, p.count, js, "", JSMN_UNDEFINED, len), nullptr);
}

TEST(Jsmn, ValueMatchingTheKeyAndLastToken) {
    // Token 2 is the string value "a", whose text equals the key. A lookup from token 0 returns
    // "a", and one from token 2 reaches the number 5.
    Parsed p = parse(R"({"x":"a","a":5})");
    const char* js = p.text.c_str();
    EXPECT_EQ(GetJSONValueString(p.tok.data(), p.count, js, "a", JSMN_UNDEFINED, 0), "a");
    EXPECT_EQ(GetJSONValueInt64(p.tok.data(), p.count, js, "a", JSMN_UNDEFINED, 2), 5);
    // With the value cut off, the key is the last token and never matches.
    EXPECT_EQ(GetJSONValueString(p.tok.data(), 4, js, "a", JSMN_UNDEFINED, 2), "");
}

TEST(Jsmn, ArrayIndexesAndValuesByToken) {
    // Tokens: 0 root, 1 "a", 2 the array, 3 the 1, 4 the 2, 5 "s", 6 the string value.
    Parsed p = parse(R"({"a":[1,2],"s":"l\n"})");
    const jsmntok_t* t = p.tok.data();
    const char* js = p.text.c_str();
    // The array results are token indexes of the items, not their values; "s" holds no array, so
    // it gives an empty vector.
    EXPECT_EQ(GetJSONArrayIndexes(t, p.count, js, "a", JSMN_UNDEFINED), (std::vector<int>{3, 4}));
    EXPECT_EQ(GetJSONChildArrayIndexes(t, p.count, js, "a", 0, JSMN_UNDEFINED),
              (std::vector<int>{3, 4}));
    EXPECT_TRUE(GetJSONChildArrayIndexes(t, p.count, js, "s", 0, JSMN_UNDEFINED).empty());
    // The value comes back as raw text with its escape left as written, a backslash and an n, not
    // a newline.
    EXPECT_EQ(GetJSONValueString(t, p.count, js, "s", JSMN_UNDEFINED), "l\\n");
    EXPECT_EQ(GetJSONValueString(t, p.count, js, 4), "2");
    // An index equal to the token count is out of range and gives an empty string.
    EXPECT_EQ(GetJSONValueString(t, p.count, js, p.count), "");
    EXPECT_EQ(GetJSONValueInt64(t, p.count, js, 3), 1);
    EXPECT_DOUBLE_EQ(GetJSONValueFloat64(t, p.count, js, 4), 2.0);
}

TEST(Jsmn, AddToJSONRoot) {
    // A null or empty root becomes a new object. A member goes in before the final closing brace,
    // with a comma only when the object already has members. A trailing space after the brace is
    // allowed, a non-object gives "", and "{ }" keeps its inner space and gets no comma.
    EXPECT_EQ(AddToJSONRoot(nullptr, R"("b":2)"), R"({"b":2})");
    EXPECT_EQ(AddToJSONRoot("", R"("b":2)"), R"({"b":2})");
    EXPECT_EQ(AddToJSONRoot(R"({"a":1})", R"("b":2)"), R"({"a":1,"b":2})");
    EXPECT_EQ(AddToJSONRoot(R"({"a":{"c":1}} )", R"("b":2)"), R"({"a":{"c":1},"b":2})");
    EXPECT_EQ(AddToJSONRoot("[1,2]", R"("b":2)"), "");
    EXPECT_EQ(AddToJSONRoot("{ }", R"("b":2)"), R"({ "b":2})");
}

}  // namespace
