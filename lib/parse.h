// The XML reader of the system and the helpers that pick values out of XML
// text in memory.
//
// XML_PARSER is a pull parser over an MIOFILE: get_tag() reads one item (a
// tag or a run of text) into current_item; the typed readers parse_str(),
// parse_int(), ... are then tried in a chain right after a start tag: each
// returns false at once, consuming nothing, unless current_item is its
// element, and otherwise consumes the value and the end tag. It is not a
// conforming XML parser: tags are plain strings, attributes raw text, and
// only the five named entities and decimal character references are
// decoded. A NUL byte ends the input. The parser allocates nothing per item
// (only parse_string() uses a heap buffer). It does not own its MIOFILE.
//
// A record parser's loop:
//   if (!xp.parse_start("root")) return ERR_XML_PARSE;
//   while (!xp.get_tag()) {
//       if (!xp.is_tag()) continue;                 // stray text
//       if (xp.match_tag("/root")) return 0;
//       if (xp.parse_int("count", count)) continue;
//       ...
//       xp.skip_unexpected(xp.current_item, false, "RECORD::parse");
//   }
//   return ERR_XML_PARSE;                           // no end tag
//
// The free functions work on NUL-terminated texts and never write past the
// length they are given.
#pragma once

#include <cstdio>
#include <string>

#include "lib/miofile.h"

// Outcomes of XML_PARSER::get_aux().
enum XML_ITEM {
    XML_PARSE_EOF,       // end of input (also a NUL byte); the item is dropped
    XML_PARSE_CDATA,     // a CDATA section's content
    XML_PARSE_TAG,       // a tag, without its angle brackets
    XML_PARSE_DATA,      // a run of text
    XML_PARSE_OVERFLOW,  // the item did not fit its buffer
};

// Items longer than this are cut by get_tag().
constexpr int kXmlTagCut = 246;

class XML_PARSER {
  public:
    char current_item[4096];  // last tag ("/x" for end tags, "x/" self-closing) or text
    bool item_is_tag;         // whether the last item was a tag
    MIOFILE* input;           // not owned
    // Where the last item read by get_tag, get_aux or parse_start began in
    // the input (its '<', or its first byte of text): line and column from 1.
    long item_line = 0;
    long item_column = 0;

    explicit XML_PARSER(MIOFILE* in);

    // Reads the next item into current_item (cut to 246 characters) and its
    // attributes (raw, cut to attr_len-1; may be null). Returns TRUE WHEN
    // NOTHING MORE CAN BE READ (end of input, or an item of 4096 characters
    // or more), false when an item was read; sets item_is_tag.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    // Reads one item into buf (len bytes); skips comments. Returns its outcome.
    XML_ITEM get_aux(char* buf, int len, char* attr_buf, int attr_len);
    // Skips input through the next "-->". Returns XML_PARSE_EOF if the input
    // ends first, else XML_PARSE_TAG.
    XML_ITEM scan_comment();
    // Reads a CDATA section's content (after "<![CDATA[") into buf, at most
    // len-1 characters, up to "]]>". XML_PARSE_CDATA, or XML_PARSE_EOF when
    // the input ends or the buffer fills first (the rest of the input is
    // then consumed). A null buf skips the section, whatever its length.
    XML_ITEM scan_cdata(char* buf, int len);

    bool is_tag() const { return item_is_tag; }
    bool match_tag(const char* s) const;

    // Reads the document's first tag (after an optional "<?xml ...?>"
    // declaration); true when it is `name`. Does not change current_item.
    bool parse_start(const char* name);

    // current_item is `name` (or "name/"): reads the text up to "</name>"
    // into buf (len bytes), whitespace stripped, unescaped unless CDATA;
    // "<name/>" and "<name></name>" give "". False (maybe after consuming
    // input) when the content does not fit or the element is malformed.
    bool parse_str(const char* name, char* buf, int len);
    // parse_str() without the current_item check.
    bool parse_str_aux(const char* name, char* buf, int len);
    // parse_str() into a string; content up to 262143 characters.
    bool parse_string(const char* name, std::string& value);

    // Numeric readers: current_item is `name`; "<name></name>" gives 0; the
    // text must convert whole (integers in base 0: 0x1F, 017) and in range.
    // The self-closing form is refused, and so are NaN and the infinities
    // for parse_double. The value is stored only on success.
    bool parse_int(const char* name, int& value);
    bool parse_double(const char* name, double& value);
    bool parse_ulong(const char* name, unsigned long& value);
    bool parse_ulonglong(const char* name, unsigned long long& value);
    // "<name/>" gives true; otherwise the content must be an integer
    // (non-zero is true); "<name></name>" is refused.
    bool parse_bool(const char* name, bool& value);

    // Skips the rest of the element whose start tag `tag` was just read
    // (nothing for an end or self-closing tag), nested elements included.
    // When verbose, logs "<time>: Unrecognized XML tag '<tag>' in where;
    // skipping" to stderr. End of input ends the skip silently.
    void skip_unexpected(const char* tag, bool verbose, const char* where);

    // The element whose start tag is in current_item, as raw text:
    // "<x/>" for a self-closing tag, else start tag + whitespace-stripped raw
    // content + end tag (content and end tag within 1023 characters).
    // Returns 0, or ERR_XML_PARSE (current_item an end tag, end of input, too
    // long; out then holds only the start tag).
    int copy_element(std::string& out);

