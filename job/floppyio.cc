/*
 * Passes text between two processes through fixed offsets in one image file, using a control byte
 * per direction as the handshake. The constructor opens the image, chooses which half is input and
 * which is output, and normally zeroes it. send fills the output area before raising its control
 * byte, and receive copies the input area before lowering the other one. Failures that these
 * methods detect go through setError, and the recorded code makes ready() false, so later calls
 * are refused until clear().
 */
#include "job/floppyio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lib/syscalls.h"
#include "lib/util.h"

namespace FloppyIONS {

FloppyIOException __FloppyIOExceptionSingleton;

namespace {

const int kImageSize = 28672;
const int kAreaSize = 14335;
const int kHostToGuestOffset = 0;
const int kGuestToHostOffset = 14335;
const int kHostToGuestSync = 28670;
const int kGuestToHostSync = 28671;
const int kSyncTimeout = 5;

}  // namespace

// The text is kept in a member so that the returned pointer stays valid after the call; the next
// call on the same object replaces it.
const char* FloppyIOException::what() const noexcept {
    what_text_ = message + ". Error code = " + std::to_string(code);
    return what_text_.c_str();
}

// The offsets start as the host's. The stream starts without a buffer, hence in a bad state, until
// attach gives it one.
FloppyIO::FloppyIO(const char* filename, int flags)
    : input_offset(kGuestToHostOffset),
      input_size(kAreaSize),
      output_offset(kHostToGuestOffset),
      output_size(kAreaSize),
      input_sync_offset(kGuestToHostSync),
      output_sync_offset(kHostToGuestSync),
      synchronized(false),
      sync_timeout(kSyncTimeout),
      error_code(0),
      use_exceptions(false),
      stream(new std::iostream(nullptr)),
      image_size(kImageSize) {
    try {
        open_image(filename, flags);
    } catch (...) {
        delete stream;  // a throwing constructor runs no destructor
        delete buffer_;
        throw;
    }
}

bool FloppyIO::attach(const char* filename, bool truncate) {
    // The descriptor is close-on-exec, so VBoxManage and the VM process
    // started while the channel is open do not inherit it.
    int fd = open(filename, O_RDWR | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0) return false;
    // The image carries the account key: readable by its owner only, also
    // when an image of an earlier run is reused with a wider mode.
    if (truncate && sys_calls.fchmod(fd, 0600) != 0) {
        // No filebuf owns the descriptor yet, so it has to be closed here.
        close(fd);
        return false;
    }
    buffer_ =
        new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::in | std::ios::out | std::ios::binary);
    stream->rdbuf(buffer_);  // clears the stream's state
    return true;
}

void FloppyIO::open_image(const char* filename, int flags) {
    use_exceptions = (flags & F_THROW) != 0;
    if (!attach(filename, !(flags & F_NOCREATE))) {
        if (!(flags & F_NOCREATE)) {
            setError(FLOPPYIO_ERR_CREATE, "Error while creating floppy I/O file!");
            return;
        }
        // The first attach failed before setting buffer_, so this second try can't leak one.
        if (!attach(filename, true)) {
            setError(FLOPPYIO_ERR_CREATE,
                     "Error while creating floppy I/O file, because it wasn't found even though "
                     "F_NOCREATE was specified!");
            return;
        }
        flags &= ~F_KEEPDATA;  // a new image is always cleared
    }
    // Set after attach: on a stream that still had no buffer, turning on this mask would throw at
    // once.
    if (use_exceptions) stream->exceptions(std::ios::badbit | std::ios::failbit);
    if (flags & F_GUEST) {
        input_offset = kHostToGuestOffset;
        output_offset = kGuestToHostOffset;
        input_sync_offset = kHostToGuestSync;
        output_sync_offset = kGuestToHostSync;
    }
    synchronized = (flags & F_SYNCWAIT) != 0;
    if (!(flags & F_KEEPDATA)) reset();
}

FloppyIO::~FloppyIO() {
    delete stream;
    delete buffer_;  // flushes and closes the image
}

bool FloppyIO::stream_good() { return buffer_ && stream->good(); }

bool FloppyIO::ready() { return error_code == 0 && stream_good(); }

