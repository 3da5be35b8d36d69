// Whether the engine holds standard input it has not answered yet: bytes taken from the
// descriptor, or a request begun, whose reply is not written. The stdin watchdog ends
// the process at the end of input only while nothing is held, so a client that sends its
// last requests and closes its end at once still gets every reply, and a request cut
// short by the end of input always ends with the reader's own report.
//
// Written by the one thread that reads the input (the server's main thread): hold()
// before it takes any byte, release() once everything taken is answered. Read by the
// stdin watchdog, which closes it for good when it ends the process.
#pragma once

#include <atomic>
#include <functional>

class InputHold {
  public:
    // Reader: about to take input. False when the watchdog has already closed the hold
    // to end the process; the input is then at its end and the reader takes nothing.
    bool hold();
    // Reader: everything taken so far is answered.
    void release();
    bool held() const;

    // Watchdog: waits until nothing is held, then closes the hold when `ended` (asked
    // while nothing is held) says the input has ended. A reader that holds again meanwhile
    // makes it wait and ask again. False when `ended` said no; the hold stays open.
    bool close_if(const std::function<bool()>& ended);

  private:
    enum class State { free, held, closed };
    std::atomic<State> state_{State::free};
};

// The hold on this process's standard input.
InputHold& stdin_hold();
