// The client's proxy settings, as carried in init_data.xml.
//
// PROXY_INFO is a plain record (no pointers; copy it by assignment) held by
// APP_INIT_DATA. It is read from and written as the proxy_info element, one
// child element per line, which the diagnostics also scan line by line.
#pragma once

class XML_PARSER;
class MIOFILE;

struct PROXY_INFO {
    bool present;  // set by parse when a proxy server is named
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];                // hosts reached without a proxy
    int autodetect_protocol;           // written, never read
    char autodetect_server_name[256];  // written, never read
    int autodetect_port;               // written, never read

    PROXY_INFO() { clear(); }

    // Flags false, texts empty, the three ports 80, autodetect_protocol 0.
    void clear();

    // Reads the content of a proxy_info element whose start tag was consumed.
    // Starts from an all-zero record (ports 0, not 80). Unknown tags and text
    // are passed over silently. Returns 0 at </proxy_info> (present then set
    // when a server name is given); -112 when the input ends first or a tag is
    // too long, leaving the fields read so far and present false.
    int parse(XML_PARSER& xp);

    // parse, and on success switches on use_http_proxy, use_socks_proxy and
    // use_http_auth when the matching server or user name is set. Returns
    // parse's result.
    int parse_config(XML_PARSER& xp);

    // Writes the proxy_info element; returns 0.
    int write(MIOFILE& out);
};
