// URL helpers: splitting a URL into its parts, percent-escaping and decoding,
// turning a project URL into a directory name, and normalising and checking a
// project's master URL. They work only on their arguments and may run on any
// thread.
#pragma once

#include <string>

struct PARSED_URL {
    int protocol;        // 0 none recognised, 1 "http://", 2 "https://", 3 "socks://"
    char user[256];      // before "@" (and ":"), or empty
    char password[256];  // after the user name and ":", or empty
    char host[256];
    int port;        // given after ":", else 443 for https and 80 otherwise
    char path[256];  // after the first "/" that follows the host
};

// Fills every field of `parsed` from url. Parts longer than their field are
// cut; the rest of url after the scheme is considered up to 255 characters.
void parse_url(const char* url, PARSED_URL& parsed);

// `what` holds a decimal number 0-255; replaces it by its two uppercase hex
// digits. `what` holds at least 3 bytes.
void c2x(char* what);

// Copies alphanumerics and writes every other byte as "%XX"; stops when the
// output reaches len - 3 characters. out holds len bytes (len >= 1).
void escape_url(const char* in, char* out, int len);
void escape_url(std::string& url);

// Decodes "%XX" in place, producing at most len characters and a terminator
// (buf holds len + 1 bytes, or is shorter and terminated). A "%" too near the
// end of the text is copied as it stands.
void unescape_url(char* buf, int len);
void unescape_url(std::string& url);

// Drops everything up to the first "://" and writes "_" for every character
// other than alphanumerics, "-", "." and "_". out must hold strlen(in) + 1
// bytes.
void escape_url_readable(const char* in, char* out);

// escape_url_readable, then one trailing "_" removed: a project's directory
// name. out must hold strlen(in) + 1 bytes.
void escape_project_url(const char* in, char* out);

// Normalises a master URL in place: "http(s)://", no doubled slashes, a
// trailing "/". url holds len bytes.
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& url);

// True for "http(s)://host.domain/.../" (a "." after the scheme that is not
// its first character, a later "/" not right after that ".", a trailing "/").
bool valid_master_url(const char* url);

// True when url starts with "https://".
bool is_https(const char* url);
