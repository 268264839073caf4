// Feeds arbitrary bytes to the controller's reader of single values in
// VirtualBox's answers (showvminfo's VMState, showhdinfo's and snapshot
// lines' UUIDs, list bridgedifs' and systemproperties' fields), with each
// key and stop character the controller reads them by. A value is found
// exactly when its key is in the answer, is the text right after the key's
// first place, and holds no stop character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controller/vbox_vboxmanage_steps.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct KEY {
    const char* key;
    char stop;
};
const KEY kKeys[] = {
    {"VMState=\"", '"'}, {"(UUID: ", ')'}, {"Name:", '\n'}, {"Default Guest Additions ISO:", '\n'}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const KEY& k : kKeys) {
        std::string value = "old";
        const bool found = vbm_text_after(answer, k.key, k.stop, value);
        const size_t at = answer.find(k.key);
        check(found == (at != std::string::npos));
        if (!found) {
            check(value.empty());
            continue;
        }
        const size_t from = at + std::string(k.key).size();
        check(answer.compare(from, value.size(), value) == 0);
        check(value.find(k.stop) == std::string::npos);
        check(from + value.size() == answer.size() || answer[from + value.size()] == k.stop);
    }
    return 0;
}
