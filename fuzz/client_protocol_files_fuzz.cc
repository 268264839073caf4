// Writes arbitrary bytes as a file the application leaves in the slot
// (trickle-up, end marker) and as an upload request's file name, and reads
// them the way talox-client does: the reader returns the bytes (within its
// bound), the timeline's JSON string of them decodes to the same bytes, and
// an upload request name is the non-empty rest after the prefix.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/client/report.h"
#include "sim/client/slot.h"

namespace {

const std::string& scratch_file() {
  static std::string path = [] {
    const char* t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/client_protocol_files_fuzz." + std::to_string(getpid());
  }();
  return path;
}

// Decodes a JSON string literal as json_string writes it; false if malformed.
bool json_decode(const std::string& j, std::string* out) {
  if (j.size() < 2 || j.front() != '"' || j.back() != '"') return false;
  out->clear();
  for (size_t i = 1; i + 1 < j.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(j[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    if (++i + 1 >= j.size()) return false;
    char e = j[i];
    if (e == 'n') *out += '\n';
    else if (e == 'r') *out += '\r';
    else if (e == 't') *out += '\t';
    else if (e == '"' || e == '\\' || e == '/') *out += e;
    else if (e == 'u' && i + 5 < j.size()) {
      *out += static_cast<char>(strtol(j.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* f = fopen(scratch_file().c_str(), "wb");
  if (!f) return 0;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  const size_t limit = 1 + size % 512;
  std::string text;
  if (!client::read_protocol_file(scratch_file(), &text, limit)) __builtin_trap();
  if (text != bytes.substr(0, limit)) __builtin_trap();
  unlink(scratch_file().c_str());
  if (client::read_protocol_file(scratch_file(), &text)) __builtin_trap();

  std::string decoded;
  if (!json_decode(client::json_string(bytes), &decoded) || decoded != bytes) __builtin_trap();

  std::string logical;
  if (client::upload_request_name(bytes, &logical)) {
    if (logical.empty() || "talox_ufr_" + logical != bytes) __builtin_trap();
  } else if (bytes.size() > 10 && bytes.compare(0, 10, "talox_ufr_") == 0) {
    __builtin_trap();
  }
  return 0;
}
