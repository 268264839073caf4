// Keeps the readers' log lines off the fuzzer's output while it lives: the
// standard error stream points at /dev/null and is put back afterwards.
#pragma once

#include <cstdio>

class QUIET_STDERR {
  public:
    QUIET_STDERR() : saved_(stderr) {
        if (sink()) stderr = sink();
    }
    ~QUIET_STDERR() { stderr = saved_; }
    QUIET_STDERR(const QUIET_STDERR&) = delete;
    QUIET_STDERR& operator=(const QUIET_STDERR&) = delete;

    // The /dev/null stream itself, for writers that need somewhere to write.
    static FILE* sink() {
        static FILE* f = fopen("/dev/null", "w");
        return f;
    }

  private:
    FILE* saved_;
};
