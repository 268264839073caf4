/*
 * Reads and writes one proxy_info element and fills in the flags that a configuration file may
 * leave out. Reading starts from an all-zero record and offers each tag in turn to a chain of
 * typed readers until the end tag arrives. A configuration is read the same way, and a server or
 * user name then switches its flag on. Writing emits true flags as empty elements and omits false
 * ones, which read back as false because of the zero start.
 */
#include "records/proxy_info.h"

#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "records/prefs_util.h"

namespace {

void zero(PROXY_INFO& p) {
    p.present = false;
    p.use_http_proxy = false;
    p.use_http_auth = false;
    p.http_server_name[0] = 0;
    p.http_server_port = 0;
    p.http_user_name[0] = 0;
    p.http_user_passwd[0] = 0;
    p.use_socks_proxy = false;
    p.socks_server_name[0] = 0;
    p.socks_server_port = 0;
    p.socks5_user_name[0] = 0;
    p.socks5_user_passwd[0] = 0;
    p.no_proxy[0] = 0;
    p.autodetect_protocol = 0;
    p.autodetect_server_name[0] = 0;
    p.autodetect_port = 0;
}

// The chain stops at the first reader that accepts the current tag, so at most one field changes
// per call. Texts go through parse_cut_str, so a 300-character name is stored as its first 255
// characters plus the terminator.
bool parse_field(XML_PARSER& xp, PROXY_INFO& p) {
    return xp.parse_bool("use_http_proxy", p.use_http_proxy) ||
           xp.parse_bool("use_socks_proxy", p.use_socks_proxy) ||
           xp.parse_bool("use_http_auth", p.use_http_auth) ||
           parse_cut_str(xp, "socks_server_name", p.socks_server_name,
                         sizeof(p.socks_server_name)) ||
           xp.parse_int("socks_server_port", p.socks_server_port) ||
           parse_cut_str(xp, "http_server_name", p.http_server_name, sizeof(p.http_server_name)) ||
           xp.parse_int("http_server_port", p.http_server_port) ||
           parse_cut_str(xp, "socks5_user_name", p.socks5_user_name, sizeof(p.socks5_user_name)) ||
           parse_cut_str(xp, "socks5_user_passwd", p.socks5_user_passwd,
                         sizeof(p.socks5_user_passwd)) ||
           parse_cut_str(xp, "http_user_name", p.http_user_name, sizeof(p.http_user_name)) ||
           parse_cut_str(xp, "http_user_passwd", p.http_user_passwd, sizeof(p.http_user_passwd)) ||
           parse_cut_str(xp, "no_proxy", p.no_proxy, sizeof(p.no_proxy));
}

void write_escaped(MIOFILE& out, const char* name, const char* value) {
    char buf[2048];
    xml_escape(value, buf, sizeof(buf));
    out.printf("    <%s>%s</%s>\n", name, buf, name);
}

}  // namespace

void PROXY_INFO::clear() {
    // Everything is zeroed first and the ports are set afterwards. parse calls zero directly
    // instead, so a port missing from the input reads as 0 there, not 80.
    zero(*this);
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    zero(*this);
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (!strcmp(xp.current_item, "/proxy_info")) {
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        // The result is not needed: an unknown tag is simply passed by. Nesting is not tracked
        // either, so a known tag inside an unknown element still sets its field.
        parse_field(xp, *this);
    }
    return ERR_XML_PARSE;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    const int retval = parse(xp);
    if (retval) return retval;
    // Flags are only switched on here. One that the input set without naming a server keeps its
    // value.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) {
    out.printf("<proxy_info>\n");
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    out.printf(
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n",
        socks_server_name, socks_server_port, http_server_name, http_server_port);
    write_escaped(out, "socks5_user_name", socks5_user_name);
    write_escaped(out, "socks5_user_passwd", socks5_user_passwd);
    write_escaped(out, "http_user_name", http_user_name);
    write_escaped(out, "http_user_passwd", http_user_passwd);
    out.printf("    <no_proxy>%s</no_proxy>\n", no_proxy);
    // parse empties this name and has no reader for it, so the three elements appear only when a
    // caller has filled the name in after parsing.
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
