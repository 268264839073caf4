// The floppy-image channel between host and guest.
//
// Host and guest share one 28672-byte image file; each side writes a fixed
// data area for its peer and flags it with one control byte:
//   [0, 14335)        area A, written by the host, read by the guest
//   [14335, 28670)    area B, written by the guest, read by the host
//   28670             control byte of A (1 = new data, 0 = consumed)
//   28671             control byte of B
// Text in an area is NUL-terminated, so at most 14334 bytes fit. An object
// is used from one thread only. Errors stick until clear(): every later
// operation then fails with -4. With F_THROW errors are thrown as
// FloppyIOException instead of returned.
#pragma once

#include <exception>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <string>

namespace FloppyIONS {

// Constructor flags.
static const int F_KEEPDATA = 1;  // do not clear the image after opening it
static const int F_NOCREATE = 2;  // open an existing image without truncating it
static const int F_SYNCWAIT = 4;  // wait for the peer after send / before receive
static const int F_THROW = 8;     // throw FloppyIOException on errors
static const int F_GUEST = 16;    // guest side of the layout

// Error codes.
static const int FLOPPYIO_ERR_BADSTREAM = -1;
static const int FLOPPYIO_ERR_TIMEOUT = -2;
static const int FLOPPYIO_ERR_CREATE = -3;
static const int FLOPPYIO_ERR_NOTREADY = -4;

class FloppyIOException : public std::exception {
  public:
    int code = 0;
    std::string message;

    FloppyIOException() = default;
    FloppyIOException(int c, const std::string& m) : code(c), message(m) {}
    // message + ". Error code = " + code.
    const char* what() const noexcept override;

  private:
    mutable std::string what_text_;
};

// Each thrown exception is a copy of this one, with code and message set.
extern FloppyIOException __FloppyIOExceptionSingleton;

class FloppyIO {
  public:
    int input_offset;
    int input_size;
    int output_offset;
    int output_size;
    int input_sync_offset;
    int output_sync_offset;
    bool synchronized;
    int sync_timeout;  // seconds
    int error_code;
    std::string error_message;
    bool use_exceptions;
    std::iostream* stream;  // on the image's close-on-exec descriptor
    int image_size;

    // Opens (and, unless F_KEEPDATA, clears) the image. On failure the object
    // is not ready: error_code -3 (or a thrown exception with F_THROW).
    FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // True when there is no error and the stream is good.
    bool ready();
    // Writes image_size zero bytes from offset 0 (-4 state if not ready).
    void reset();
    // Writes `data` (cut to output_size - 1 bytes) into this side's area and
    // raises its control byte; with F_SYNCWAIT waits until the peer consumed
    // it. Returns the bytes written, or -4, -1, -2.
    int send(std::string data);
    // Reads the peer's text (with F_SYNCWAIT, after waiting for new data) and
    // clears the peer's control byte. Returns its length, or -4, -1, -2.
    int receive(std::string* data);
    // The same into a static buffer; returns a copy of it ("" on error).
    std::string receive();
    // Polls the byte at `offset` every 0.25 s until it equals `value`. 0, or
    // -2 after `timeout` seconds (0: no limit), -1 on a bad stream.
    int waitForSync(int offset, char value, int timeout);
    // Records an error (message chained onto earlier ones); returns `code` or
    // throws with F_THROW.
    int setError(int code, std::string message);
    // Clears the error state and the stream's state.
    void clear();

  private:
    void open_image(const char* filename, int flags);
    bool attach(const char* filename, bool truncate);
    bool stream_good();
    int write_byte(int offset, char value);

    __gnu_cxx::stdio_filebuf<char>* buffer_ = nullptr;  // owns the descriptor
};

}  // namespace FloppyIONS
