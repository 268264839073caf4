/*
 * Tests the XML reader from the bottom up: how text is split into items, how the typed readers
 * turn an element into a value, how unknown elements are skipped or copied, and then the free
 * functions that work on strings and files. Many parser tests wrap their input in a DOC and read
 * its first item before calling a reader, because a reader such as parse_int looks at the item
 * already held by the parser. Cases sit in tables with the input beside the expected outcome, and
 * outputs often start with a marker value that shows whether a failed call touched them.
 */
#include "lib/parse.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/syscalls.h"

namespace {

// A parser over a text in memory.
struct DOC {
    // Owned by the DOC, so a caller may pass a temporary string and the text lives as long as the
    // parser over it.
    std::string text;
    MIOFILE mf;
    XML_PARSER xp{&mf};
    explicit DOC(std::string t) : text(std::move(t)) { mf.init_buf_read(text.c_str()); }
    // Reads the first item, as a record parser does before trying readers.
    DOC& first() {
        EXPECT_FALSE(xp.get_tag());
        // Allows a reader to be chained onto a temporary DOC, which lives until the end of the
        // full expression.
        return *this;
    }
    // The remaining items as "T:name" / "D:text", up to the end signal.
    std::vector<std::string> items() {
        std::vector<std::string> out;
        // get_tag returns true at the end of input, not on success, so the loop runs while it is
        // false.
        while (!xp.get_tag())
            out.push_back(std::string(xp.is_tag() ? "T:" : "D:") + xp.current_item);
        return out;
    }
};

// A stdio stream holding `text` (NUL bytes included).
FILE* stream_of(const std::string& text) {
    FILE* f = tmpfile();
    // Written by length, since fputs would stop at the first NUL.
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

using ITEMS = std::vector<std::string>;

}  // namespace

// Text is trimmed at both ends and attributes are dropped, while the slash of a self-closing tag
// is kept at the end of its name, as in "a/". CDATA comes out as data with its markup and entities
// untouched, and it too is trimmed. Its end marker is the last two brackets before the '>', so of
// three brackets after an x the first is content, giving "x]".
TEST(XmlParser, ItemSequences) {
    struct CASE {
        const char* in;
        ITEMS want;
    } cases[] = {
        {"<a>x</a>", {"T:a", "D:x", "T:/a"}},
        {"  <a>\n  two words \t</a>", {"T:a", "D:two words", "T:/a"}},
        {"<a/><a /><a x=\"1\"/>", {"T:a/", "T:a/", "T:a/"}},
        {"<a x=\"p/q\">", {"T:a/"}},  // a slash anywhere moves into the tag
        {"<a><!-- c <b> --><b/></a>", {"T:a", "T:b/", "T:/a"}},
        {"<!----><a/>", {"T:a/"}},
        {"<a><![CDATA[ <x>&amp; ]]></a>", {"T:a", "D:<x>&amp;", "T:/a"}},
        {"<a><![CDATA[x]>y]]></a>", {"T:a", "D:x]>y", "T:/a"}},
        {"<a><![CDATA[x]]]></a>", {"T:a", "D:x]", "T:/a"}},
        {"<a><![CDATA[]]]]></a>", {"T:a", "D:]]", "T:/a"}},
        {"<?xml version=\"1.0\"?><r/>", {"T:?xml", "T:r/"}},
        {"<a>x", {"T:a"}},          // text cut off by the end of input is dropped
        {"<a><!-- open", {"T:a"}},  // so is an unterminated comment
        {"<a>\xe9t\xc3\xa9</a>", {"T:a", "D:\xe9t\xc3\xa9", "T:/a"}},
        {"", {}},
    };
    for (const CASE& c : cases) EXPECT_EQ(DOC(c.in).items(), c.want) << c.in;
}

// Each item's start (its '<', or its text's first byte) is where get_tag
// leaves it, past whitespace, comments and the items' own lines.
TEST(XmlParser, ItemsKnowWhereTheyStart) {
    MIOFILE mf;
    mf.init_buf_read(
        "<?xml?>\n<root>\n  <!-- a\n comment --> <a x=\"1\">\n\ttext here</a>"
        "<![CDATA[\n]]>\n<b/>");
    XML_PARSER xp(&mf);
    // parse_start passes the XML declaration and leaves the position of the root tag, which
    // becomes the first entry of the string.
    ASSERT_TRUE(xp.parse_start("root"));
    std::string at = std::to_string(xp.item_line) + ":" + std::to_string(xp.item_column);
    while (!xp.get_tag()) {
        at += " " + std::string(xp.current_item) + "@" + std::to_string(xp.item_line) + ":" +
              std::to_string(xp.item_column);
    }
    // A tab counts as one column, so the text after it starts at 5:2. The CDATA section holds only
    // a newline and trims to an empty item, but it is still reported, at its opening in 5:15.
    EXPECT_EQ(at, "2:1 a@4:14 text here@5:2 /a@5:11 @5:15 b/@7:1");
}

TEST(XmlParser, AttributesAreRawAndCut) {
    DOC d("<port_forward  host=\"a b\"  guest='2'/>");
    char attr[64];
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ(d.xp.current_item, "port_forward/");
    // One blank after the name is taken as the separator and the second stays in the attributes.
    // The closing slash has moved to the name.
    EXPECT_STREQ(attr, " host=\"a b\"  guest='2'");
    DOC e("<t abcdefghij>");
    char small[5];
    ASSERT_FALSE(e.xp.get_tag(small, sizeof(small)));
    EXPECT_STREQ(e.xp.current_item, "t");
    // Attributes that do not fit are cut to four characters and a NUL, and the tag is still
    // delivered.
    EXPECT_STREQ(small, "abcd");
}

TEST(XmlParser, NulByteEndsInputLikeEndOfFile) {
    // The length of 24 keeps the bytes after the NUL in the stream, so the parser stops at the NUL
    // although more input follows it.
    const std::string text("<r><a>1</a>\0<b>2</b></r>", 24);
    FILE* f = stream_of(text);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    ITEMS got;
    while (!xp.get_tag()) got.push_back(xp.current_item);
    EXPECT_EQ(got, (ITEMS{"r", "a", "1", "/a"}));
    fclose(f);
}

TEST(XmlParser, LongItemsAreCutOrEndTheInput) {
    struct CASE {
        size_t n;
        bool ends;
    } cases[] = {{246, false}, {247, false}, {4095, false}, {4096, true}, {5000, true}};
    // Items of up to 4095 characters are read, but just the first 246 are kept: 246 survives whole
    // and 247 loses one character. From 4096 on, get_tag reports the end of input instead.
    for (const CASE& c : cases) {
        const std::string body(c.n, 'x');
        // The same body serves once as text and once as a tag name, as both share these limits.
        for (const std::string& doc : {"<r>" + body + "</r>", "<r><" + body + "></r>"}) {
            DOC d(doc);
            d.first();
            EXPECT_EQ(d.xp.get_tag(), c.ends) << c.n;
            // strnlen stops at 4096, so an item without a NUL fails the check instead of being
            // read without bound.
            EXPECT_LT(strnlen(d.xp.current_item, 4096), 4096u) << c.n;  // still terminated
            if (!c.ends) {
                EXPECT_EQ(std::string(d.xp.current_item), body.substr(0, 246)) << c.n;
            }
        }
    }
    // CDATA content shares the item buffer with its "]]>": 4084 characters
    // fit; one more and the section swallows the rest of the input.
    for (size_t n : {size_t(4084), size_t(4085)}) {
        DOC d("<r><![CDATA[" + std::string(n, 'c') + "]]></r><k/>");
        d.first();
        EXPECT_EQ(d.xp.get_tag(), n > 4084) << n;
        // With 4084 characters the end tag and the following element are still there to read; with
        // 4085 nothing is left.
        EXPECT_EQ(d.items(), n > 4084 ? ITEMS{} : ITEMS({"T:/r", "T:k/"})) << n;
    }
}

// The declaration and comments may come before the root tag, but text or another element may not.
TEST(XmlParser, ParseStart) {
    struct CASE {
        const char* in;
        bool ok;
    } cases[] = {
        {"<vbox_job>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
        {"<!-- note -->\n<vbox_job>", true},
        {"<?xml version=\"1.0\"?><other>", false},
        {"<other>", false},
        {"text<vbox_job>", false},
        {"<?xml version=\"1.0\"?>text", false},
        {"", false},
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        EXPECT_EQ(d.xp.parse_start("vbox_job"), c.ok) << c.in;
        // The item is empty whether or not the root matched, so the caller needs get_tag before
        // trying any reader.
        EXPECT_STREQ(d.xp.current_item, "");
    }
}

// The prefix selects the base: 0x1F is 31 and 017 is octal, 15. Empty content counts as 0, yet a
// self-closing element is refused, as are trailing characters, a wrong end tag and a value one
// above INT_MAX.
TEST(XmlParser, ParseInt) {
    struct CASE {
        const char* in;
        bool ok;
        int value;
    } cases[] = {
        {"<v>42</v>", true, 42},
        {"<v> 0x1F </v>", true, 31},
        {"<v>017</v>", true, 15},
        {"<v>-2147483648</v>", true, INT_MIN},
        {"<v><![CDATA[ 7 ]]></v>", true, 7},
        {"<v></v>", true, 0},
        {"<v/>", false, -1},
        {"<v>12abc</v>", false, -1},
        {"<v>2147483648</v>", false, -1},
        {"<v>1</w>", false, -1},
        {"<v>1 <x/></v>", false, -1},
        {"<v>1", false, -1},
        {"<v><x/></v>", false, -1},
        {"<w>1</w>", false, -1},
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        d.first();
        // Stays -1 on failure, which shows that a refused value is not stored.
        int v = -1;
        EXPECT_EQ(d.xp.parse_int("v", v), c.ok) << c.in;
        EXPECT_EQ(v, c.value) << c.in;
    }
}

TEST(XmlParser, OtherNumericReaders) {
    double d = -1;
    EXPECT_TRUE(DOC("<d> 1.5e3 </d>").first().xp.parse_double("d", d));
    EXPECT_EQ(d, 1500);
    EXPECT_TRUE(DOC("<d></d>").first().xp.parse_double("d", d));
    EXPECT_EQ(d, 0);
    // Refuses numbers with trailing characters and those too large for a double, and also nan and
    // infinity, which strtod by itself would accept.
    for (const char* bad : {"<d>abc</d>", "<d>1e999</d>", "<d>1.5x</d>", "<d/>", "<d>nan</d>",
                            "<d>-inf</d>", "<d>infinity</d>"}) {
        d = -1;
        EXPECT_FALSE(DOC(bad).first().xp.parse_double("d", d)) << bad;
        EXPECT_EQ(d, -1) << bad;
    }
    unsigned long ul = 0;
    EXPECT_TRUE(DOC("<u>0xffffffff</u>").first().xp.parse_ulong("u", ul));
    // The value fits even where unsigned long has 32 bits.
    EXPECT_EQ(ul, 0xffffffffUL);
    unsigned long long ull = 0;
    // The largest 64-bit value; the next one up must fail rather than be clamped or wrap.
    EXPECT_TRUE(DOC("<u>18446744073709551615</u>").first().xp.parse_ulonglong("u", ull));
    EXPECT_EQ(ull, 18446744073709551615ULL);
    EXPECT_FALSE(DOC("<u>18446744073709551616</u>").first().xp.parse_ulonglong("u", ull));
}

// A self-closing element means true, and otherwise any nonzero number does, so 0x10 is true.
// Unlike parse_int, empty content is an error here, and the word "true" is not understood.
TEST(XmlParser, ParseBool) {
    struct CASE {
        const char* in;
        bool ok, value;
    } cases[] = {
        {"<b/>", true, true},          {"<b />", true, true},         {"<b>1</b>", true, true},
        {"<b>0</b>", true, false},     {"<b> 0x10 </b>", true, true}, {"<b></b>", false, false},
        {"<b>true</b>", false, false}, {"<b>1</c>", false, false},    {"<c/>", false, false},
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        d.first();
        bool v = !c.value;  // so a stored value is visible
        EXPECT_EQ(d.xp.parse_bool("b", v), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.in;
        }
    }
}

// Entities are decoded in plain text but left alone in CDATA. An empty element gives an empty
// string in both of its forms, while a nested element makes the read fail.
TEST(XmlParser, ParseStrAndString) {
    struct CASE {
        const char* in;
        bool ok;
        const char* value;
    } cases[] = {
        {"<s>a &amp; b &lt;c&gt;</s>", true, "a & b <c>"},
        {"<s><![CDATA[ a &amp; b ]]></s>", true, "a &amp; b"},
        {"<s/>", true, ""},
        {"<s></s>", true, ""},
        {"<s>\n  x  \n</s>", true, "x"},
        {"<s>x<t/></s>", false, ""},
        {"<s><t/></s>", false, ""},
        {"<s>x", false, ""},
    };
    for (const CASE& c : cases) {
        char buf[64] = "";
        EXPECT_EQ(DOC(c.in).first().xp.parse_str("s", buf, sizeof(buf)), c.ok) << c.in;
        // After a failure the buffer of parse_str is not checked; the parse_string call below must
        // leave its target as it was.
        if (c.ok) {
            EXPECT_STREQ(buf, c.value) << c.in;
        }
        std::string s = "old";
        EXPECT_EQ(DOC(c.in).first().xp.parse_string("s", s), c.ok) << c.in;
        EXPECT_EQ(s, c.ok ? c.value : "old") << c.in;
    }
    // Three characters and the NUL fit. The four of "abcd" are refused, not cut to size.
    char small[4];
    EXPECT_FALSE(DOC("<s>abcd</s>").first().xp.parse_str("s", small, sizeof(small)));
    EXPECT_TRUE(DOC("<s>abc</s>").first().xp.parse_str("s", small, sizeof(small)));
    // parse_string is not bound by the 4095 characters that get_tag can take.
    std::string big(100000, 'q'), s;
    EXPECT_TRUE(DOC("<s>" + big + "</s>").first().xp.parse_string("s", s));
    EXPECT_EQ(s, big);
    // A large section of "]>" (each '>' could end it) reads whole, in one
    // pass over the input.
    std::string near_ends;
    for (int i = 0; i < 100000; ++i) near_ends += "]>";
    EXPECT_TRUE(DOC("<s><![CDATA[" + near_ends + "]]></s>").first().xp.parse_string("s", s));
    EXPECT_EQ(s, near_ends);
}

// One item read into a 4-byte buffer (3 characters) with a 16-byte
// attribute buffer: the outcome, the item and the raw attributes.
TEST(XmlParser, GetAuxOutcomes) {
    struct CASE {
        const char* in;
        // A text, tag or CDATA result says what the buffer holds; after overflow or end of input
        // its content is not checked.
        XML_ITEM r;
        const char* buf;  // checked for tag, text and CDATA
        const char* attr;
    } cases[] = {
        {" \t\n<abc>", XML_PARSE_TAG, "abc", ""},
        {"<abcd>", XML_PARSE_OVERFLOW, nullptr, ""},
        {"<a  x = \"1\" >", XML_PARSE_TAG, "a", " x = \"1\" "},  // attributes not stripped
        {"<t x=\"p/q\">", XML_PARSE_TAG, "t/", "x=\"pq\""},
        {"<t 0123456789abcdefgh>", XML_PARSE_TAG, "t", "0123456789abcde"},
        {"<ab", XML_PARSE_EOF, nullptr, ""},
        {"<abcdef", XML_PARSE_OVERFLOW, nullptr, ""},  // overflow is met before the end
        {" ab <", XML_PARSE_DATA, "ab", ""},
        {"abcd<", XML_PARSE_OVERFLOW, nullptr, ""},
        {"ab", XML_PARSE_EOF, nullptr, ""},  // text needs its '<'
        {"abcdef", XML_PARSE_OVERFLOW, nullptr, ""},
        {"<!-- <x> --> <b>", XML_PARSE_TAG, "b", ""},
        {"<!-- x -->", XML_PARSE_EOF, nullptr, ""},
        {"<![CDATA[ x]]>", XML_PARSE_OVERFLOW, nullptr, ""},  // the opener itself must fit
        {"", XML_PARSE_EOF, nullptr, ""},
        {" \r\n ", XML_PARSE_EOF, nullptr, ""},
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        char buf[4];
        // A tag without attributes must clear this to an empty string, not leave the old text in
        // place.
        char attr[16] = "stale";
        EXPECT_EQ(d.xp.get_aux(buf, sizeof(buf), attr, sizeof(attr)), c.r) << c.in;
        if (c.buf) {
            EXPECT_STREQ(buf, c.buf) << c.in;
        }
        // Attributes are compared for tags alone. A slash inside them is taken out and added to
        // the name, so p/q leaves pq and the tag becomes "t/".
        if (c.r == XML_PARSE_TAG) {
            EXPECT_STREQ(attr, c.attr) << c.in;
        }
    }
    // The '<' that ends a text is left for the next item.
    DOC d("ab<c><![CDATA[ x ]]>");
    char buf[16];
    // A null attribute buffer of size 0 is accepted when the attributes are not wanted.
    EXPECT_EQ(d.xp.get_aux(buf, sizeof(buf), nullptr, 0), XML_PARSE_DATA);
    EXPECT_EQ(d.xp.get_aux(buf, sizeof(buf), nullptr, 0), XML_PARSE_TAG);
    EXPECT_STREQ(buf, "c");
    EXPECT_EQ(d.xp.get_aux(buf, sizeof(buf), nullptr, 0), XML_PARSE_CDATA);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(d.xp.get_aux(buf, sizeof(buf), nullptr, 0), XML_PARSE_EOF);
}

// parse_str_aux reads content and end tag whatever current_item holds; each
// document starts with "<o>", read first, so item_is_tag begins true. The
// buffer holds 15 characters of raw content.
TEST(XmlParser, ParseStrAux) {
    struct CASE {
        const char* in;
        bool ok;
        const char* value;
        // Follows the last item that was delivered. In "x y" the input ends before the text is
        // complete, so the flag keeps the true of the first tag; where x is followed by a cut-off
        // end tag, the text was delivered and the flag is false.
        bool is_tag_after;
    } cases[] = {
        {"<o> a &amp; b </s>", true, "a & b", true},
        {"<o><![CDATA[&lt;]]></s>", true, "&lt;", true},
        {"<o></s>", true, "", true},
        {"<o>abcdefghijklmno</s>", true, "abcdefghijklmno", true},
        {"<o>&amp;&amp;&amp;&amp;</s>", false, nullptr, true},  // too long before unescaping
        {"<o>abcdefghijklmnop</s>", false, nullptr, true},
        {"<o></t>", false, nullptr, true},
        {"<o><s/>", false, nullptr, true},
        {"<o>x</t>", false, nullptr, true},
        {"<o>x<s>", false, nullptr, true},
        {"<o><![CDATA[a]]>b</s>", false, nullptr, false},
        {"<o>x</s", false, nullptr, false},
        {"<o>x y", false, nullptr, true},
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        d.first();
        // The limit applies to the raw text: four ampersand entities take 20 characters and fail,
        // although they would decode to four.
        char buf[16] = "stale";
        EXPECT_EQ(d.xp.parse_str_aux("s", buf, sizeof(buf)), c.ok) << c.in;
        if (c.ok) {
            EXPECT_STREQ(buf, c.value) << c.in;
        }
        EXPECT_EQ(d.xp.item_is_tag, c.is_tag_after) << c.in;
        // The content and end tag are read through other storage, so the opening tag's name
        // survives.
        EXPECT_STREQ(d.xp.current_item, "o") << c.in;
    }
    // An end tag too long for the reader's own buffer is an overflow.
    DOC d("<o>x</" + std::string(300, 's') + ">");
    d.first();
    char buf[8];
    EXPECT_FALSE(d.xp.parse_str_aux(std::string(300, 's').c_str(), buf, sizeof(buf)));
}

TEST(XmlParser, ReaderOfAnotherElementConsumesNothing) {
    DOC d("<n>5</n>");
    d.first();
    char buf[16];
    double x;
    bool b;
    std::string s;
    // A name that does not match is refused before any input is read, which lets a caller try one
    // reader after another on the same item.
    EXPECT_FALSE(d.xp.parse_str("m", buf, sizeof(buf)));
    EXPECT_FALSE(d.xp.parse_string("m", s));
    EXPECT_FALSE(d.xp.parse_double("m", x));
    EXPECT_FALSE(d.xp.parse_bool("m", b));
    int v = 0;
    // Succeeds just because the four failed readers left both the item and the input where they
    // were.
    EXPECT_TRUE(d.xp.parse_int("n", v));
    EXPECT_EQ(v, 5);
}

TEST(XmlParser, RecordLoopWithUnknownElements) {
    // The unknown element holds nested elements, loose text and a CDATA section that spells out
    // its own end tag; none of these may end the skip early or reach the record.
    DOC d(
        "<?xml version=\"1.0\"?>\n<rec>\n  <!-- generated -->\n  <name>vm&amp;1</name>\n"
        "  <extra a=\"1\"><in>x</in><in2/><deep><in>y</in></deep>tail<![CDATA[</extra>]]></extra>\n"
        "  stray\n  <count>0x10</count>\n  <flag/>\n</rec>\n");
    ASSERT_TRUE(d.xp.parse_start("rec"));
    std::string name;
    int count = 0;
    bool flag = false, done = false;
    int stray = 0;
    // The order inside the loop matters: text is set aside first, then the record's end tag is
    // tested, then the readers are tried, and what none of them took is skipped.
    while (!d.xp.get_tag()) {
        if (!d.xp.is_tag()) {
            ++stray;
            continue;
        }
        if (d.xp.match_tag("/rec")) {
            // Tells a record that was closed from input that merely ran out, which ends the loop
            // as well.
            done = true;
            break;
        }
        if (d.xp.parse_string("name", name)) continue;
        if (d.xp.parse_int("count", count)) continue;
        if (d.xp.parse_bool("flag", flag)) continue;
        // Skips the children along with the element, so an inner tag cannot be taken for a field
        // of the record.
        d.xp.skip_unexpected(d.xp.current_item, false, "rec");
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(name, "vm&1");
    EXPECT_EQ(count, 16);
    EXPECT_TRUE(flag);
    // Counts the one word between the elements; "tail" lies inside the skipped element and must
    // not show up here.
    EXPECT_EQ(stray, 1);
}

TEST(XmlParser, SkipUnexpected) {
    testing::internal::CaptureStderr();
    // The inner element has the same name as the skipped one, so its end tag must not be taken for
    // the outer one.
    DOC d("<u><u>x</u><v/></u><k/>");
    d.first();
    d.xp.skip_unexpected("u", true, "TEST::parse");
    const std::string err = testing::internal::GetCapturedStderr();
    // Searches for the message instead of comparing the whole output, as other text comes before
    // it.
    EXPECT_NE(err.find(": Unrecognized XML tag '<u>' in TEST::parse; skipping\n"),
              std::string::npos);
    EXPECT_EQ(d.items(), ITEMS{"T:k/"});

    DOC e("<x/><k/>");  // nothing to skip after a self-closing tag
    e.first();
    // The name passed in is the parser's own current_item, so it ends in a slash here.
    e.xp.skip_unexpected(e.xp.current_item, false, "");
    EXPECT_EQ(e.items(), ITEMS{"T:k/"});

    // Nesting far deeper than any stack frame budget, and a CDATA section
    // longer than the tag buffer, are skipped whole.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    for (int i = 0; i < 200000; ++i) deep += "</a>";
    DOC f("<u>" + deep + "<![CDATA[" + std::string(1000, 'c') + "</u>]]></u><k/>");
    f.first();
    f.xp.skip_unexpected("u", false, "");
    EXPECT_EQ(f.items(), ITEMS{"T:k/"});

    DOC g("<u><v>");  // end of input ends the skip
    g.first();
    g.xp.skip_unexpected("u", false, "");
    // The parser still reports the end of input after the skip has run into it.
    EXPECT_TRUE(g.xp.get_tag());
}

// The copy is rebuilt from items: attributes and the whitespace around text are lost, but entities
// stay escaped, so the result is still XML. On failure the output is left with the first tag
// alone.
TEST(XmlParser, CopyElement) {
    struct CASE {
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {"<e a=\"1\">\n <x>1 &amp;</x>\n</e>", 0, "<e><x>1 &amp;</x></e>"},
        {"<e/>", 0, "<e/>"},
        {"<e></e>", 0, "<e></e>"},
        {"</e>", ERR_XML_PARSE, "</e>"},
        {"<e><x>", ERR_XML_PARSE, "<e>"},
    };
    for (const CASE& c : cases) {
        std::string out;
        EXPECT_EQ(DOC(c.in).first().xp.copy_element(out), c.rc) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    // The limit of 1023 includes the end tag of 4 characters: 1019 characters of text pass and
    // 1020 fail.
    const std::string fits(1023 - 4, 'y'), over(1023 - 3, 'y');
    std::string out;
    EXPECT_EQ(DOC("<e>" + fits + "</e>").first().xp.copy_element(out), 0);
    EXPECT_EQ(out, "<e>" + fits + "</e>");
    EXPECT_EQ(DOC("<e>" + over + "</e>").first().xp.copy_element(out), ERR_XML_PARSE);
    EXPECT_EQ(out, "<e>");
}

TEST(ParseInMemory, BoolStrAttrAndNumbers) {
    bool b = false;
    // This function takes the bare element name, whereas the string and number functions below
    // take the tag with its bracket. The && reads b after the call has set it.
    EXPECT_TRUE(parse_bool("<x><suspend_network/></x>", "suspend_network", b) && b);
    EXPECT_TRUE(parse_bool("<suspend_network />", "suspend_network", b) && b);
    EXPECT_TRUE(parse_bool("<suspend_network> 0 </suspend_network>", "suspend_network", b));
    EXPECT_FALSE(b);
    // Less strict than the parser's own reader: the number ends at the first other character and
    // no end tag is needed.
    EXPECT_TRUE(parse_bool("<suspend_network>7junk", "suspend_network", b) && b);
    EXPECT_FALSE(parse_bool("<other/>", "suspend_network", b));
    EXPECT_FALSE(parse_bool("suspend_network", "suspend_network", b));
    // A number too large to convert is refused instead of counting as nonzero.
    EXPECT_FALSE(parse_bool("<n>99999999999999999999999</n>", "n", b));
    double kept = 4;
    EXPECT_FALSE(parse_double("<e>nan</e>", "<e>", kept));
    EXPECT_FALSE(parse_double("<e>inf</e>", "<e>", kept));
    EXPECT_EQ(kept, 4);

    char out[8];
    // Leaving the '>' off the search text lets it match a tag with attributes; the content starts
    // after that tag's own '>'.
    EXPECT_TRUE(parse_str("<a><t k='1'> x&lt;y </t>", "<t", out, sizeof(out)));
    EXPECT_STREQ(out, "x<y");
    EXPECT_TRUE(parse_str("<t>abcdefghij</t>", "<t>", out, sizeof(out)));
    // This version cuts a long value to fit and still succeeds, where the parser's parse_str would
    // fail.
    EXPECT_STREQ(out, "abcdefg");
    strcpy(out, "kept");
    EXPECT_FALSE(parse_str("<t>no end", "<t>", out, sizeof(out)));
    EXPECT_FALSE(parse_str("<u>x</u>", "<t>", out, sizeof(out)));
    EXPECT_STREQ(out, "kept");
    std::string s;
    EXPECT_TRUE(parse_str(("<t>" + std::string(2000, 'z') + "</t>").c_str(), "<t>", s));
    // The string version is limited as well, to 1023 of the 2000 characters.
    EXPECT_EQ(s, std::string(1023, 'z'));

    char attr[4];
    parse_attr("<venue name=\"home\">", "name", attr, sizeof(attr));
    EXPECT_STREQ(attr, "hom");
    parse_attr("<venue name=home>", "name", attr, sizeof(attr));
    // An unquoted value gives an empty string, the same as a missing attribute, so the two cannot
    // be told apart.
    EXPECT_STREQ(attr, "");
    parse_attr("<venue>", "name", attr, sizeof(attr));
    EXPECT_STREQ(attr, "");

    int i = 0;
    double d = 0;
    EXPECT_TRUE(parse_int("<n> 0x20</n>", "<n>", i));
    EXPECT_EQ(i, 32);
    EXPECT_TRUE(parse_double("<wss>1.5e6</wss>", "<wss>", d));
    EXPECT_EQ(d, 1.5e6);
    EXPECT_FALSE(parse_double("<wss>x</wss>", "<wss>", d));
    EXPECT_FALSE(parse_int("<n>99999999999</n>", "<n>", i));
    EXPECT_FALSE(parse_int("<m>1</m>", "<n>", i));
    // Neither the number out of range nor the missing tag changed the value stored before.
    EXPECT_EQ(i, 32);
}

TEST(ParseInMemory, Escape) {
    struct CASE {
        const char* in;
        // Tab, newline and carriage return become numeric references and other control characters
        // are dropped. '>' and both quotes pass unchanged.
        const char* xml;
        // This function replaces the bytes above 127 and nothing else: 0xE9 becomes the reference
        // for 233, while '<' and '&' stay as they are.
        const char* non_ascii;
    } cases[] = {
        {"a<b&c>\"'", "a&lt;b&amp;c>\"'", "a<b&c>\"'"},
        {"caf\xe9", "caf&#233;", "caf&#233;"},
        {"t\tn\nr\r\x01\x1f.", "t&#9;n&#10;r&#13;.", "t\tn\nr\r\x01\x1f."},
        {"", "", ""},
    };
    for (const CASE& c : cases) {
        char out[64];
        xml_escape(c.in, out, sizeof(out));
        EXPECT_STREQ(out, c.xml) << c.in;
        non_ascii_escape(c.in, out, sizeof(out));
        EXPECT_STREQ(out, c.non_ascii) << c.in;
    }
    // Escaping stops before the buffer could overflow, whatever the input.
    for (int len = 1; len < 40; ++len) {
        // Eight marker bytes lie past the length that is passed in, and the loop below checks that
        // none was overwritten. Each input byte expands to six characters, so the varying length
        // makes the output end at different points within a reference.
        std::vector<char> out(static_cast<size_t>(len) + 8, 'G');
        xml_escape(std::string(50, '\xff').c_str(), out.data(), len);
        EXPECT_LT(strlen(out.data()), static_cast<size_t>(len));
        for (size_t k = static_cast<size_t>(len); k < out.size(); ++k) EXPECT_EQ(out[k], 'G');
    }
}

TEST(ParseInMemory, Unescape) {
    struct CASE {
        // Decoding is a single pass, so an escaped ampersand followed by "lt;" gives the text of
        // an entity and is not decoded again. A numeric reference stops at the first non-digit and
        // drops the rest up to the ';', a missing ';' is tolerated, and a huge number becomes
        // 0xFF. Unknown names and hexadecimal references stay as written.
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"x&#65;y&#233;", "xAy\xe9"},
        {"&#66 junk; rest", "B rest"},
        {"&#67", "C"},
        {"&#99999999999999999999999;ok", "\xffok"},
        {"&foo; & &#; &#x41;", "&foo; & &#; &#x41;"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        xml_unescape(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(ParseFiles, CopyElementContents) {
    const std::string text = "line1\nline2\n</end>\nafter\n";
    char out[64];
    FILE* f = stream_of(text);
    // The buffer versions work by whole lines, and the line with the end tag is read but not
    // copied.
    EXPECT_EQ(copy_element_contents(f, "</end>", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "line1\nline2\n");
    fclose(f);
    f = stream_of(text);
    // "line1" with its newline and NUL takes 7 of the 8 bytes, so the second line cannot be added.
    EXPECT_EQ(copy_element_contents(f, "</end>", out, 8), ERR_XML_PARSE);
    EXPECT_STREQ(out, "line1\n");  // the line that did not fit is dropped
    EXPECT_NE(fgets(out, sizeof(out), f), nullptr);
    EXPECT_STREQ(out, "after\n");  // reading went on through the end tag
    fclose(f);
    f = stream_of("no end\n");
    EXPECT_EQ(copy_element_contents(f, "</end>", out, sizeof(out)), ERR_XML_PARSE);
    fclose(f);

    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    EXPECT_EQ(copy_element_contents(mf, "</end>", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "line1\nline2\n");
    mf.init_buf_read(text.c_str());
    EXPECT_EQ(copy_element_contents(mf, "</end>", out, 8), ERR_XML_PARSE);

    std::string s;
    // The string version for streams goes by characters, so the end tag may stand in the middle of
    // a line.
    f = stream_of("a<b>c</end>x");
    EXPECT_EQ(copy_element_contents(f, "</end>", s), 0);
    EXPECT_EQ(s, "a<b>c");
    EXPECT_EQ(fgetc(f), EOF);  // the character after the end tag was taken
    fclose(f);
    f = stream_of("abc</end>");
    // Succeeds with no character following the end tag.
    EXPECT_EQ(copy_element_contents(f, "</end>", s), 0);
    EXPECT_EQ(s, "abc");
    fclose(f);
    f = stream_of("abc</en");
    EXPECT_EQ(copy_element_contents(f, "</end>", s), ERR_XML_PARSE);
    fclose(f);

    mf.init_buf_read(text.c_str());
    EXPECT_EQ(copy_element_contents(mf, "</end>", s), 0);
    EXPECT_EQ(s, "line1\nline2\n");
    testing::internal::CaptureStderr();
    mf.init_buf_read("x\n");
    EXPECT_EQ(copy_element_contents(mf, "</end>", s), ERR_XML_PARSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");
}

TEST(ParseFiles, DupElementAndContents) {
    char* out = nullptr;
    FILE* f = stream_of("  <a>1</a>\n</project_preferences>\n");
    // The result is allocated for the caller, who frees it.
    EXPECT_EQ(dup_element_contents(f, "</project_preferences>", &out), 0);
    EXPECT_STREQ(out, "  <a>1</a>\n");
    free(out);
    fclose(f);
    f = stream_of("x\n");
    EXPECT_EQ(dup_element_contents(f, "</p>", &out), ERR_XML_PARSE);
    fclose(f);

    out = nullptr;
    f = stream_of("<a>1</a>\n  </project_preferences> trailing\nnext\n");
    EXPECT_EQ(dup_element(f, "project_preferences", &out), 0);
    // The opening and end tags are written anew on lines of their own, so the indent and the
    // trailing text of the input's end tag are gone.
    EXPECT_STREQ(out, "<project_preferences>\n<a>1</a>\n</project_preferences>\n");
    free(out);
    fclose(f);
    f = stream_of("<a>1</a>\n");
    EXPECT_EQ(dup_element(f, "project_preferences", &out), ERR_XML_PARSE);
    fclose(f);

    // Long lines: the end tag is found wherever it falls, also across the
    // 255-character pieces a line is read in; long lines before it are kept.
    for (size_t pad : {size_t(240), size_t(250), size_t(254), size_t(600)}) {
        const std::string lead = std::string(pad, 'x');
        out = nullptr;
        f = stream_of(lead + "\n" + lead + "</project_preferences>\n");
        ASSERT_EQ(dup_element(f, "project_preferences", &out), 0) << pad;
        // Text in front of the end tag on the same line is dropped, which is why the padding
        // appears once and not twice.
        EXPECT_EQ(std::string(out), "<project_preferences>\n" + lead + "\n</project_preferences>\n")
            << pad;
        free(out);
        fclose(f);
        out = nullptr;
        f = stream_of(lead + "\n" + lead + "</p>\n");
        ASSERT_EQ(dup_element_contents(f, "</p>", &out), 0) << pad;
        EXPECT_EQ(std::string(out), lead + "\n") << pad;
        free(out);
        fclose(f);
    }
    // A NUL byte at the start of a line (here after a line long enough to
    // live on the heap) adds nothing to it.
    const std::string long_line = std::string(40, 'y') + "\n";
    out = nullptr;
    // The length of 3 keeps the leading NUL, which would otherwise make this an empty string.
    f = stream_of(long_line + std::string("\0x\n", 3) + "<a/>\n</p>\n");
    ASSERT_EQ(dup_element_contents(f, "</p>", &out), 0);
    EXPECT_EQ(std::string(out), long_line + "<a/>\n");
    free(out);
    fclose(f);
}

TEST(ParseInMemory, BufferEdits) {
    // The edits grow the text in place and are not told the buffer size, so the caller has to
    // leave enough room.
    char buf[4096];
    strcpy(buf, "<a><b>old</b></a>");
    replace_element_contents(buf, "<b>", "</b>", "new text");
    EXPECT_STREQ(buf, "<a><b>new text</b></a>");
    replace_element_contents(buf, "<c>", "</c>", "x");
    EXPECT_STREQ(buf, "<a><b>new text</b></a>");
    EXPECT_TRUE(remove_element(buf, "<b>", "</b>"));
    EXPECT_STREQ(buf, "<a></a>");
    // Without the end tag nothing is removed; the replacement that follows finds the text intact.
    EXPECT_FALSE(remove_element(buf, "<a>", "</z>"));
    EXPECT_TRUE(str_replace(buf, "<a>", "<alpha>"));
    EXPECT_STREQ(buf, "<alpha></a>");
    EXPECT_FALSE(str_replace(buf, "zz", "y"));

    char out[64];
    const char* prefs =
        "<p>1</p><venue name=\"home\"><p>2</p></venue><q/><venue name=\"work\"><p>3</p></venue>";
    // A matching venue gives its own contents. With no match the result is the text with every
    // venue element taken out.
    extract_venue(prefs, "home", out, sizeof(out));
    EXPECT_STREQ(out, "<p>2</p>");
    extract_venue(prefs, "school", out, sizeof(out));
    EXPECT_STREQ(out, "<p>1</p><q/>");
    // A venue that is never closed takes the rest of the text with it.
    extract_venue("<a/><venue name=\"x\">open", "y", out, sizeof(out));
    EXPECT_STREQ(out, "<a/>");
    extract_venue(prefs, "school", out, 4);
    EXPECT_STREQ(out, "<p>");

    char text[] = "one\ntwo-long\nlast";
    char* in = text;
    char line[5];
    EXPECT_STREQ(sgets(line, sizeof(line), in), "one");
    // Four characters fit, and the rest of the line is skipped. The last line has no newline, so
    // the next call returns null and leaves the pointer on it.
    EXPECT_STREQ(sgets(line, sizeof(line), in), "two-");
    EXPECT_EQ(sgets(line, sizeof(line), in), nullptr);
    EXPECT_STREQ(in, "last");

    char* p = nullptr;
    char s1[] = "ab", s2[] = "cd";
    // Starts from a null pointer; each call updates p to an allocated string holding the text so
    // far.
    EXPECT_EQ(strcatdup(p, s1), 0);
    EXPECT_EQ(strcatdup(p, s2), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

TEST(ParseFiles, SkipUnrecognized) {
    struct CASE {
        const char* line;
        // Read just when the element is not closed on its own line. A line without a complete tag
        // is an error that consumes nothing, so "n" is still next.
        const char* rest;
        int rc;
        const char* next;  // the line read after the skip
    } cases[] = {
        {"<a>1</a>\n", "n\n", 0, "n\n"},           {"<a/>\n", "n\n", 0, "n\n"},
        {"<a>\n", "x\n</a>\nn\n", 0, "n\n"},       {"<a>\n", "x\n", ERR_XML_PARSE, nullptr},
        {"no tag\n", "n\n", ERR_XML_PARSE, "n\n"}, {"<a\n", "n\n", ERR_XML_PARSE, "n\n"},
    };
    for (const CASE& c : cases) {
        char line[256], next[256];
        strcpy(line, c.line);
        MIOFILE mf;
        mf.init_buf_read(c.rest);
        EXPECT_EQ(skip_unrecognized(line, mf), c.rc) << c.line;
        const char* got = mf.fgets(next, sizeof(next));
        if (c.next) {
            EXPECT_STREQ(got, c.next) << c.line;
        } else {
            EXPECT_EQ(got, nullptr) << c.line;
        }
    }
}

namespace {
// Really writes all items but the last, so the file receives data and the returned count alone
// reveals the failure.
size_t short_fwrite(const void* p, size_t size, size_t n, FILE* f) {
    return n ? fwrite(p, size, n - 1, f) : 0;
}
}  // namespace

TEST(ParseFiles, CopyStream) {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + i % 26);
    // An empty input must succeed and write nothing.
    for (size_t n : {size_t(0), size_t(1024), big.size()}) {
        FILE* in = stream_of(big.substr(0, n));
        FILE* out = tmpfile();
        EXPECT_EQ(copy_stream(in, out), 0);
        EXPECT_EQ(ftell(out), static_cast<long>(n));
        fclose(in);
        fclose(out);
    }
    FILE* in = stream_of(big);
    FILE* out = tmpfile();
    sys_calls.fwrite = short_fwrite;
    EXPECT_EQ(copy_stream(in, out), ERR_FWRITE);
    // This test has no fixture to restore the table, so it is done here, before anything else can
    // use it.
    sys_calls_reset();
    fclose(in);
    fclose(out);
}
