// A clear section (comment, CDATA, DOCTYPE) without its closer fails the
// parse with eXMLErrorUnmatchedEndClearTag and gives the empty node, at the
// top level of the document as inside an element.
#include <gtest/gtest.h>

#include <zulta/xml_parser.h>

using namespace tevaku;

TEST(XMLUnclosedClear, FailsAtTopLevelAndInsideElements) {
    const char* docs[] = {
        "<!-- x <a/>",
        "<!-- x",
        "<a/><!-- x",
        "<a><!-- x</a>",
        "<![CDATA[ x <a/>",
        "<a><![CDATA[ x</a>",
        "<!DOCTYPE a [ <!ENTITY e \"v\"> <a/>",
    };
    for (const char* doc : docs) {
        for (const char* tag : {static_cast<const char*>(nullptr), "a"}) {
            XMLResults r;
            XMLNode n = XMLNode::parseString(doc, tag, &r);
            EXPECT_EQ(r.error, eXMLErrorUnmatchedEndClearTag) << doc << " tag " << (tag ? tag : "-");
            EXPECT_TRUE(n.isEmpty()) << doc;
        }
    }
}

TEST(XMLUnclosedClear, ClosedCommentAloneStillOnlyWarns) {
    XMLResults r;
    XMLNode n = XMLNode::parseString("<!-- x -->", nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorNoXMLTagFound);
    EXPECT_FALSE(n.isEmpty());
}