// The zeros cover both control bytes too, so a message not yet consumed is dropped in either
// direction.
void FloppyIO::reset() {
    if (!ready()) {
        setError(FLOPPYIO_ERR_NOTREADY, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(static_cast<size_t>(image_size), 0);
    stream->seekp(0);
    stream->write(zeros.data(), image_size);
    stream->flush();
}

int FloppyIO::write_byte(int offset, char value) {
    stream->seekp(offset);
    stream->write(&value, 1);
    stream->flush();
    return stream_good() ? 0 : -1;
}

int FloppyIO::send(std::string data) {
    if (!ready()) return setError(FLOPPYIO_ERR_NOTREADY, "Stream is not ready!");
    // The whole area is written, not just the text, so a short message leaves no tail of a longer
    // earlier one.
    std::vector<char> buf(static_cast<size_t>(output_size), 0);
    size_t n = data.size();
    // The last byte stays zero as the terminator: 20000 bytes are cut to 14334, which is also the
    // result.
    if (n > static_cast<size_t>(output_size - 1)) n = static_cast<size_t>(output_size - 1);
    memcpy(buf.data(), data.data(), n);
    const char* bad_state = "I/O Stream reported no-good state while sending!";
    if (!stream_good()) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
    stream->seekp(output_offset);
    stream->write(buf.data(), output_size);
    if (!stream_good()) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
    // The flag goes last, since a peer that sees 1 may read the area at once.
    if (write_byte(output_sync_offset, 1)) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
    if (synchronized) {
        // On a timeout the text is already in the area with its flag raised; the error only says
        // that nobody consumed it in time.
        int rc = waitForSync(output_sync_offset, 0, sync_timeout);
        if (rc < 0) return rc;
    }
    return static_cast<int>(n);
}

int FloppyIO::receive(std::string* data) {
    if (!ready()) return setError(FLOPPYIO_ERR_NOTREADY, "Stream is not ready!");
    if (synchronized) {
        int rc = waitForSync(input_sync_offset, 1, sync_timeout);
        if (rc < 0) return rc;
    }
    const char* bad_state = "I/O Stream reported no-good state while receiving!";
    if (!stream_good()) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
    std::vector<char> buf(static_cast<size_t>(input_size) + 1, 0);
    stream->seekg(input_offset);
    stream->read(buf.data(), input_size);
    if (!stream_good()) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
    // Lowered after the copy, because a sender waiting for 0 may then overwrite the area.
    if (write_byte(input_sync_offset, 0)) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
    data->assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(input_size)));
    return static_cast<int>(data->size());
}

std::string FloppyIO::receive() {
    static std::string ansBuffer;
    // A failed receive leaves its argument untouched, so without this the previous text would be
    // returned again.
    ansBuffer.clear();
    receive(&ansBuffer);
    return ansBuffer;
}

int FloppyIO::waitForSync(int offset, char value, int timeout) {
    // Whole seconds are compared: with a timeout of 5, a start at 100.9 gives deadline 105, which
    // expires once the clock reaches 106.
    const long deadline = static_cast<long>(dtime()) + timeout;
    for (;;) {
        if (timeout && static_cast<long>(dtime()) > deadline) {
            return setError(FLOPPYIO_ERR_TIMEOUT, "Timed-out while waiting for sync!");
        }
        const char* bad_state = "I/O Stream reported no-good state while waiting for sync!";
        if (!stream_good()) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
        char c = 0;
        stream->seekg(offset);  // seeking drops buffered input: the peer's write is seen
        stream->read(&c, 1);
        if (!stream_good()) return setError(FLOPPYIO_ERR_BADSTREAM, bad_state);
        if (c == value) return 0;
        talox_sleep(0.25);
    }
}

int FloppyIO::setError(int code, std::string message) {
    error_code = code;
    if (error_message.empty()) {
        error_message = message;
    } else {
        // The newest message comes first: "A" followed by "B" gives "B (A)". The exception below
        // carries "B" alone.
        error_message = message + " (" + error_message + ")";
    }
    if (use_exceptions) {
        __FloppyIOExceptionSingleton.code = code;
        __FloppyIOExceptionSingleton.message = message;
        throw FloppyIOException(__FloppyIOExceptionSingleton);
    }
    return code;
}

// The image is left as it is. After a failed open there is still no buffer, so the object stays
// not ready.
void FloppyIO::clear() {
    error_code = 0;
    error_message.clear();
    stream->clear();
}

}  // namespace FloppyIONS
