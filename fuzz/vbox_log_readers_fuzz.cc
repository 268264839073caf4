// Feeds arbitrary text to the readers of VirtualBox's words that the
// controller acts on after a start or a failed registration: the host ports
// a VM log names as not bound, and a media registry conflict. Checks what
// the callers rely on; a broken property aborts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controller/vbox_common.h"
#include "controller/vbox_vboxmanage.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// The same text with every line marked as the guest's own.
std::string as_guest_lines(const std::string& text) {
    std::string out = "Guest Log: ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "Guest Log: ";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const VBOX_UNBOUND_PORTS u = vbox_unbound_ports(text);
    size_t nat_lines = 0;
    for (size_t p = text.find("NAT: Failed to redirect TCP "); p != std::string::npos;
         p = text.find("NAT: Failed to redirect TCP ", p + 1))
        ++nat_lines;
    check(u.forwards.size() <= nat_lines);
    for (int port : u.forwards) check(port >= 1 && port <= 65535);
    // Whatever a guest writes into the log moves no port.
    const VBOX_UNBOUND_PORTS g = vbox_unbound_ports(as_guest_lines(text));
    check(g.forwards.empty() && !g.remote_desktop);

    // A conflict always names the other registration, which the output holds.
    const VBOX_MEDIA_CONFLICT c = vbox_media_conflict(text);
    check((c.kind == VBOX_MEDIA_CONFLICT::NONE) == c.other.empty());
    check(c.other.empty() || text.find(c.other) != std::string::npos);
    return 0;
}