  private:
    XML_ITEM read_tag(char* buf, int len, char* attr_buf, int attr_len, bool& comment,
                      bool skip_cdata_content = false);
    // Skips input through the three characters `end`: `found`, or EOF.
    XML_ITEM skip_past(const char* end, XML_ITEM found);
    XML_ITEM read_text(int c, char* buf, int len);
    XML_ITEM read_item(char* buf, int len);
    bool expect_end_tag(const char* name);
    int read_number_text(const char* name, char* buf);
    template <class T, class CONVERT>
    bool parse_number(const char* name, T& value, CONVERT convert);
};

// --- Values out of XML text in memory ---

// False unless buf contains `name` (bare element name). "<name/>" or
// "<name />": value = true. "<name>N": value = (N != 0), N read with strtol
// base 0 (errno set: false). True when a value was stored.
bool parse_bool(const char* buf, const char* name, bool& value);
// `tag` with its brackets ("<soft_link>"): the text after its first
// occurrence up to the next '<', cut to len-1, stripped, unescaped. False
// when the tag or the following '<' is missing.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same into a string (content cut to 1023 characters).
bool parse_str(const char* buf, const char* tag, std::string& value);
// `tag` with its brackets: the number after it (strtol base 0 / strtod,
// leading whitespace allowed, trailing text ignored). False when the tag is
// missing, nothing converts, errno reports a range error or (parse_double)
// the number is not finite; value unchanged.
bool parse_int(const char* buf, const char* tag, int& value);
bool parse_double(const char* buf, const char* tag, double& value);
// out = the text between the first two double quotes after `attr`, at most
// len-1 characters; empty when a piece is missing.
void parse_attr(const char* buf, const char* attr, char* out, int len);

// Escapes for XML text: & -> &amp;, < -> &lt;, bytes 128-255 and tab,
// newline, CR -> &#N;, other control bytes dropped. Stops once the output
// passes out+len-8; always NUL-terminated (len >= 8 required).
void xml_escape(const char* in, char* out, int len);
// Only bytes 128-255 -> &#N;, same stop rule.
void non_ascii_escape(const char* in, char* out, int len);
// Undoes &lt; &gt; &quot; &apos; &amp; and &#N; (N decimal) in place.
void xml_unescape(char* s);
void xml_unescape(std::string& s);

// Copies lines (255 characters) of f up to the line containing end_tag
// (not copied) into out (len bytes). Lines that don't fit are dropped and
// the result becomes ERR_XML_PARSE; end of file: ERR_XML_PARSE; else 0.
int copy_element_contents(FILE* f, const char* end_tag, char* out, int len);
// As above; the first line that does not fit stops with ERR_XML_PARSE.
int copy_element_contents(MIOFILE& f, const char* end_tag, char* out, int len);
// Character by character up to end_tag (erased from out): 0, or
// ERR_XML_PARSE at end of file.
int copy_element_contents(FILE* f, const char* end_tag, std::string& out);
// Lines up to the one containing end_tag (not appended): 0; end of input:
// a stderr line and ERR_XML_PARSE.
int copy_element_contents(MIOFILE& f, const char* end_tag, std::string& out);
// Lines up to the one containing end_tag into *out, a malloc'd text the
// caller frees. Lines are read whole, whatever their length, so the end tag
// is found anywhere on its line. 0, or ERR_XML_PARSE (end of file, memory).
int dup_element_contents(FILE* f, const char* end_tag, char** out);
// The element `name` whose start line was already read: "<name>\n" +
// following lines + "</name>\n" into *out (malloc'd, caller frees). The
// line holding "</name>" is replaced by it; lines are read whole, as above.
// 0, ERR_XML_PARSE at end of file, ERR_MALLOC.
int dup_element(FILE* f, const char* name, char** out);

// Edits of a text buffer of at least 4096 bytes (the text after the edit
// point is kept up to 4095 characters; the caller's buffer must hold the
// result).
// Replaces the text between the first `start` and the next `end`.
void replace_element_contents(char* buf, const char* start, const char* end,
                              const char* replacement);
// Removes from the first `start` through the next `end`; false if missing.
bool remove_element(char* buf, const char* start, const char* end);
// Replaces the first s1 by s2; false if s1 is absent.
bool str_replace(char* buf, const char* s1, const char* s2);

// out (len bytes) = the contents of <venue name="venue"> if present, else
// `in` without any <venue ...>...</venue> block.
void extract_venue(const char* in, const char* venue, char* out, int len);
// Next line of `in` without its newline (len-1 characters); advances `in`
// past the newline. Null when no newline remains.
char* sgets(char* buf, int len, char*& in);
// Skips the element whose start tag is on `line`, reading further lines of
// f as needed. 0, or ERR_XML_PARSE (no tag, end of input).
int skip_unrecognized(char* line, MIOFILE& f);
// Copies `in` to `out` in 1024-byte blocks. 0, or ERR_FWRITE.
int copy_stream(FILE* in, FILE* out);
// Appends s to the malloc'd string p (null p allowed). 0, or ERR_MALLOC.
int strcatdup(char*& p, char* s);
