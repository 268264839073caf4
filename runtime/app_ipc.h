// Shared-memory message channels between the client and the application.
//
// The client creates one block of eight 1024-byte channels before it starts
// the application, either as the memory-mapped file "talox_mmap_file" in the
// slot directory or as a System V segment whose key it writes into the init
// data. Each channel carries one short text message at a time in one
// direction; byte 0 is the full flag and the only handshake. A writer fills
// the text first and sets the flag last (release); a reader tests the flag
// (acquire), copies the text and clears the flag last. No lock is used.
//
// The runtime owns one APP_CLIENT_SHM for the life of the process; it never
// creates, resets or destroys the block (the client does). Within the
// application the timer thread does almost all channel traffic; the worker
// thread writes only the status channel.
#pragma once

#include <sys/types.h>

#define MSG_CHANNEL_SIZE 1024
#define MSG_CHANNEL_TEXT_MAX (MSG_CHANNEL_SIZE - 2)  // 1022 characters

struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];  // [0] full flag, [1..] zero-terminated text

    // Copies a waiting message (at most 1022 characters plus terminator; the
    // buffer holds at least 1023 bytes) and empties the channel: true. An
    // empty channel returns false and leaves the buffer untouched.
    bool get_msg(char* msg);
    // Places the text (cut to 1022 characters) and marks the channel full:
    // true. A full channel returns false; the waiting message is untouched.
    bool send_msg(const char* msg);
    // Places the text whether or not a message was waiting (that one is lost).
    void send_msg_overwrite(const char* msg);
    // True while a message waits to be read.
    bool has_msg() const;
};

// The block's fixed layout, as the client lays it out.
struct SHARED_MEM {
    MSG_CHANNEL process_control_request;  // 0: client -> app, control requests
    MSG_CHANNEL process_control_reply;    // 1: app -> client, unused
    MSG_CHANNEL graphics_request;         // 2: client -> app, unused
    MSG_CHANNEL graphics_reply;           // 3: app -> client, graphics addresses
    MSG_CHANNEL heartbeat;                // 4: client -> app, heartbeat, wss
    MSG_CHANNEL app_status;               // 5: app -> client, status messages
    MSG_CHANNEL trickle_up;               // 6: app -> client, trickle-up notices
    MSG_CHANNEL trickle_down;             // 7: client -> app, trickle-down notices
};

#define SHARED_MEM_SIZE (sizeof(SHARED_MEM))  // 8192 bytes

// The application's handle on the block: only the block's address (null
// until attached).
struct APP_CLIENT_SHM {
    SHARED_MEM* shm = nullptr;

    // Zeroes all 8192 bytes, emptying every channel (client side only).
    void reset_msgs();
};

// Memory-mapped file blocks. Every failure returns ERR_SHMGET (-144) with
// *pp null.
// Opens (creating with 0660) the file, extends it to size if it is shorter,
// maps size bytes shared and closes the descriptor. A size of 0 fails.
int create_shmem_mmap(const char* path, unsigned long size, void** pp);
// Maps the whole of an existing, non-empty file shared.
int attach_shmem_mmap(const char* path, void** pp);
// Unmaps the block; the system's result (0 or -1).
int detach_shmem_mmap(void* p, unsigned long size);
// Does nothing (the client removes the file); 0.
int destroy_shmem_mmap(int key);

// System V segments.
// Gets or creates the segment (0660, then 0600), sets its group when gid is
// not 0, then attaches it. Failures: ERR_SHMGET (-144) or ERR_SHMAT (-146).
int create_shmem(int key, int size, gid_t gid, void** pp);
// Attaches the existing segment of the key: 0; ERR_SHMGET (-144) when no
// segment has the key, ERR_SHMAT (-146) when it can't be attached.
int attach_shmem(int key, void** pp);
// Detaches; the system's result.
int detach_shmem(void* p);
// Removes the segment: 0, also when none has the key; ERR_SHMCTL (-145).
int destroy_shmem(int key);
// Prints key, id, size and attach count to stderr: 0; ERR_SHMGET if none.
int print_shmem_info(int key);

// dir = "projects/" + escape_project_url(url). The escaped URL is never
// longer than the URL, so dir must hold strlen(url) + 10 bytes; nothing
// past that bound is written.
void url_to_project_dir(char* url, char* dir);
