// Feeds arbitrary bytes to the host side of the floppy channel as what the
// guest wrote: the first byte is the guest's control byte, the rest its data
// area. Odd first bytes make the host wait for the control byte first (on a
// fake clock, so a wait that times out costs nothing). The text received is
// the area up to its first zero byte; the host clears the guest's control
// byte and never touches its own area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/scratch_dir.h"
#include "job/floppyio.h"
#include "lib/clock.h"

namespace {

const size_t kImage = 28672, kArea = 14335, kGuestArea = 14335, kHostSync = 28670,
             kGuestSync = 28671;

void check(bool ok) {
    if (!ok) abort();
}

std::string image_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_dir() + "/floppy.img";
    if (size == 0) return 0;
    std::string image(kImage, 0);
    const std::string host_text = "host text for the guest";
    image.replace(0, host_text.size(), host_text);
    image[kHostSync] = 1;
    image[kGuestSync] = static_cast<char>(data[0]);
    const size_t n = std::min(size - 1, kArea);
    memcpy(&image[kGuestArea], data + 1, n);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << image;

    FAKE_CLOCK clock;
    const bool sync = data[0] & 1;
    FloppyIONS::FloppyIO fio(path.c_str(), FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEPDATA |
                                               (sync ? FloppyIONS::F_SYNCWAIT : 0));
    check(fio.ready());
    std::string text = "old";
    const int r = fio.receive(&text);
    const std::string after = image_bytes(path);
    check(after.size() == kImage);
    check(after.compare(0, kGuestArea, image, 0, kGuestArea) == 0 && after[kHostSync] == 1);
    if (sync && data[0] != 1) {
        check(r == FloppyIONS::FLOPPYIO_ERR_TIMEOUT && after[kGuestSync] == image[kGuestSync]);
        return 0;
    }
    const std::string area = image.substr(kGuestArea, kArea);
    check(r == static_cast<int>(text.size()) && text.size() <= kArea);
    check(text == area.substr(0, area.find('\0')));
    check(after[kGuestSync] == 0);
    return 0;
}
